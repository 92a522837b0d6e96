// Sites without the server: a folder as the server, mirrors that stand in
// for it, and offline bundles, driven through the cvpm binary.
#include <filesystem>
#include <iostream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/cli_test_fixture.h"

namespace cli_testing {
namespace {

namespace fs = std::filesystem;

class sites_test : public cli_test {
protected:
    std::string folder_url(const fs::path& p) const { return "file://" + p.string() + "/"; }
    std::string closed_port() const { return "http://127.0.0.1:9/"; }
    // Rewrites one record's "url" in a folder repository's index.
    static void set_index_url(const fs::path& folder, const std::string& name, const std::string& url) {
        const fs::path index = folder / "package" / "index.json";
        auto doc = nlohmann::json::parse(read_file(index));
        for (auto& r : doc)
            if (r["name"] == name) r["url"] = url;
        write_file(index, doc.dump());
    }
};

TEST_F(sites_test, AFolderIsAServerWithEveryCheckOfAnInstall) {
    const fs::path pub = repo.published_dir();
    ASSERT_EQ(cvpm({"config", "set", "server", folder_url(pub)}).exit_code, 0);
    server.reset();  // no server, no network
    ASSERT_EQ(cvpm({"update"}).exit_code, 0);

    // An archive swapped in the folder, and one that links out of it (to a
    // copy of the right bytes, which the digest alone would let through).
    const fs::path blas = repo.archive_path(2);
    const std::string good = read_file(blas);
    const fs::path outside = home.root() / "elsewhere.zip";
    write_file(outside, good);
    const struct {
        const char* what;
        std::function<void()> spoil;
        const char* reason;
    } cases[] = {
        {"swapped archive", [&] { write_file(blas, read_file(repo.archive_path(3))); }, "does not match its catalogue record's sha256"},
        {"link out of the folder", [&] { fs::remove(blas); fs::create_symlink(outside, blas); }, "leads outside the repository folder"},
        {"missing archive", [&] { fs::remove(blas); }, "no such file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.spoil();
        const auto r = cvpm({"install", "mathkit"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(last_line(r.err).find(c.reason), std::string::npos) << r.err;
        // The closure as one unit: nothing of it, mathkit's good archive included.
        EXPECT_FALSE(fs::exists(home.package_dir() / "mathkit"));
        EXPECT_FALSE(fs::exists(home.package_dir() / "data" / "installed.csv") &&
                     !read_file(home.package_dir() / "data" / "installed.csv").empty());
        fs::remove(blas);
        write_file(blas, good);
    }
    const auto r = cvpm({"install", "mathkit"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(home.package_dir() / "blaslite" / "lib" / "libblas.a"), "b");
}

TEST_F(sites_test, MirrorsStandInForAServerThatIsDown) {
    // config get/set mirrors, in order, stored as given with a final "/".
    ASSERT_EQ(cvpm({"config", "set", "mirrors", closed_port(), server->base_url()}).exit_code, 0);
    EXPECT_EQ(cvpm({"config", "get", "mirrors"}).out, closed_port() + "\n" + server->base_url() + "\n");
    EXPECT_EQ(cvpm({"config", "set", "mirrors", "ftp://x/"}).exit_code, 2);
    ASSERT_EQ(cvpm({"config", "set", "server", closed_port()}).exit_code, 0);

    const auto update = cvpm({"update"});
    EXPECT_EQ(update.exit_code, 0) << update.err;
    EXPECT_NE(update.err.find("cvpm: the server could not answer (could not connect to 127.0.0.1:9: connection refused); "
                              "package/index.json came from the mirror " + server->base_url()),
              std::string::npos)
        << update.err;
    const auto install = cvpm({"install", "mathkit"});
    EXPECT_EQ(install.exit_code, 0) << install.err;
    EXPECT_NE(install.err.find("came from the mirror"), std::string::npos) << install.err;

    // A mirror that serves other bytes for an archive is refused by the digest.
    ASSERT_EQ(cvpm({"remove", "mathkit", "--with-dependents"}).exit_code, 0);
    ASSERT_EQ(cvpm({"remove", "blaslite"}).exit_code, 0);
    write_file(repo.archive_path(2), read_file(repo.archive_path(3)));
    const auto swapped = cvpm({"install", "mathkit"});
    EXPECT_EQ(swapped.exit_code, 1);
    EXPECT_NE(last_line(swapped.err).find("does not match its catalogue record's sha256"), std::string::npos)
        << swapped.err;

    // Clearing the list: transfers go to the server alone again.
    ASSERT_EQ(cvpm({"config", "set", "mirrors", ""}).exit_code, 0);
    EXPECT_EQ(cvpm({"config", "get", "mirrors"}).exit_code, 1);
    EXPECT_EQ(cvpm({"update"}).exit_code, 1);
}

TEST_F(sites_test, ABundleInstallsWithNoServerRunning) {
    const fs::path bundle = home.root() / "bundle";
    const auto made = cvpm({"download", "mathkit", "--to", bundle.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // The whole index byte for byte, and the closure's archives only.
    EXPECT_EQ(read_file(bundle / "package" / "index.json"), read_file(repo.published_dir() / "package" / "index.json"));
    for (int id : {1, 2})
        EXPECT_EQ(read_file(bundle / fs::relative(repo.archive_path(id), repo.published_dir())),
                  read_file(repo.archive_path(id)));
    EXPECT_FALSE(fs::exists(bundle / fs::relative(repo.archive_path(3), repo.published_dir())));
    server.reset();

    // A fresh machine: no settings, no server, nothing but the bundle.
    testing_support::temp_home offline;
    const auto installed = cvpm({"install", "--from", bundle.string(), "mathkit"});
    EXPECT_EQ(installed.exit_code, 0) << installed.err;
    EXPECT_EQ(read_file(offline.package_dir() / "mathkit" / "lib" / "libmathkit.a"), "lib");
    // The settings still name the server they named.
    EXPECT_EQ(read_file(offline.settings_file()).find("file://"), std::string::npos);

    // A machine without any network at all: a namespace of its own, with
    // only a loopback device (which is not even up).
    if (run_program({"unshare", "--net", "true"}).exit_code == 0) {
        testing_support::temp_home isolated;
        const auto r = run_program({"unshare", "--net", CVPM_CLI_BINARY, "install", "--from", bundle.string(), "mathkit"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(fs::exists(isolated.package_dir() / "mathkit" / "lib" / "libmathkit.a"));
    } else {
        std::cout << "skipped (unshare --net needs root): the install in a namespace without network\n";
    }

    // A package of the index whose archive the bundle does not hold (on
    // another machine: rival conflicts with what this one installed).
    testing_support::temp_home other;
    const auto absent = cvpm({"install", "--from", bundle.string(), "rival"});
    EXPECT_EQ(absent.exit_code, 1);
    EXPECT_NE(last_line(absent.err).find("rival-1.0.zip: no such file"), std::string::npos) << absent.err;

    // A bundle whose index leads out of it, to a file of the right bytes.
    const fs::path rival = home.root() / "rival.zip";
    fs::copy_file(repo.archive_path(3), rival);
    set_index_url(bundle, "rival", "../rival.zip");
    const auto escaped = cvpm({"install", "--from", bundle.string(), "rival"});
    EXPECT_EQ(escaped.exit_code, 1);
    EXPECT_NE(last_line(escaped.err).find("leads outside the repository folder"), std::string::npos) << escaped.err;
    EXPECT_FALSE(fs::exists(other.package_dir() / "rival"));
}

TEST_F(sites_test, ABundleIsNeverWrittenOutsideItsFolder) {
    // A server whose index names an archive path that climbs out of the bundle.
    const fs::path pub = repo.published_dir();
    set_index_url(pub, "blaslite", "../../../escape.zip");
    const fs::path bundle = home.root() / "a" / "b" / "bundle";
    const auto r = cvpm({"download", "mathkit", "--to", bundle.string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(last_line(r.err).find("steps through '..'"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(home.root() / "escape.zip"));
    EXPECT_FALSE(fs::exists(bundle / "package" / "index.json"));
}

}  // namespace
}  // namespace cli_testing
