/*
 * Tests the rebuild of the flags file end to end. The fixture gives each test its own temporary
 * home and installs packages straight into the local database: catalogue, installed file list and
 * registry entry, plus the template files on disk. rebuild() passes the installed registry entries
 * to update_flags_data, and each test compares the exact bytes of the flags file. The tests cover
 * the line layout, the platforms field, which packages get no line and which template is read,
 * width cuts, stale content, reading lines back, line ends inside texts, UTF-8 cut points and
 * Latin-1 templates.
 */
#include "flags/compiler_flags.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "packages/local_database.h"
#include "testing/temp_env.h"

namespace fs = std::filesystem;
using package_info::package;
using testing_support::read_file;
using testing_support::write_file;

namespace {


// A project template as packages ship it: the project is a JSON text inside
// the "json" member.
std::string template_text(const nlohmann::json& options) {
    // The project is dumped to a string first and then nested, so {"C Flags": "-std=c11"} becomes
    // {"json":"{\"Options\":{\"C Flags\":\"-std=c11\"}}"}.
    return nlohmann::json{{"json", nlohmann::json{{"Options", options}}.dump()}}.dump();
}

// home is a member, so it exists before SetUp runs load_config and lasts until the test ends.
struct flags_fixture : ::testing::Test {
    testing_support::temp_home home;
    // Grows with every install, and the whole list is passed to save_available each time.
    std::vector<package> available;

    void SetUp() override { config::load_config(); }

    // Makes an available package, installs it (registry entry and file list)
    // and writes the given template files into the package directory.
    void install(std::int32_t id, const std::string& name, std::optional<std::vector<std::string>> platforms,
                 const std::vector<std::pair<std::string, std::string>>& files) {
        package p;
        p.id = id;
        p.name = name;
        p.version = "1.0";
        p.date = {2024, 1, 1};
        // Left unset for nullopt, which is the "no platform list" case that gets no line; an empty
        // vector is set and is a different case.
        if (platforms) {
            p.platforms = *platforms;
        }
        available.push_back(p);
        // An ASSERT failure inside this void helper returns from install only; the test goes on
        // but is reported as failed.
        ASSERT_TRUE(local_database::save_available(available));
        std::vector<std::string> paths;
        for (auto& [rel, content] : files) {
            const auto path = config::get_base_directory() + rel;
            write_file(path, content);
            paths.push_back(path);
        }
        // The file list is saved before mark_installed, so the registry entry never exists without
        // its files.
        ASSERT_TRUE(local_database::save_installed_files_for_package(id, paths));
        ASSERT_TRUE(local_database::mark_installed(p));
    }

    std::string flags_file() { return read_file(config::get_package_flags_data_file()); }
    // The flags file follows the order that load_installed returns.
    bool rebuild() { return m_compiler_flags::update_flags_data(local_database::load_installed()); }
};

}  // namespace

TEST_F(flags_fixture, OneLinePerPackageWithPlatformsAndTemplate) {
    install(42, "mathkit", std::vector<std::string>{"x64"},
            {{"mathkit/templates/mathkit.json",
              template_text({{"Fortran Flags", "-O2"}, {"Link Flags", "-lmathkit"}})}});
    EXPECT_FALSE(m_compiler_flags::flags_data_exists());
    ASSERT_TRUE(rebuild());
    EXPECT_TRUE(m_compiler_flags::flags_data_exists());
    // The id is right-aligned in four columns ("  42"). The empty C flags field leaves "||"
    // between the Fortran and link flags, and the line ends with CR LF.
    EXPECT_EQ(flags_file(), "  42|mathkit|x64|-O2||-lmathkit\r\n");
}

