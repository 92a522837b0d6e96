// Indexes of the wrong shape and hostile texts inside well-formed ones. The
// rules for an index: a JSON array gives one record per element, whatever the
// elements hold (records under a negative id are left out); anything else is
// a failed refresh that keeps the catalogue as it was. An index that is not
// UTF-8 is read as Latin-1. Either way the client must not crash or hang, and
// a text from the server must never add an entry to a file of the client's
// own (catalogue, flags file).
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "config/config.h"
#include "operations/operations.h"
#include "packages/local_database.h"
#include "testing/repository_fixture.h"
#include "testing/test_server.h"
#include "tests/hostile/hostile_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

// Shared by every bounded update, list and install in this file. A run still going at the deadline
// is killed and fails its ASSERT on finished.
constexpr auto deadline = std::chrono::seconds(600);
constexpr std::size_t nesting = 100'000;
// 50 << 20 is 52 428 800 bytes.
constexpr std::size_t fifty_mb = 50u << 20;
constexpr int many_records = 100'000;

// nested_arrays(2) is "[[]]", and depth 0 gives "".
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }


// What a proxy that compresses on its own hands over for an index.
std::string gzipped(const std::string& text) {
    // gzip -n leaves out the name and timestamp, so the same text gives the same bytes each run.
    // The compressed bytes are served as the index itself.
    testing_support::scoped_temp_dir dir;
    write_file(dir.path() / "index.json", text);
    return testing_support::run_program({"gzip", "-c", "-n", (dir.path() / "index.json").string()}).out;
}

struct index_case {
    const char* name;
    std::function<std::string()> index;
    // The catalogue's size after the update; nothing when the update must fail
    // and leave the catalogue as it was.
    std::optional<std::size_t> records;
    std::function<void()> check = {};
};

// Marks a case whose update must fail and leave the data folder as it was.
constexpr std::nullopt_t refused = std::nullopt;

