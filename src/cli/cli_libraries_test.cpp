// libcurl, libarchive and libcrypto are loaded by the command that needs
// them, not by every start of cvpm: a command that stays offline, reads no
// zip and checks no digest must not pay for their closure, and a machine where one of them cannot be loaded
// still runs every command that does not need it, while those that do fail
// with the loader's reason.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/cli_test_fixture.h"

namespace fs = std::filesystem;
using namespace testing_support;
using cli_testing::cli_test;

namespace {

struct loaded_libraries {
    bool curl = false;
    bool archive = false;
    bool crypto = false;
};

class cli_libraries_test : public cli_test {
protected:
    // cvpm run with the dynamic loader's own account of every object it
    // loaded (LD_DEBUG=files, written to a file of its own, so that cvpm's
    // output stays as it is), and which of the two libraries it names.
    loaded_libraries run_watched(const std::vector<std::string>& args, program_result* result) {
        const fs::path folder = home.root() / ("loader-" + std::to_string(++runs_));
        fs::create_directories(folder);
        *result = cvpm_with_env({"LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + (folder / "log").string()}, args);
        loaded_libraries seen;
        std::string log;
        for (const auto& e : fs::directory_iterator(folder)) log += read_file(e.path());
        // The line of each object the loader maps: "file=libcurl.so.4 [0]; ...".
        seen.curl = log.find("file=libcurl.so") != std::string::npos;
        seen.archive = log.find("file=libarchive.so") != std::string::npos;
        seen.crypto = log.find("file=libcrypto.so") != std::string::npos;
        // The watch itself works: the loader named the C library it mapped.
        EXPECT_NE(log.find("file=libc.so"), std::string::npos) << "no loader log for cvpm " << args.front();
        return seen;
    }

    // A folder for LD_LIBRARY_PATH that holds, under the name given, a file
    // the dynamic loader finds before the real library.
    fs::path impostor_folder(const std::string& name, const fs::path& content_from) {
        const fs::path folder = home.root() / ("impostor-" + std::to_string(++runs_));
        fs::create_directories(folder);
        fs::copy_file(content_from, folder / name);
        return folder;
    }

    // How many packages cvpm lists as installed.
    static std::size_t installed() {
        return nlohmann::json::parse(cvpm({"list", "--installed", "--json"}).out).size();
    }

private:
    int runs_ = 0;
};

TEST_F(cli_libraries_test, EachCommandLoadsOnlyTheLibrariesItUses) {
    ASSERT_EQ(cvpm({"update"}).exit_code, 0);
    struct command {
        std::vector<std::string> args;
        bool curl;     // goes online
        bool archive;  // opens a zip
        bool crypto;   // computes a digest (libcurl's TLS brings it too)
    };
    // In order: each runs on what the ones before it left.
    const command commands[] = {
        {{"--version"}, false, false, false},
        {{"config", "get", "server"}, false, false, false},
        {{"list"}, false, false, false},
        {{"info", "mathkit"}, false, false, false},
        {{"search", "mathkit"}, false, false, false},
        // A catalogue the server has not changed since: asked, nothing unpacked.
        {{"update"}, true, false, true},
        {{"install", "mathkit"}, true, true, true},
        {{"list"}, false, false, false},
        {{"flags"}, false, false, false},
        {{"check"}, false, false, false},
        {{"info"}, false, false, false},
        {{"remove", "mathkit"}, false, false, false},
    };
    for (const auto& c : commands) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        program_result result;
        const loaded_libraries seen = run_watched(c.args, &result);
        EXPECT_EQ(result.exit_code, 0) << shown << result.err;
        EXPECT_EQ(seen.curl, c.curl) << "cvpm " << shown << (c.curl ? "did not load" : "loaded") << " libcurl";
        EXPECT_EQ(seen.archive, c.archive) << "cvpm " << shown << (c.archive ? "did not load" : "loaded") << " libarchive";
        EXPECT_EQ(seen.crypto, c.crypto) << "cvpm " << shown << (c.crypto ? "did not load" : "loaded") << " libcrypto";
    }
}

// What the loader finds under the library's name in place of the real one:
// a file that is no library at all, and a real library without the
// functions cvpm binds (the test's own preload library).
struct impostor {
    const char* what;
    fs::path content;
    const char* reason;  // what the loader's reason must name
};

TEST_F(cli_libraries_test, WithoutLibcurlRequestsFailWithTheLoadersReasonAndOfflineCommandsStillWork) {
    ASSERT_EQ(cvpm({"update"}).exit_code, 0);
    ASSERT_EQ(cvpm({"install", "blaslite"}).exit_code, 0);
    write_file(home.root() / "not-a-library", "this is not a shared library\n");
    const impostor impostors[] = {
        {"not a library", home.root() / "not-a-library", "libcurl.so.4"},
        {"a library without libcurl's functions", CVPM_FAULT_PRELOAD, "curl_"},
    };
    for (const auto& i : impostors) {
        const fs::path folder = impostor_folder("libcurl.so.4", i.content);
        const std::string path = "LD_LIBRARY_PATH=" + folder.string();
        const auto before = disk();
        for (const std::vector<std::string>& args : {std::vector<std::string>{"update"},
                                                    std::vector<std::string>{"install", "mathkit"}}) {
            const auto r = cvpm_with_env({path}, args);
            EXPECT_EQ(r.exit_code, 1) << i.what << ": " << args.front() << "\n" << r.err;
            const std::string line = last_line(r.err);
            EXPECT_TRUE(line.starts_with("cvpm: cannot load libcurl.so.4: ")) << i.what << ": " << line;
            EXPECT_NE(line.find(i.reason), std::string::npos) << i.what << ": " << line;
            // This machine's failure: no advice about the server.
            EXPECT_EQ(line.find("set yours with"), std::string::npos) << line;
            EXPECT_EQ(disk(), before) << i.what << ": " << args.front();
        }
        const auto list = cvpm_with_env({path}, {"list"});
        EXPECT_EQ(list.exit_code, 0) << i.what << "\n" << list.err;
        EXPECT_NE(list.out.find("blaslite"), std::string::npos) << i.what << "\n" << list.out;
    }
}

TEST_F(cli_libraries_test, WithoutLibarchiveAnInstallFailsWithTheLoadersReasonAndInstallsNothing) {
    ASSERT_EQ(cvpm({"update"}).exit_code, 0);
    write_file(home.root() / "not-a-library", "this is not a shared library\n");
    const impostor impostors[] = {
        {"not a library", home.root() / "not-a-library", "libarchive.so.13"},
        {"a library without libarchive's functions", CVPM_FAULT_PRELOAD, "archive_"},
    };
    for (const auto& i : impostors) {
        const fs::path folder = impostor_folder("libarchive.so.13", i.content);
        const auto r = cvpm_with_env({"LD_LIBRARY_PATH=" + folder.string()}, {"install", "mathkit"});
        EXPECT_EQ(r.exit_code, 1) << i.what << "\n" << r.err;
        const std::string line = last_line(r.err);
        EXPECT_NE(line.find("cannot load libarchive.so.13: "), std::string::npos) << i.what << ": " << line;
        EXPECT_NE(line.find(i.reason), std::string::npos) << i.what << ": " << line;
        EXPECT_EQ(installed(), 0u) << i.what << ": installed anyway";
    }
    // With the real library the same install works.
    EXPECT_EQ(cvpm({"install", "mathkit"}).exit_code, 0);
    EXPECT_EQ(installed(), 2u);
}

}  // namespace

// libcrypto is loaded the first time a digest or signature is needed. When it
// cannot be, what needs one fails with the loader's reason (a request fails
// already because libcurl, which needs libcrypto, cannot load), and a key is
// never taken for one whose id does not match; everything else still works.
TEST_F(cli_libraries_test, WithoutLibcryptoWhatNeedsADigestFailsWithTheLoadersReason) {
    ASSERT_EQ(cvpm({"update"}).exit_code, 0);
    ASSERT_EQ(cvpm({"install", "blaslite"}).exit_code, 0);
    const fs::path key = home.root() / "publisher";
    const auto made = run_program({repo_binary().string(), "keygen", key.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    write_file(home.root() / "not-a-library", "this is not a shared library\n");
    const fs::path folder = impostor_folder("libcrypto.so.3", home.root() / "not-a-library");
    const std::string path = "LD_LIBRARY_PATH=" + folder.string();
    const auto before = disk();

    const auto update = cvpm_with_env({path}, {"update"});
    EXPECT_EQ(update.exit_code, 1) << update.err;
    EXPECT_TRUE(last_line(update.err).starts_with("cvpm: cannot load libcurl.so.4: ")) << update.err;
    EXPECT_NE(last_line(update.err).find("libcrypto.so.3"), std::string::npos) << update.err;

    const auto trust = cvpm_with_env({path}, {"trust", "add", key.string() + ".pub"});
    EXPECT_EQ(trust.exit_code, 1) << trust.err;
    EXPECT_NE(trust.err.find("cannot load libcrypto.so.3: "), std::string::npos) << trust.err;
    EXPECT_EQ(trust.err.find("does not belong"), std::string::npos) << trust.err;
    EXPECT_EQ(disk(), before);

    for (const std::vector<std::string>& args : {std::vector<std::string>{"list"}, std::vector<std::string>{"flags"},
                                                std::vector<std::string>{"remove", "blaslite"}}) {
        const auto r = cvpm_with_env({path}, args);
        EXPECT_EQ(r.exit_code, 0) << args.front() << "\n" << r.err;
    }
    EXPECT_EQ(installed(), 0u);
}