TEST_F(flags_fixture, PlatformFieldTable) {
    // The platform order is normalised to "x86,x64". Matching is case-sensitive ("X64" gives
    // none), and an unknown or empty list still gets a line with "none", unlike a missing list.
    struct row { std::int32_t id; std::optional<std::vector<std::string>> platforms; const char* field; } rows[] = {
        {1, std::vector<std::string>{"x86", "x64"}, "x86,x64"},
        {2, std::vector<std::string>{"x64", "x86"}, "x86,x64"},
        {3, std::vector<std::string>{"x86"}, "x86"},
        {4, std::vector<std::string>{"X64"}, "none"},
        {5, std::vector<std::string>{"arm64"}, "none"},
        {6, std::vector<std::string>{}, "none"},
    };
    const auto tmpl = template_text({{"C Flags", "-std=c11"}});
    for (auto& r : rows)
        install(r.id, "p" + std::to_string(r.id), r.platforms, {{"p" + std::to_string(r.id) + "/templates/t.json", tmpl}});
    ASSERT_TRUE(rebuild());
    // Newest registry entry first.
    EXPECT_EQ(flags_file(),
              "   6|p6|none||-std=c11|\r\n   5|p5|none||-std=c11|\r\n   4|p4|none||-std=c11|\r\n"
              "   3|p3|x86||-std=c11|\r\n   2|p2|x86,x64||-std=c11|\r\n   1|p1|x86,x64||-std=c11|\r\n");
}

TEST_F(flags_fixture, PackagesWithoutALineAndTemplateChoice) {
    const auto a = template_text({{"Fortran Flags", "-first"}});
    const auto b = template_text({{"Fortran Flags", "-second"}});
    // With no platform list, the package gets no line.
    install(1, "no-platforms", std::nullopt, {{"np/templates/t.json", a}});
    // "Templates" with a capital T is not read as the template folder, and the other file is a
    // library, so this package gets no line.
    install(2, "no-template", std::vector<std::string>{"x64"}, {{"nt/lib/libnt.a", "x"}, {"nt/Templates/t.json", a}});
    // With two templates, only one is read; here "-first" comes from one.json.
    install(3, "two-templates", std::vector<std::string>{"x64"},
            {{"tt/templates/one.json", a}, {"tt/templates/two.json", b}});
    // A template that is not JSON still gives a line, with all three flags empty.
    install(4, "bad-template", std::vector<std::string>{"x86"}, {{"bt/templates/t.json", "not json"}});
    ASSERT_TRUE(rebuild());
    EXPECT_EQ(flags_file(), "   4|bad-template|x86|||\r\n   3|two-templates|x64|-first||\r\n");
}

TEST_F(flags_fixture, LongNamesAndFlagsAreCut) {
    // The name of 130 characters is cut to name_width (128), and each flag text of 300 characters
    // is cut to flags_width (256).
    const std::string name(130, 'n');
    const std::string flags(300, 'f');
    install(7, name, std::vector<std::string>{"x64"},
            {{"long/templates/t.json", template_text({{"Fortran Flags", flags}, {"C Flags", flags}, {"Link Flags", flags}})}});
    ASSERT_TRUE(rebuild());
    const std::string f(256, 'f');
    EXPECT_EQ(flags_file(), "   7|" + std::string(128, 'n') + "|x64|" + f + "|" + f + "|" + f + "\r\n");
}

TEST_F(flags_fixture, RebuildReplacesOldContentAndCanBeEmpty) {
    // The only package gets no line, so the rebuild must empty the file rather than keep the stale
    // line.
    install(9, "nolines", std::nullopt, {});
    write_file(config::get_package_flags_data_file(), "  42|stale|x64|||\r\n");
    ASSERT_TRUE(rebuild());
    EXPECT_EQ(flags_file(), "");
}

