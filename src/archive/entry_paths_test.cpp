#include "archive/entry_paths.h"

#include <gtest/gtest.h>

namespace {

using m_unzip::detail::is_within;
using m_unzip::detail::normalize_entry_name;
using m_unzip::detail::normalized_link_target;
using m_unzip::detail::resolve_link_target;

TEST(entry_paths, accepted_names_are_normalized) {
    struct {
        std::string name, expected;
    } cases[] = {
        {"lib/libfoo.so", "lib/libfoo.so"},
        {"docs\\guide.txt", "docs/guide.txt"},      // Windows separator
        {"./a//b/./c", "a/b/c"},                    // empty and "." parts dropped
        {"folder/", "folder"},
        {"./", ""},                                 // the package folder itself
        {"..a/b..", "..a/b.."},                     // dots inside a name are fine
        {"ab:c", "ab:c"},                           // a colon after a longer name is no drive
        {"with blank /x", "with blank /x"},         // blanks inside the path are fine
        {std::string(255, 'n'), std::string(255, 'n')},
    };
    for (const auto& c : cases) {
        std::string why;
        const auto got = normalize_entry_name(c.name, &why);
        ASSERT_TRUE(got.has_value()) << c.name << ": " << why;
        EXPECT_EQ(*got, c.expected) << c.name;
    }
}

TEST(entry_paths, escaping_or_unlistable_names_are_refused) {
    const std::string refused[] = {
        "../x",
        "a/../../x",
        "a/..",
        "..\\x",                      // backslash traversal
        "a\\..\\..\\x",
        "/etc/passwd",                // absolute
        "\\x",
        "//server/share/x",           // UNC
        "\\\\server\\share\\x",
        "C:/x", "c:\\x", "C:x",       // drive, also drive-relative
        "",
        "new\nline", "carriage\rreturn", std::string("nul\0x", 5),
        std::string(256, 'n'),        // one component over the limit
        "tb/libc.a ", "tb/libc.a /",  // read back without the blank: another file
    };
    for (const auto& name : refused) {
        std::string why;
        EXPECT_FALSE(normalize_entry_name(name, &why).has_value()) << name;
        EXPECT_FALSE(why.empty()) << name;
    }
}

TEST(entry_paths, link_targets_resolve_from_the_link_folder) {
    struct {
        std::string link, target;
        std::optional<std::string> lands;
    } cases[] = {
        {"lib/libfoo.so", "libfoo.so.1", "lib/libfoo.so.1"},
        {"bin/foo", "../lib/libfoo.so.1", "lib/libfoo.so.1"},
        {"a/b/c", "../../x", "x"},
        {"a/b", "..", ""},                       // the package folder itself
        {"a/b", "./c/./d", "a/c/d"},
        {"top", "..", std::nullopt},             // one level above the package folder
        {"a/b/c", "../../../x", std::nullopt},
        {"a/b", "..\\..\\x", std::nullopt},      // backslashes climb too
        {"lnk", "/etc", std::nullopt},
        {"lnk", "C:\\Windows", std::nullopt},
        {"lnk", "\\\\server\\share", std::nullopt},
        {"lnk", "", std::nullopt},
        {"lnk", "a\nb", std::nullopt},
        // A ".." after a name would climb from wherever that name (maybe a
        // link itself) points, so it is refused even when it looks inside.
        {"a/b/c", "x/../y", std::nullopt},
        {"esc", "a/up/../..", std::nullopt},
    };
    for (const auto& c : cases) {
        std::string why;
        const auto got = resolve_link_target(c.link, c.target, &why);
        EXPECT_EQ(got, c.lands) << c.link << " -> " << c.target << " (" << why << ")";
    }
}

TEST(entry_paths, link_targets_are_written_with_forward_slashes) {
    EXPECT_EQ(normalized_link_target("..\\lib\\x.so"), "../lib/x.so");
    EXPECT_EQ(normalized_link_target("./x"), "x");
    EXPECT_EQ(normalized_link_target("."), ".");
}

TEST(entry_paths, within_respects_component_boundaries) {
    EXPECT_TRUE(is_within("data", "data"));
    EXPECT_TRUE(is_within("data/installed.csv", "data"));
    EXPECT_FALSE(is_within("database/x", "data"));
    EXPECT_FALSE(is_within("dat", "data"));
    EXPECT_TRUE(is_within("anything", ""));
}

}  // namespace
