/*
 * Tests for loading, storing and using the settings file through the config functions, each run in
 * a fresh temp_home whose settings_file() and package_dir() point into a throwaway folder. The
 * load tests check that a first start writes exactly Server and Directory with mode 0600, that
 * broken, oversized or wrongly typed stores fall back to the defaults, and that one member that is
 * not UTF-8 falls back alone with a warning on stderr. Path tests check the layout below the
 * package directory. The open_url tests put a recording xdg-open script first on PATH to see which
 * URLs reach it and how its exit status becomes the answer.
 */
#include "config/config.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "testing/temp_env.h"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::temp_home;
using testing_support::write_file;

TEST(LoadConfig, FirstStartWritesServerAndDirectoryOnly) {
    temp_home home;
    config::load_config();
    const auto text = read_file(home.settings_file());
    // ordered_json keeps members in file order, which the exact key order check below depends on;
    // plain json would sort them.
    auto doc = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (auto& [k, v] : doc.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"Server", "Directory"}));
    EXPECT_EQ(doc["Server"], config::default_server_url());
    EXPECT_EQ(doc["Directory"], home.package_dir().string());
    EXPECT_TRUE(fs::is_directory(home.package_dir()));

    struct stat st {};
    ASSERT_EQ(stat(home.settings_file().c_str(), &st), 0);
    // Only the permission bits are compared: owner read and write and nothing else, since the same
    // file later holds Email and the password digest.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second start reads the same values back and leaves the text as it was.
    config::load_config();
    EXPECT_EQ(config::current().base_url, config::default_server_url());
    EXPECT_EQ(config::current().directory, home.package_dir().string());
    // Byte-for-byte equality shows that reloading valid values leaves the stored text unchanged:
    // no reformatting and no reordering.
    EXPECT_EQ(read_file(home.settings_file()), text);
}

TEST(LoadConfig, DefaultUrlIsHttpsEndingInSlash) {
    const auto url = config::default_server_url();
    // rfind from position 0 can only match at the start, so this is a prefix check.
    EXPECT_EQ(url.rfind("https://", 0), 0u);
    EXPECT_EQ(url.back(), '/');
}

TEST(LoadConfig, BadStoresFallBackToDefaults) {
    // Each row is one kind of damage. The last row is otherwise valid JSON with a non-default
    // Server, so falling back there shows that the size alone rejects it.
    struct row { const char* what; std::string text; } rows[] = {
        {"not json", "{{{"},
        {"not an object", "[1,2,3]"},
        {"blank members", R"({"Server":"   ","Directory":""})"},
        {"numbers instead of texts", R"({"Server":5,"Directory":true})"},
        {"over 32768 bytes", R"({"Server":"https://x/","Directory":"/nowhere","Pad":")" +
                                  std::string(33000, 'p') + "\"}"},
    };
    for (auto& r : rows) {
        // A new home per row, so the file repaired by one row cannot feed the next.
        temp_home home;
        write_file(home.settings_file(), r.text);
        config::load_config();
        EXPECT_EQ(config::current().base_url, config::default_server_url()) << r.what;
        EXPECT_EQ(config::current().directory, home.package_dir().string()) << r.what;
        // After a fallback the store is written again with the default Server.
        auto doc = nlohmann::json::parse(read_file(home.settings_file()));
        EXPECT_EQ(doc["Server"], config::default_server_url()) << r.what;
    }
}

TEST(LoadConfig, StoredValuesAreKeptAsTheyAre) {
    temp_home home;
    const auto dir = (home.root() / "pkgs").string();
    write_file(home.settings_file(),
               nlohmann::json{{"Server", "http://mirror.example/cvpm"}, {"Directory", dir},
                              {"Email", "a@b.c"}, {"Password", std::string(32, 'f')}}
                   .dump());
    config::load_config();
    // An http URL without a trailing slash is kept exactly, although the default ends in one.
    EXPECT_EQ(config::current().base_url, "http://mirror.example/cvpm");  // no slash added
    EXPECT_EQ(config::current().username, "a@b.c");
    // The stored Directory did not exist before; loading creates it.
    EXPECT_TRUE(fs::is_directory(dir));
}