// The Fortran flags hold a blank, which shows that blanks inside a field stay inside it when read
// back.
TEST_F(flags_fixture, ReadFlagsDataSplitsTheFields) {
    install(42, "mathkit", std::vector<std::string>{"x86", "x64"},
            {{"m/templates/m.json", template_text({{"Fortran Flags", "-O2 -I/x"}, {"C Flags", "-DM"}, {"Link Flags", "-lm"}})}});
    ASSERT_TRUE(rebuild());
    auto entries = m_compiler_flags::read_flags_data();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].id, 42);
    EXPECT_EQ(entries[0].name, "mathkit");
    EXPECT_EQ(entries[0].platforms, "x86,x64");
    EXPECT_EQ(entries[0].fortran_flags, "-O2 -I/x");
    EXPECT_EQ(entries[0].c_flags, "-DM");
    EXPECT_EQ(entries[0].link_flags, "-lm");
}

TEST_F(flags_fixture, LineEndsInTextsCannotAddLines) {
    install(5, "two\r\nlines", std::vector<std::string>{"x64"},
            {{"t/templates/t.json", template_text({{"Fortran Flags", "-O2\r\n  99|forged|x64|||"}})}});
    ASSERT_TRUE(rebuild());
    // Each CR and LF becomes a blank: "two\r\nlines" becomes "two  lines". The forged text stays
    // inside the Fortran field, followed by "||" for the empty C and link flags, so the file holds
    // one CR LF.
    EXPECT_EQ(flags_file(), "   5|two  lines|x64|-O2    99|forged|x64|||||\r\n");
}

TEST_F(flags_fixture, CutsEndBetweenUtf8Characters) {
    // é is two bytes and € is three. The name is 127+2=129 and the Fortran flags 255+2=257, so é
    // is dropped from both. The C flags are 254+3=257, so € is dropped. The link flags are
    // 254+2=256, exactly the width, so é stays.
    const std::string e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC";
    const std::string name = std::string(127, 'n') + e_acute;
    install(8, name, std::vector<std::string>{"x64"},
            {{"u/templates/t.json", template_text({{"Fortran Flags", std::string(255, 'f') + e_acute},
                                                   {"C Flags", std::string(254, 'c') + euro},
                                                   {"Link Flags", std::string(254, 'l') + e_acute}})}});
    ASSERT_TRUE(rebuild());
    // A character that does not fit whole is left out; one that ends exactly
    // at the width stays.
    EXPECT_EQ(flags_file(), "   8|" + std::string(127, 'n') + "|x64|" + std::string(255, 'f') + "|" +
                                std::string(254, 'c') + "|" + std::string(254, 'l') + e_acute + "\r\n");
}

TEST_F(flags_fixture, TemplatesThatAreNotUtf8AreReadAsLatin1) {
    // The project text of a template, with the flags spliced in as raw bytes.
    auto raw_template = [](const std::string& fortran) {
        // Built by hand rather than with nlohmann::json, whose dump throws on invalid UTF-8, so
        // the Latin-1 byte reaches the file raw.
        return "{\"json\": \"{\\\"Options\\\": {\\\"Fortran Flags\\\": \\\"" + fortran +
               "\\\", \\\"Link Flags\\\": \\\"-lx\\\"}}\"}";
    };
    struct row {
        const char* what;
        std::string fortran_in_file, fortran_in_line;
    } rows[] = {
        {"Latin-1", "-I/opt/caf\xE9", "-I/opt/caf\xC3\xA9"},
        {"UTF-8", "-I/opt/caf\xC3\xA9", "-I/opt/caf\xC3\xA9"},
        {"ASCII", "-O2", "-O2"},
    };
    // The ids 20 to 22 have two digits, which matches the two-blank padding of the expected line.
    std::int32_t id = 20;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        install(id, "p" + std::to_string(id), std::vector<std::string>{"x64"},
                {{"p" + std::to_string(id) + "/templates/t.json", raw_template(r.fortran_in_file)}});
        ASSERT_TRUE(rebuild());
        // Only the first line is compared: the package just installed is the newest registry
        // entry, so it comes first, ahead of those from earlier rows.
        EXPECT_EQ(flags_file().substr(0, flags_file().find("\r\n") + 2),
                  "  " + std::to_string(id) + "|p" + std::to_string(id) + "|x64|" + r.fortran_in_line + "||-lx\r\n");
        ++id;
    }
}
