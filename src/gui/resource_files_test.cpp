/*
 * Tests the order in which the client looks for its pictures. find_resource_file gets a throwaway
 * prefix whose bin/ folder plays the program's folder, with the picture in share/cvpm/, in bin/,
 * in both or in neither, and share/cvpm/ must win. A folder bearing the picture's name is passed
 * over for the next candidate. resource_file then runs for the test program itself: it must find
 * the real about.bmp without a word, and name a missing picture on standard error just once.
 */
#include "gui/resource_files.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_env.h"

namespace {

namespace fs = std::filesystem;

// A prefix with bin/ and share/cvpm/, either of which may hold the picture.
TEST(resource_files, the_installed_folder_comes_first_and_the_program_folder_is_the_fallback) {
    struct layout {
        const char* what;
        bool in_share, in_bin;
        const char* expected;  // below the prefix; nullptr: not found
    };
    const layout cases[] = {
        {"installed prefix", true, false, "share/cvpm/about.bmp"},
        {"build tree", false, true, "bin/about.bmp"},
        {"both: the installed copy wins", true, true, "share/cvpm/about.bmp"},
        {"neither", false, false, nullptr},
    };
    for (const auto& c : cases) {
        // A fresh prefix each round, so a file written for one case cannot carry into the next;
        // both folders exist every time, so only where the file lies differs.
        testing_support::scoped_temp_dir prefix;
        fs::create_directories(prefix.path() / "bin");
        fs::create_directories(prefix.path() / "share/cvpm");
        if (c.in_share) testing_support::write_file(prefix.path() / "share/cvpm/about.bmp", "share");
        if (c.in_bin) testing_support::write_file(prefix.path() / "bin/about.bmp", "bin");
        // The trailing slash keeps the header's rule that program_dir ends in "/"; ../share/cvpm/
        // is resolved lexically from it.
        const auto found = gui::find_resource_file((prefix.path() / "bin").string() + "/", "about.bmp");
        if (!c.expected) {
            EXPECT_FALSE(found) << c.what << ": " << found.value_or("");
            continue;
        }
        ASSERT_TRUE(found) << c.what;
        EXPECT_EQ(fs::path(*found), prefix.path() / c.expected) << c.what;
    }
}

TEST(resource_files, a_folder_with_the_picture_s_name_is_not_the_picture) {
    testing_support::scoped_temp_dir prefix;
    // create_directories makes about.bmp itself a folder, which is_regular_file rejects, so the
    // lookup falls through to bin/.
    fs::create_directories(prefix.path() / "share/cvpm/about.bmp");
    fs::create_directories(prefix.path() / "bin");
    testing_support::write_file(prefix.path() / "bin/about.bmp", "bin");
    const auto found = gui::find_resource_file((prefix.path() / "bin").string() + "/", "about.bmp");
    ASSERT_TRUE(found);
    EXPECT_EQ(fs::path(*found), prefix.path() / "bin/about.bmp");
}

TEST(resource_files, the_running_program_finds_its_pictures_and_names_the_folders_of_a_missing_one) {
    // The build places the pictures next to this test, as next to cvpm-gui.
    testing::internal::CaptureStderr();
    const std::string logo = gui::resource_file("about.bmp");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(fs::is_regular_file(logo)) << logo;

    testing::internal::CaptureStderr();
    EXPECT_EQ(gui::resource_file("no-such-picture.png"), "");
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(said.starts_with("cvpm-gui: cannot find no-such-picture.png in ")) << said;
    EXPECT_NE(said.find("/share/cvpm/ or "), std::string::npos) << said;
    EXPECT_TRUE(said.ends_with("; it is not shown\n")) << said;

    // Once is enough: the working screen asks at every step.
    testing::internal::CaptureStderr();
    // The first call put the name in the reported set, so this one returns empty and writes
    // nothing.
    EXPECT_EQ(gui::resource_file("no-such-picture.png"), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