const index_case shapes[] = {
    {"object_root", [] { return std::string(R"({"packages": [{"_id": 1, "name": "a"}]})"); }, refused},
    {"numbers_as_elements", [] { return std::string("[1, 2.5, -3]"); }, 3},
    {"texts_as_elements", [] { return std::string(R"(["a", "b"])"); }, 2},
    {"numbers_where_texts_belong",
     [] {
         // Values of the wrong kind are kept as their JSON text, as the check below shows: 42
         // becomes "42", true becomes "true", and the object becomes the compact text {"x":1}.
         return std::string(R"([{"_id": 7, "name": 42, "version": 1.5, "description": true, "homepage": null,
                                 "url": 12, "tags": [1, null], "platform": [{"x": 1}], "date": ["2024", 1, 2]}])");
     },
     1,
     [] {
         const auto p = local_database::load_one_package(7);
         EXPECT_EQ(p.name, "42");
         EXPECT_EQ(p.version, "1.5");
         EXPECT_EQ(p.description, "true");
         EXPECT_EQ(p.tags, (std::vector<std::string>{"1", "null"}));
         EXPECT_EQ(p.platforms, std::vector<std::string>{R"({"x":1})"});
     }},
    {"texts_where_numbers_belong",
     [] { return std::string(R"([{"_id": "seven", "name": "t", "date": "2024-01-01", "dependencies": "all"}])"); }, 1,
     [] {
         // An _id that is not a number yields id 0, a date given as text yields {0, 0, 0}, and a
         // dependencies text yields no dependency list.
         const auto p = local_database::load_one_package(0);
         EXPECT_EQ(p.name, "t");
         EXPECT_EQ(p.date, (std::array<std::int32_t, 3>{0, 0, 0}));
         EXPECT_FALSE(p.depends);
     }},
    {"numbers_beyond_32_bits",
     [] { return std::string(R"([{"_id": 99999999999, "name": "big", "date": [1e300, -1e300, 3], "dependencies": [4294967296, 5]}])"); },
     1,
     [] {
         // 99999999999 does not fit 32 bits, so the record is read under id 0. Of the
         // dependencies, 4294967296 (2^32) is dropped and only 5 is kept.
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
         // Opens 100 000 objects, as in {"a":{"a":1}} at depth 2, and closes them all.
         std::string deep;
         for (std::size_t i = 0; i < nesting; ++i) deep += R"({"a":)";
         deep += "1" + std::string(nesting, '}');
         return R"([{"_id": 1, "name": "deep", "version": )" + deep + "}]";
     },
     1, [] { EXPECT_EQ(local_database::load_one_package(1).name, "deep"); }},
    {"string_of_50_mb_as_the_root", [] { return "\"" + std::string(fifty_mb, 'a') + "\""; }, refused},
    {"string_of_50_mb_in_a_record",
     [] { return R"([{"_id": 1, "name": "huge", "description": ")" + std::string(fifty_mb, 'd') + "\"}]"; }, 1,
     [] { EXPECT_EQ(local_database::load_one_package(1).description.value_or("").size(), fifty_mb); }},
    {"records_100000",
     [] {
         // Records p1 to p100000 with ids equal to their number, so p99999 must resolve to 99999.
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
    {"not_json", [] { return std::string("<html><body>Service unavailable</body></html>"); }, refused},
    {"json_cut_short", [] { return std::string(R"([{"_id": 1, "name": "a"}, {"_id": 2, "na)"); }, refused},
    {"login_page_of_a_hotel_network",
     [] {
         // A captive portal page, not JSON: refused, like any other non-array.
         return std::string("<!DOCTYPE html><html><head><title>Welcome</title></head><body>"
                            "<form method=\"post\" action=\"/portal/login\">Room number <input name=\"room\">"
                            "</form></body></html>");
     },
     refused},
    {"compressed_index_not_asked_for", [] { return gzipped(R"([{"_id": 1, "name": "a"}])"); }, refused},
    {"empty_array", [] { return std::string("[]"); }, 0},
    {"latin1_name", [] { return std::string("[{\"_id\": 1, \"name\": \"caf\xE9\", \"version\": \"1.0\"}]"); }, 1,
     [] {
         // The byte E9, read as Latin-1, is stored as UTF-8 C3 A9, and the name is found under
         // that spelling.
         EXPECT_EQ(local_database::load_one_package(1).name, "caf\xC3\xA9");
         EXPECT_EQ(local_database::get_package_id("caf\xC3\xA9"), 1);
     }},
    {"negative_ids",
     [] { return std::string(R"([{"_id": -1, "name": "minus"}, {"_id": 5, "name": "five"}, {"_id": -9, "name": "nine"}])"); },
     1,
     [] {
         // Only id 5 survives. "nine" (id -9) also gives -1, so -1 here means "no such name", not
         // a stored id.
         EXPECT_EQ(local_database::get_package_id("five"), 5);
         EXPECT_EQ(local_database::get_package_id("minus"), -1);
         EXPECT_EQ(local_database::get_package_id("nine"), -1);
     }},
};

void PrintTo(const index_case& c, std::ostream* os) { *os << c.name; }

class index_shape : public testing_support::operations_fixture,
                    public ::testing::WithParamInterface<index_case> {
protected:
    // Lies outside package_dir()/data, the folder this test compares.
    fs::path scratch = home.root() / "work" / "scratch";
};

TEST_P(index_shape, gives_the_documented_catalogue_without_crash_or_hang) {
    const auto& c = GetParam();
    // The "old" package makes a refused update visible: it must still resolve to 70 afterwards.
    repo.add({.id = 70, .name = "old", .files = {{"old/x", "x"}}});
    serve();
    ASSERT_EQ(run(operations::op_update).lines.back().second, "Operation 'UPDATE' Successful!");
    // Snapshot of the good catalogue, taken before the hostile index replaces the published one.
    const auto catalogue = hostile::fingerprint(package_dir() / "data");
    write_file(repo.published_dir() / "package" / "index.json", c.index());

    const auto update = hostile::run_bounded(operations::op_update, std::nullopt, deadline, scratch);
    ASSERT_TRUE(update.finished && !update.crashed) << update.how_it_ended;
    if (c.records) {
        EXPECT_EQ(update.closing(), "Operation 'UPDATE' Successful!");
        // The database count and the number of lines in available.csv must both equal records. A
        // text holding line ends therefore cannot add a catalogue line.
        EXPECT_EQ(local_database::get_available_count(), static_cast<std::int32_t>(*c.records));
        EXPECT_EQ(local_database::count_lines(read_file(package_dir() / "data" / "available.csv")), *c.records);
    } else {
        // A refused index must leave every file of the data folder exactly as it was.
        EXPECT_EQ(update.closing(), "Operation 'UPDATE' Failed");
        const auto after = hostile::fingerprint(package_dir() / "data");
        EXPECT_TRUE(after == catalogue) << hostile::describe_difference(catalogue, after);
        EXPECT_EQ(local_database::get_package_id("old"), 70);
    }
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
    // Line ends followed by text shaped like two flags lines for ids 99 and 98, one carrying a
    // compiler plugin option.
    const std::string forged = "\r\n  99|forged|x64|-fplugin=/tmp/evil.so||\n  98|forged|x86|||";
    // The forged text is appended to each of the three template texts of the x64 package 80.
    repo.add({.id = 80, .name = "flagged", .platforms = std::vector<std::string>{"x64"},
              .files = {{"flagged/templates/t.json",
                         testing_support::template_json("-O2" + forged, "-g" + forged, "-lflagged" + forged)}}});
    serve();
    ASSERT_EQ(run(operations::op_update).lines.back().second, "Operation 'UPDATE' Successful!");

    const auto r = hostile::run_bounded(operations::op_install, "flagged", deadline, scratch);

    ASSERT_TRUE(r.finished && !r.crashed) << r.how_it_ended;
    ASSERT_EQ(r.closing(), "Operation 'INSTALL' Successful!");
    const std::string flags = read_file(package_dir() / "data" / "flags.dat");
    // Only package 80's own line may exist, however its texts are split.
    EXPECT_EQ(local_database::count_lines(flags), 1u) << flags;
    EXPECT_TRUE(flags.starts_with("  80|flagged|x64|")) << flags;
}

// A dependency listed under a negative id would be extracted but never
// registered (the registry reads -1 as its removed marker): files that no
// command could remove. The catalogue leaves such a record out, so the
// dependency is never extracted, and every file on disk belongs to a
// registered package.
TEST_F(index_shape, a_dependency_under_a_negative_id_leaves_no_files_behind) {
    repo.add({.id = 90, .name = "needy", .depends = std::vector<int>{91}, .files = {{"needy/readme.txt", "n"}}});
    repo.add({.id = 91, .name = "helper", .files = {{"helper/lib/libhelper.a", "h"}}});
    serve();
    const auto index_file = repo.published_dir() / "package" / "index.json";
    auto index = nlohmann::json::parse(read_file(index_file));
    for (auto& record : index) {
        // helper is published under -1, and needy lists -1 as its only dependency. The index is
        // rewritten after serve() and before the update reads it.
        if (record["_id"] == 91) record["_id"] = -1;
        if (record["_id"] == 90) record["dependencies"] = {-1};
    }
    write_file(index_file, index.dump());
    // The update still succeeds, because the catalogue simply leaves out the record with the
    // negative id.
    ASSERT_EQ(run(operations::op_update).lines.back().second, "Operation 'UPDATE' Successful!");

    const auto r = hostile::run_bounded(operations::op_install, "needy", deadline, scratch);

    ASSERT_TRUE(r.finished && !r.crashed) << r.how_it_ended;
    // The install fails because the dependency is missing from the catalogue, and nothing of
    // helper is extracted.
    EXPECT_EQ(r.closing(), "Operation 'INSTALL' Failed");
    EXPECT_FALSE(fs::exists(package_dir() / "helper"));
    std::set<std::string> registered;
    // Collects every file path registered by any installed package.
    for (const auto& entry : local_database::load_installed())
        for (const auto& file : local_database::get_installed_files_for_package(entry.id)) registered.insert(file);
    for (const auto& entry : fs::recursive_directory_iterator(package_dir())) {
        // Files under data belong to the client itself and are not registered to any package.
        if (entry.path().lexically_relative(package_dir()).begin()->string() == "data") continue;
        if (entry.is_regular_file()) {
            // Compared by full path text, so each regular file in the package folder must appear
            // exactly as registered.
            EXPECT_TRUE(registered.count(entry.path().string())) << entry.path();
        }
    }
}

}  // namespace
