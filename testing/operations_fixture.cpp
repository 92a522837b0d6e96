/*
 * Ties operations tests to a live server: serve builds and serves the repository and points the
 * settings at it, and run records an operation's reports.
 */
#include "testing/operations_fixture.h"

#include "config/config.h"
#include "network/networking.h"
#include "operations/operations.h"

namespace testing_support {

void operations_fixture::serve() {
    ASSERT_TRUE(repo.build());
    // The previous server is stopped before the new one starts.
    server.reset();
    server = std::make_unique<test_server>(repo.repo_dir());
    config::load_config();
    networking::init_network();
    config::set_base_url(server->base_url());
}

recorded_report operations_fixture::run(operations::op_code op, std::optional<std::string> name) {
    recorded_report r;
    r.reason = operations::perform(op, std::ref(r), name).reason;
    return r;
}

}  // namespace testing_support