TEST(LoadConfig, AMemberThatIsNotUtf8FallsBackAloneWithAWarning) {
    // Each row spoils one member with a Latin-1 byte; the others must survive.
    struct row {
        // nullptr in a field writes the good value for that member; a text is written as it is,
        // raw byte included.
        const char* member;
        const char* server;
        const char* directory;
        const char* email;
        const char* password;
    } rows[] = {
        {"Server", "https://caf\xE9.example/", nullptr, nullptr, nullptr},
        {"Directory", nullptr, "/home/jos\xE9/cvpm", nullptr, nullptr},
        {"Directory", nullptr, "C:\\\\Users\\\\\xE9", nullptr, nullptr},  // after an escaped backslash
        {"Email", nullptr, nullptr, "jos\xE9@example.com", nullptr},
        {"Password", nullptr, nullptr, nullptr, "\xE9\xE9\xE9"},
    };
    const std::string server = "https://mirror.example/", email = "a@b.c", password(32, 'f');
    for (const auto& r : rows) {
        SCOPED_TRACE(r.member);
        temp_home home;
        const std::string directory = (home.root() / "pkgs").string();
        auto member = [](const char* key, const char* bad, const std::string& good) {
            // The JSON text is built by hand, with no escaping, so the invalid byte reaches the
            // file raw.
            return "\"" + std::string(key) + "\": \"" + (bad ? std::string(bad) : good) + "\"";
        };
        write_file(home.settings_file(), "{" + member("Server", r.server, server) + ", " +
                                             member("Directory", r.directory, directory) + ", " +
                                             member("Email", r.email, email) + ", " +
                                             member("Password", r.password, password) + "}");
        ::testing::internal::CaptureStderr();
        config::load_config();
        const std::string err = ::testing::internal::GetCapturedStderr();
        // The warning must name the spoiled member in quotes and say "not UTF-8".
        EXPECT_NE(err.find("\"" + std::string(r.member) + "\""), std::string::npos) << err;
        EXPECT_NE(err.find("not UTF-8"), std::string::npos) << err;

        const auto& s = config::current();
        // The spoiled member falls back to its default (Server, Directory) or to nothing (Email,
        // Password), while every other member keeps its stored value.
        EXPECT_EQ(s.base_url, r.server ? config::default_server_url() : server);
        EXPECT_EQ(s.directory, r.directory ? home.package_dir().string() : directory);
        EXPECT_EQ(s.username, r.email ? std::nullopt : std::optional<std::string>(email));
        EXPECT_EQ(s.password, r.password ? std::nullopt : std::optional<std::string>(password));
    }
}

TEST(Paths, LayoutBelowThePackageDirectory) {
    temp_home home;
    // Three endings for the stored folder: none, '/' and '\'. Without an ending a '/' is added; an
    // existing ending is kept as it is, so "/x/p\" gives "/x/p\data/" and never a doubled
    // separator.
    for (const std::string suffix : {"", "/", "\\"}) {
        const std::string dir = (home.root() / "p").string();
        write_file(home.settings_file(), nlohmann::json{{"Server", "https://s/"}, {"Directory", dir + suffix}}.dump());
        config::load_config();
        const std::string root = dir + (suffix.empty() ? "/" : suffix);
        EXPECT_EQ(config::get_base_directory(), root);
        EXPECT_EQ(config::get_package_data_directory(), root + "data/");
        // The leading slash of "/data/" is not doubled after the root's own separator.
        EXPECT_EQ(config::get_base_subdirectory("/data/"), root + "data/");
        // Each list is named after the decimal number it is given.
        EXPECT_EQ(config::get_installed_files_list(7), root + "data/files/7.lst");
        EXPECT_EQ(config::get_installed_files_list(123456), root + "data/files/123456.lst");
        EXPECT_EQ(config::get_package_flags_data_file(), root + "data/flags.dat");
        EXPECT_TRUE(config::directory_exists(root + "data/files"));
    }
}

TEST(Paths, ExecutableDirectoryIsThisProgramsFolder) {
    const auto dir = config::get_executable_directory();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), '/');
    // The test binary itself is named config_tests, so it must be in the returned folder.
    EXPECT_TRUE(fs::exists(dir + "config_tests"));
}

