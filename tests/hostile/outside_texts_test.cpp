// Indexes of the wrong shape and hostile texts inside well-formed ones. The
// rules for an index that parses: a JSON array gives one record per element,
// whatever the elements hold; anything else gives an empty catalogue. Either
// way the client must not crash or hang, and a text from the server must
// never add an entry to a file of the client's own (catalogue, flags file).
#include <filesystem>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "config/config.h"
#include "operations/operations.h"
#include "packages/local_database.h"
#include "testing/repository_fixture.h"
#include "tests/hostile/hostile_support.h"
#include "text/string_helpers.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

constexpr auto deadline = std::chrono::seconds(600);
constexpr std::size_t nesting = 100'000;
constexpr std::size_t fifty_mb = 50u << 20;
constexpr int many_records = 100'000;

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string padded(const std::string& s) { return string_helpers::fixed_width(s, 40); }

struct index_case {
    const char* name;
    std::function<std::string()> index;
    std::size_t records;  // the catalogue's size after the update
    std::function<void()> check = {};
};

const index_case shapes[] = {
    {"object_root", [] { return std::string(R"({"packages": [{"_id": 1, "name": "a"}]})"); }, 0},
    {"numbers_as_elements", [] { return std::string("[1, 2.5, -3]"); }, 3},
    {"texts_as_elements", [] { return std::string(R"(["a", "b"])"); }, 2},
    {"numbers_where_texts_belong",
     [] {
         return std::string(R"([{"_id": 7, "name": 42, "version": 1.5, "description": true, "homepage": null,
                                 "url": 12, "tags": [1, null], "platform": [{"x": 1}], "date": ["2024", 1, 2]}])");
     },
     1,
     [] {
         const auto p = local_database::load_one_package(7);
         EXPECT_EQ(p.name, "42");
         EXPECT_EQ(p.version, "1.5");
         EXPECT_EQ(p.description, "true");
         EXPECT_EQ(p.tags, (std::vector<std::string>{padded("1"), padded("null")}));
         EXPECT_EQ(p.platforms, std::vector<std::string>{padded(R"({"x":1})")});
     }},
    {"texts_where_numbers_belong",
     [] { return std::string(R"([{"_id": "seven", "name": "t", "date": "2024-01-01", "dependencies": "all"}])"); }, 1,
     [] {
         const auto p = local_database::load_one_package(0);
         EXPECT_EQ(p.name, "t");
         EXPECT_EQ(p.date, (std::array<std::int32_t, 3>{0, 0, 0}));
         EXPECT_FALSE(p.depends);
     }},
    {"numbers_beyond_32_bits",
     [] { return std::string(R"([{"_id": 99999999999, "name": "big", "date": [1e300, -1e300, 3], "dependencies": [4294967296, 5]}])"); },
     1,
     [] {
         const auto p = local_database::load_one_package(0);
         EXPECT_EQ(p.name, "big");
         EXPECT_EQ(p.depends, std::vector<std::int32_t>{5});
     }},
    {"nested_arrays_as_an_element", [] { return "[" + nested_arrays(nesting) + "]"; }, 1},
    {"nested_arrays_in_a_text_member",
     [] { return R"([{"_id": 1, "name": "deep", "description": )" + nested_arrays(nesting) + "}]"; }, 1,
     [] { EXPECT_EQ(local_database::load_one_package(1).name, "deep"); }},
    {"nested_arrays_in_a_list_member",
     [] { return R"([{"_id": 1, "name": "deep", "tags": [)" + nested_arrays(nesting) + "]}]"; }, 1,
     [] { EXPECT_EQ(local_database::load_one_package(1).name, "deep"); }},
    {"nested_objects_in_a_text_member",
     [] {
         std::string deep;
         for (std::size_t i = 0; i < nesting; ++i) deep += R"({"a":)";
         deep += "1" + std::string(nesting, '}');
         return R"([{"_id": 1, "name": "deep", "version": )" + deep + "}]";
     },
     1, [] { EXPECT_EQ(local_database::load_one_package(1).name, "deep"); }},
    {"string_of_50_mb_as_the_root", [] { return "\"" + std::string(fifty_mb, 'a') + "\""; }, 0},
    {"string_of_50_mb_in_a_record",
     [] { return R"([{"_id": 1, "name": "huge", "description": ")" + std::string(fifty_mb, 'd') + "\"}]"; }, 1,
     [] { EXPECT_EQ(local_database::load_one_package(1).description.value_or("").size(), fifty_mb); }},
    {"records_100000",
     [] {
         std::string text = "[";
         for (int i = 1; i <= many_records; ++i)
             text += (i > 1 ? "," : "") + std::string(R"({"_id":)") + std::to_string(i) + R"(,"name":"p)" +
                     std::to_string(i) + R"(","version":"1.0","date":[2024,1,1]})";
         return text + "]";
     },
     many_records,
     [] { EXPECT_EQ(local_database::get_package_id("p99999"), 99999); }},
    {"line_ends_in_a_version_forge_no_entry",
     [] { return std::string(R"([{"_id": 1, "name": "a", "version": "1.0\r\n  2,2024, 1, 1, 6.6\n  3,2024, 1, 1, 6.6"}])"); },
     1},
    {"not_json", [] { return std::string("<html><body>Service unavailable</body></html>"); }, 0},
    {"json_cut_short", [] { return std::string(R"([{"_id": 1, "name": "a"}, {"_id": 2, "na)"); }, 0},
    {"empty_array", [] { return std::string("[]"); }, 0},
};

void PrintTo(const index_case& c, std::ostream* os) { *os << c.name; }

class index_shape : public testing_support::operations_fixture,
                    public ::testing::WithParamInterface<index_case> {
protected:
    fs::path scratch = home.root() / "work" / "scratch";
};

TEST_P(index_shape, gives_the_documented_catalogue_without_crash_or_hang) {
    const auto& c = GetParam();
    repo.add({.id = 70, .name = "old", .files = {{"old/x", "x"}}});
    serve();
    ASSERT_EQ(run(operations::op_update).lines.back().second, "Operation 'UPDATE' Successful!");
    write_file(repo.repo_dir() / "package" / "index.json", c.index());

    const auto update = hostile::run_bounded(operations::op_update, std::nullopt, deadline, scratch);
    ASSERT_TRUE(update.finished && !update.crashed) << update.how_it_ended;
    EXPECT_EQ(update.closing(), "Operation 'UPDATE' Successful!");
    EXPECT_EQ(local_database::get_available_count(), static_cast<std::int32_t>(c.records));
    EXPECT_EQ(local_database::count_lines(read_file(package_dir() / "data" / "available.csv")), c.records);
    if (c.check) c.check();

    // The saved catalogue must read back as well.
    const auto list = hostile::run_bounded(operations::op_list, std::nullopt, deadline, scratch);
    ASSERT_TRUE(list.finished && !list.crashed) << list.how_it_ended;
    EXPECT_EQ(list.closing(), "Operation 'LIST' Successful!");
    hostile::print_figure("index " + std::string(c.name) + ": update " + std::to_string(update.seconds) +
                          " s, list " + std::to_string(list.seconds) + " s");
}

INSTANTIATE_TEST_SUITE_P(hostile, index_shape, ::testing::ValuesIn(shapes),
                         [](const auto& info) { return std::string(info.param.name); });

// The flags file has one line per package; a template is the package's own
// text, so line ends in it must not forge a line for another package.
TEST_F(index_shape, template_texts_cannot_forge_a_flags_line) {
    const std::string forged = "\r\n  99|forged|x64|-fplugin=/tmp/evil.so||\n  98|forged|x86|||";
    repo.add({.id = 80, .name = "flagged", .platforms = std::vector<std::string>{"x64"},
              .files = {{"flagged/templates/t.json",
                         testing_support::template_json("-O2" + forged, "-g" + forged, "-lflagged" + forged)}}});
    serve();
    ASSERT_EQ(run(operations::op_update).lines.back().second, "Operation 'UPDATE' Successful!");

    const auto r = hostile::run_bounded(operations::op_install, "flagged", deadline, scratch);

    ASSERT_TRUE(r.finished && !r.crashed) << r.how_it_ended;
    ASSERT_EQ(r.closing(), "Operation 'INSTALL' Successful!");
    const std::string flags = read_file(package_dir() / "data" / "flags.dat");
    EXPECT_EQ(local_database::count_lines(flags), 1u) << flags;
    EXPECT_TRUE(flags.starts_with("  80|flagged|x64|")) << flags;
}

}  // namespace
