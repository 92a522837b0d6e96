#pragma once
// Test support for the graphical client: the demo repository (optionally
// edited) served by a real cvpm-server, a temporary home, and the client run
// in this process on a thread of its own, driven through the toolkit's
// controls as a user would drive it.
//
//   TEST_F(client_fixture, ...) {
//       serve();
//       start_client();                       // returns once the home screen waits
//       select_row(row_of("csvio"));
//       click_and_wait(buttons::install_button);
//   }
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/temp_env.h"
#include "testing/test_server.h"
#include "toolkit/plotwell.h"

namespace gui_testing {

inline constexpr const char* check_mark = "\xE2\x9C\x93";
inline constexpr const char* up_arrow = "\xE2\x86\x91";

// The demo packages' sources, copied so that a test may edit them, built by
// cvpm-repo into a fresh folder on each build().
class demo_repository {
public:
    explicit demo_repository(std::filesystem::path work);
    // Merges fields into one package's package.json.
    void edit(const std::string& package, const nlohmann::json& fields);
    bool build();
    std::filesystem::path repo_dir() const { return repo_; }

private:
    std::filesystem::path work_;
    std::filesystem::path repo_;
    int builds_ = 0;
};

struct status_line {
    std::string text;
    int screen = 0;  // the screen shown when the text arrived
};

class client_fixture : public ::testing::Test {
protected:
    testing_support::temp_home home;
    demo_repository demo{home.root() / "demo"};
    std::unique_ptr<testing_support::test_server> server;

    void TearDown() override;

    // Builds the demo repository, (re)starts the server and points the
    // settings at it.
    void serve();
    // Installs a package (and what it needs) through the core, as an earlier
    // session would have.
    void install_beforehand(const std::string& name);
    // An earlier session installed vecmath 0.8.0 and fortbase; the server now
    // offers vecmath 0.9.0.
    void serve_with_upgrade_pending();
    // Serves a generated catalogue of this many packages in place of the demo.
    void serve_synthetic(int packages);
    // Serves the demo with this many more records in its index, without
    // archives, named "aaa-filler-N" so that they come before the demo's
    // packages in the list.
    void serve_with_fillers(int fillers);
    // Puts a stand-in for the desktop's opener (xdg-open) first on PATH for
    // the fixture's life: a shell script with this body.
    void use_opener(const std::string& script_body);
    std::filesystem::path flags_file() const;

    // Runs the client on its own thread; returns once its main loop first
    // waits for a button.
    void start_client();
    // The same without waiting: returns as soon as the client's thread runs.
    void launch_client();
    // Presses Exit on the home screen, expects the client to return 0, and
    // closes the window, so that the client can start again.
    void exit_client();

    // True once the main loop has gone to sleep more than `after` times.
    bool wait_idle(long after, int timeout_ms = 60000);
    // Clicks and waits until the main loop sleeps again.
    void click_and_wait(int button);
    // Selects a home-list row and waits for the selection handler.
    void select_row(int row);

    std::vector<std::string> rows();
    // Index of the home-list row of a package, -1 when none.
    int row_of(const std::string& name);
    plotwell::control_info control(int id);
    // Every control of the given kind that exists.
    std::vector<int> controls_of_kind(plotwell::control_kind kind);

    std::vector<status_line> statuses();
    // Index of the first status line with this text, -1 when none.
    int status_index(const std::string& text);
    bool wait_for_status(const std::string& text, int timeout_ms);

    // Writes a PNG of the window into the build's screenshot folder.
    void save_screen(const std::string& name);

    // Progress captions as the working screen drew them, in order.
    std::vector<std::string> captions();

private:
    std::unique_ptr<testing_support::scoped_env> opener_path_;
    std::mutex caption_mutex_;
    std::vector<std::string> captions_;
    std::thread client_;
    std::atomic<bool> finished_{false};
    std::atomic<int> exit_code_{-1};
    std::mutex status_mutex_;
    std::vector<status_line> statuses_;
};

// Counts the pixels of exactly this colour in a rectangle of the page.
int count_colour(int colour, int left, int top, int right, int bottom);
// True when a pixel of the rectangle is darker than mid grey.
bool has_dark_pixel(int left, int top, int right, int bottom);

}  // namespace gui_testing
