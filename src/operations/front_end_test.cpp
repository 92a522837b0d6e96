// What both front ends ask of the operations beyond running them: what
// "install" means for a package, why a name or a request failed, and what the
// information view shows about relations.
#include <filesystem>

#include <gtest/gtest.h>

#include "config/config.h"
#include "operations/operations.h"
#include "operations/removal.h"
#include "packages/local_database.h"
#include "testing/operations_fixture.h"

namespace fs = std::filesystem;
using namespace testing_support;
using operations::install_action;
using strings = std::vector<std::string>;

namespace {

// Adds a six-package catalogue to the fixture's repository, plus a helper that runs one operation
// and checks that it ended in failure.
class front_end_test : public operations_fixture {
protected:
    // app needs lib, lib needs base; other conflicts with base and with an id
    // the catalogue does not have.
    void add_packages() {
        // app's three files have two top-level entries, README.app and the app folder, which the
        // details test expects in byte order, with the folder marked by a trailing slash.
        repo.add({.id = 1, .name = "app", .depends = std::vector<int>{2},
                  .files = {{"app/bin/app", "a"}, {"app/share/doc.txt", "d"}, {"README.app", "r"}}});
        repo.add({.id = 2, .name = "lib", .depends = std::vector<int>{3}, .files = {{"lib/liblib.a", "l"}}});
        repo.add({.id = 3, .name = "base", .depends = std::vector<int>{}, .files = {{"base/x", "b"}}});
        // The id 99 is not in the catalogue, so the details view can only show it as #99.
        repo.add({.id = 4, .name = "other", .conflicts = std::vector<int>{3, 99}, .files = {{"other/x", "o"}}});
        // A file address, so the homepage operation must refuse it as neither http nor https.
        repo.add({.id = 5, .name = "nohome", .homepage = "file:///etc/passwd", .files = {{"nohome/x", "n"}}});
        // No homepage at all, so the homepage operation reports that the package names no web
        // page.
        repo.add({.id = 6, .name = "nopage", .files = {{"nopage/x", "n"}}});
    }

    // Runs the operation, requires its last reported line to end in "' Failed", and returns the
    // reason the operation recorded.
    std::string reason_of(operations::op_code op, std::optional<std::string> name = std::nullopt) {
        const auto r = run(op, std::move(name));
        EXPECT_TRUE(r.lines.back().second.ends_with("' Failed")) << r.lines.back().second;
        return r.reason;
    }
};

}  // namespace

// decide_install answers install, reinstall, upgrade or nothing_to_do from the catalogue and the
// installed registry.
TEST_F(front_end_test, InstallMeansNothingToDoOnlyWhenTheWholeClosureIsInstalledAndCurrent) {
    add_packages();
    serve();
    run(operations::op_update);
    EXPECT_EQ(operations::decide_install("app"), install_action::install);
    // An unknown name still maps to install, so that the install operation itself reports the name
    // as unknown.
    EXPECT_EQ(operations::decide_install("unknown"), install_action::install);
    ASSERT_EQ(run(operations::op_install, "app").lines.back().second, "Operation 'INSTALL' Successful!");

    // Each case is a name, whether a reinstall is forced, and the expected answer, all after app
    // and its closure are installed.
    struct {
        const char* name;
        bool force;
        install_action expected;
    } current[] = {
        {"app", false, install_action::nothing_to_do},
        {"APP", false, install_action::nothing_to_do},
        {"app", true, install_action::reinstall},
        {"base", false, install_action::nothing_to_do},  // an empty dependency list
        {"other", false, install_action::install},
    };
    // APP matches app regardless of case; force turns nothing_to_do into reinstall; other is not
    // installed, so it stays install.
    for (const auto& c : current) EXPECT_EQ(operations::decide_install(c.name, c.force), c.expected) << c.name;

    // A package of the closure gone (removed though app needs it): installing
    // app again brings it back.
    ASSERT_EQ(operations::perform_removal({"base"}, operations::dependents_rule::leave_them, {}).result, 1);
    EXPECT_EQ(operations::decide_install("app"), install_action::reinstall);
    // lib counts as incomplete too, because base is in lib's closure.
    EXPECT_EQ(operations::decide_install("lib"), install_action::reinstall);
    EXPECT_EQ(run(operations::op_install, "app").lines.back().second, "Operation 'INSTALL' Successful!");
    EXPECT_EQ(operations::decide_install("app"), install_action::nothing_to_do);

    // A later release is an upgrade, forced or not.
    repo.add({.id = 1, .name = "app", .version = "2.0", .date = {2025, 1, 1}, .depends = std::vector<int>{2},
              .files = {{"app/bin/app", "a2"}}});
    // The rebuilt repository serves app 2.0, and the update below loads it into the local
    // catalogue.
    ASSERT_TRUE(repo.build());
    run(operations::op_update);
    EXPECT_EQ(operations::decide_install("app"), install_action::upgrade);
    // An available update is checked before the force flag, so force cannot turn an upgrade into a
    // reinstall.
    EXPECT_EQ(operations::decide_install("app", true), install_action::upgrade);
}