TEST(SetSettings, ServerAndDirectoryArePersisted) {
    temp_home home;
    config::load_config();
    // Both setters report success. The reload then proves the values were written to the file, not
    // only held in memory.
    ASSERT_TRUE(config::set_base_url("https://mirror.example/"));
    ASSERT_TRUE(config::set_directory((home.root() / "other").string()));
    config::load_config();
    EXPECT_EQ(config::current().base_url, "https://mirror.example/");
    EXPECT_EQ(config::current().directory, (home.root() / "other").string());
}

TEST(OpenUrl, OnlyHttpAndHttpsReachTheOpenerAsOneArgument) {
    temp_home home;
    // A stand-in for the desktop opener that records its arguments.
    const auto bin = home.root() / "bin";
    const auto log = home.root() / "opened.txt";
    // The script appends "argument count|first argument" on each call. "1|..." therefore proves
    // that the URL arrived as one argument, unsplit at blanks or ';'.
    write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" + log.string() + "'\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    // bin comes first on PATH, so this script is found before any system opener.
    testing_support::scoped_env path("PATH", bin.string() + ":/usr/bin:/bin");

    EXPECT_TRUE(config::open_url("https://example.com/a b;rm -rf x"));
    EXPECT_TRUE(config::open_url("HTTP://example.com/  "));
    // Other schemes, a text that reads as an option, and an empty text must all be refused before
    // any opener runs.
    for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "-h", "", "ftp://x/"})
        EXPECT_FALSE(config::open_url(refused)) << refused;

    // Each opener was waited for (it ends at once), but give the log a moment.
    auto lines_logged = [&] {
        const auto text = read_file(log);
        return std::count(text.begin(), text.end(), '\n');
    };
    // Polls up to 100 times 20 ms, about two seconds, for the two expected lines.
    for (int i = 0; i < 100 && lines_logged() < 2; ++i) usleep(20000);
    // Either line may come first.
    auto text = read_file(log);
    const std::string first = "1|https://example.com/a b;rm -rf x\n", second = "1|HTTP://example.com/\n";
    // Exactly two lines: none of the refused URLs reached the opener.
    EXPECT_TRUE(text == first + second || text == second + first) << text;
}

// The opener's verdict decides: a non-zero exit is a failure with its reason,
// and one still running after a moment counts as opened.
TEST(OpenUrl, WaitsAMomentForTheOpenersVerdict) {
    temp_home home;
    const auto bin = home.root() / "bin";
    fs::create_directories(bin);
    const struct {
        const char* script;  // the stand-in opener's body; nullptr: no opener at all
        bool opened;
        const char* reason;
    } cases[] = {
        {"exit 0", true, ""},
        {"exit 4", false, "xdg-open failed with exit status 4"},
        {"exec /bin/sleep 5", true, ""},
        {"kill -9 $$", false, "xdg-open was killed"},
        {nullptr, false, "xdg-open could not be started (is xdg-utils installed?)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script ? c.script : "no opener");
        // Removed first, so the no-opener case finds nothing. PATH below holds only bin, so no
        // system xdg-open is found either.
        fs::remove(bin / "xdg-open");
        if (c.script) {
            write_file(bin / "xdg-open", std::string("#!/bin/sh\n") + c.script + "\n");
            fs::permissions(bin / "xdg-open", fs::perms::owner_all);
        }
        testing_support::scoped_env path("PATH", bin.string());
        // why is checked only on failure, so what it holds after a success does not matter.
        std::string why = "untouched";
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(config::open_url("https://example.com/", &why), c.opened);
        // Under 2.8 s even for "sleep 5": an opener still running is not waited for to its end.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2800));
        if (!c.opened) {
            EXPECT_EQ(why, c.reason);
        }
        std::string folder_why;
        // Opening the package folder goes through the same opener and reports the same verdict and
        // reason.
        EXPECT_EQ(config::open_package_directory(&folder_why), c.opened);
        if (!c.opened) {
            EXPECT_EQ(folder_why, c.reason);
        }
    }
}
