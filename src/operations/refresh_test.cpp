// The catalogue refresh asks the server for the index only when it changed:
// the saved catalogue's validator goes with the request, a 304 keeps every
// file, and only a validator that belongs to the saved catalogue and its
// server is ever sent.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "config/config.h"
#include "network/networking.h"
#include "operations/operations.h"
#include "packages/local_database.h"
#include "testing/operations_fixture.h"

namespace fs = std::filesystem;
using namespace testing_support;
using kinds = std::vector<std::pair<int, std::string>>;

namespace {

// Every file of a folder tree with its content, inode and modification time:
// equal fingerprints mean nothing was written, replaced or touched. The lock
// file's time is left out: every holder marks it and empties it again.
std::map<std::string, std::string> fingerprint(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        std::string facts = std::to_string(st.st_ino);
        if (e.path().filename() != "database.lock")
            facts += " " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        if (e.is_regular_file()) facts += " " + read_file(e.path());
        out[fs::relative(e.path(), dir).string()] = facts;
    }
    return out;
}

const kinds succeeded = {{3, "Operation 'UPDATE' Successful!"}};

class refresh_test : public operations_fixture {
protected:
    fs::path log_file = home.root() / "access.log";
    static fs::path data() { return config::get_package_data_directory(); }

    void SetUp() override {
        repo.add({.id = 1, .name = "alpha", .description = "Grüße, \"quoted\"", .files = {{"alpha/a", "a"}}});
        repo.add({.id = 2, .name = "beta", .files = {{"beta/b", "b"}}});
        ASSERT_TRUE(repo.build());
    }

    void start(std::unique_ptr<test_server>& s, const fs::path& log) {
        s = std::make_unique<test_server>(server_options{.root = repo.repo_dir(), .access_log = log});
        config::load_config();
        config::set_base_url(s->base_url());
    }

    // The statuses the server gave to index requests, in order.
    static std::vector<std::string> index_statuses(const fs::path& log) {
        std::vector<std::string> out;
        if (!fs::exists(log)) return out;
        std::istringstream in(read_file(log));
        for (std::string line; std::getline(in, line);)
            if (line.find("/package/index.json") != std::string::npos) out.push_back(line.substr(line.rfind(' ') + 1));
        return out;
    }
};

}  // namespace

TEST_F(refresh_test, AnUnchangedIndexChangesNoFile) {
    start(server, log_file);
    ASSERT_EQ(run(operations::op_update).lines, succeeded);
    const auto before = fingerprint(data());
    ASSERT_TRUE(before.count("available.csv"));

    EXPECT_EQ(run(operations::op_update).lines, succeeded);
    EXPECT_EQ(run(operations::op_update).lines, succeeded);
    EXPECT_EQ(index_statuses(log_file), (std::vector<std::string>{"200", "304", "304"}));
    EXPECT_EQ(fingerprint(data()), before);
    EXPECT_EQ(local_database::get_package_id("beta"), 2);

    // A new index is fetched and saved whole.
    repo.add({.id = 3, .name = "gamma", .files = {{"gamma/g", "g"}}});
    ASSERT_TRUE(repo.build());
    EXPECT_EQ(run(operations::op_update).lines, succeeded);
    EXPECT_EQ(index_statuses(log_file).back(), "200");
    EXPECT_EQ(local_database::get_package_id("gamma"), 3);
    EXPECT_EQ(run(operations::op_update).lines, succeeded);
    EXPECT_EQ(index_statuses(log_file).back(), "304");
}

TEST_F(refresh_test, AValidatorIsSentOnlyForTheSavedCatalogueAndItsServer) {
    // Two servers of the very same files answer the same validators: only the
    // one the catalogue came from may be asked "did it change?".
    std::unique_ptr<test_server> other;
    const fs::path other_log = home.root() / "other.log";
    start(server, log_file);
    ASSERT_EQ(run(operations::op_update).lines, succeeded);
    start(other, other_log);
    EXPECT_EQ(run(operations::op_update).lines, succeeded);
    EXPECT_EQ(index_statuses(other_log), (std::vector<std::string>{"200"}));
    EXPECT_EQ(run(operations::op_update).lines, succeeded);
    EXPECT_EQ(index_statuses(other_log), (std::vector<std::string>{"200", "304"}));

    // Back to the first: the catalogue is now the other server's.
    config::set_base_url(server->base_url());
    EXPECT_EQ(run(operations::op_update).lines, succeeded);
    EXPECT_EQ(index_statuses(log_file), (std::vector<std::string>{"200", "200"}));

    // A catalogue changed since it was saved is not the one the validator names.
    const auto index = read_file(data() / "available.csv");
    write_file(data() / "available.csv", index.substr(0, index.find('\n') + 1));
    EXPECT_EQ(local_database::get_available_count(), 1);
    EXPECT_EQ(run(operations::op_update).lines, succeeded);
    EXPECT_EQ(index_statuses(log_file).back(), "200");
    EXPECT_EQ(local_database::get_available_count(), 2);

    // Even when its size stays the same (a refresh without the change time
    // checked would take it for the catalogue it had a digest of).
    ASSERT_EQ(run(operations::op_update).lines, succeeded);
    EXPECT_EQ(index_statuses(log_file).back(), "304");
    auto same_size = read_file(data() / "available.csv");
    const auto comma = same_size.rfind(',');
    ASSERT_NE(comma, std::string::npos);
    same_size[comma + 2] = same_size[comma + 2] == '9' ? '8' : '9';
    write_file(data() / "available.csv", same_size);
    EXPECT_EQ(run(operations::op_update).lines, succeeded);
    EXPECT_EQ(index_statuses(log_file).back(), "200");
    EXPECT_NE(read_file(data() / "available.csv"), same_size);

    // So is a catalogue that is gone.
    fs::remove(data() / "available.csv");
    EXPECT_EQ(run(operations::op_update).lines, succeeded);
    EXPECT_EQ(index_statuses(log_file).back(), "200");
    EXPECT_EQ(local_database::get_available_count(), 2);
}

TEST_F(refresh_test, AFailedRefreshKeepsTheCatalogueAndItsValidator) {
    start(server, log_file);
    ASSERT_EQ(run(operations::op_update).lines, succeeded);
    // A refresh that gets no catalogue keeps the saved one and its validator.
    write_file(repo.published_dir() / "package" / "index.json", "<html>sign in</html>");
    EXPECT_EQ(run(operations::op_update).lines, (kinds{{3, "Operation 'UPDATE' Failed"}}));
    EXPECT_EQ(local_database::get_available_count(), 2);
    ASSERT_TRUE(repo.build());
    EXPECT_EQ(run(operations::op_update).lines, succeeded);
    EXPECT_EQ(index_statuses(log_file), (std::vector<std::string>{"200", "200", "200"}));
    EXPECT_EQ(run(operations::op_update).lines, succeeded);
    EXPECT_EQ(index_statuses(log_file).back(), "304");
}