// Each failure is checked for the reason text a user sees.
TEST_F(front_end_test, EveryFailureLeavesAReasonInTheUsersTerms) {
    add_packages();
    serve();
    // Before the first update there is no local catalogue, so any name lookup fails with this
    // reason.
    EXPECT_EQ(reason_of(operations::op_install, "app"), "no catalogue yet: run 'cvpm update'");
    EXPECT_EQ(reason_of(operations::op_info, "app"), "no catalogue yet: run 'cvpm update'");
    run(operations::op_update);

    struct {
        operations::op_code op;
        const char* name;
        std::string reason;
    } cases[] = {
        {operations::op_install, "ap", "no package named 'ap'; did you mean 'app'?"},
        {operations::op_install, "nohme", "no package named 'nohme'; did you mean 'nohome'?"},
        {operations::op_remove, "lbi", "no package named 'lbi'; did you mean 'lib'?"},
        {operations::op_upgrade, "bsae", "no package named 'bsae'; did you mean 'base'?"},
        {operations::op_info, "othre", "no package named 'othre'; did you mean 'other'?"},
        {operations::op_homepage, "zzzzzzzz", "no package named 'zzzzzzzz' in the catalogue"},
        {operations::op_remove, "lib", "lib is not installed"},
        {operations::op_homepage, "nohome",
         "could not open nohome's web page file:///etc/passwd: only http and https addresses are opened"},
        {operations::op_homepage, "nopage", "nopage names no web page"},
    };
    // A near-miss name gets the closest catalogue name as a suggestion; zzzzzzzz is close to none,
    // so no name is offered.
    for (const auto& c : cases) EXPECT_EQ(reason_of(c.op, c.name), c.reason) << c.name;

    // The login test: no account, a refused one, no server.
    EXPECT_EQ(reason_of(operations::op_test_login), "no account is stored");
    // Stores an account that the test server refuses.
    config::hold_auth("dev@example.com", "wrong");
    EXPECT_EQ(reason_of(operations::op_test_login), "the server did not accept the account dev@example.com");
    // The port is read before the server is destroyed, because the reason text must name the
    // address that now refuses connections.
    const std::string port = std::to_string(server->port());
    server.reset();
    EXPECT_EQ(reason_of(operations::op_test_login), "could not connect to 127.0.0.1:" + port + ": connection refused");
    EXPECT_EQ(reason_of(operations::op_update), "could not connect to 127.0.0.1:" + port + ": connection refused");
}

// details_of lists dependencies, conflicts, top-level installed entries and the installed packages
// that need it.
TEST_F(front_end_test, DetailsNameTheRelationsTheFilesAndWhoNeedsThePackage) {
    add_packages();
    serve();
    run(operations::op_update);
    ASSERT_EQ(run(operations::op_install, "app").lines.back().second, "Operation 'INSTALL' Successful!");

    const auto app = operations::details_of(local_database::load_one_package(1));
    EXPECT_EQ(app.dependencies, strings{"lib"});
    EXPECT_EQ(app.top_folders, (strings{"README.app", "app/"}));
    EXPECT_EQ(app.needed_by, strings{});

    // base is needed by app through lib, and by lib directly.
    const auto base = operations::details_of(local_database::load_one_package(3));
    // needed_by counts indirect dependents as well as direct ones and lists them sorted by name.
    EXPECT_EQ(base.needed_by, (strings{"app", "lib"}));
    EXPECT_EQ(base.top_folders, strings{"base/"});

    const auto other = operations::details_of(local_database::load_one_package(4));
    // Conflicts keep their listed order, and an id missing from the catalogue is shown as #
    // followed by the number.
    EXPECT_EQ(other.conflicts, (strings{"base", "#99"}));
    // top_folders come only from installed files, so this uninstalled package has none.
    EXPECT_EQ(other.top_folders, strings{});  // not installed
}
