/*
 * Test support for the client's GUI. demo_repository copies the demo sources, edits package
 * metadata and builds numbered repositories. client_fixture serves a repository through a test
 * server and points the loaded configuration at it. It runs gui::run_client on its own thread, and
 * listeners record every status line and caption under the fixture's mutexes. The tests wait on
 * gui::loop_entries and on pending toolkit callbacks, and TearDown ends any client still running.
 * The free functions at the end read pixels of the drawn page.
 */
#include "gui/gui_test_fixture.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "gui/buttons.h"
#include "gui/client.h"
#include "gui/gui_status.h"
#include "gui/screens.h"
#include "network/networking.h"
#include "operations/operations.h"

namespace gui_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The work directory is created first so the recursive copy has a destination; edit and build both
// use the sources under work/sources.
demo_repository::demo_repository(fs::path work) : work_(std::move(work)) {
    fs::create_directories(work_);
    fs::copy(CVPM_DEMO_SOURCES, work_ / "sources", fs::copy_options::recursive);
}

void demo_repository::edit(const std::string& package, const nlohmann::json& fields) {
    const fs::path file = work_ / "sources" / package / "package.json";
    // ordered_json keeps the keys in the file's order; each field given overwrites or adds a
    // top-level key, and the file is written back indented by two.
    auto meta = nlohmann::ordered_json::parse(testing_support::read_file(file));
    for (const auto& [key, value] : fields.items()) meta[key] = value;
    testing_support::write_file(file, meta.dump(2));
}

bool demo_repository::build() {
    // builds_ is incremented before use, so the first build goes to repo-1 and each later build
    // gets a fresh directory.
    repo_ = work_ / ("repo-" + std::to_string(++builds_));
    return testing_support::build_repository(work_ / "sources", repo_);
}

void client_fixture::serve() {
    ASSERT_TRUE(demo.build());
    // The old server is destroyed before the new one is constructed, so only one is alive at a
    // time.
    server.reset();
    server = std::make_unique<testing_support::test_server>(demo.repo_dir());
    // The configuration is reloaded before the base URL is pointed at the new server.
    config::load_config();
    networking::init_network();
    config::set_base_url(server->base_url());
}

void client_fixture::install_beforehand(const std::string& name) {
    const auto quiet = [](int, const std::string&) {};
    // The update runs first so the catalogue is known before the install; quiet discards every
    // progress message.
    operations::perform(operations::op_update, quiet);
    operations::perform(operations::op_install, quiet, name);
}

void client_fixture::serve_with_upgrade_pending() {
    const nlohmann::json released = {{"version", "0.9.0"}, {"date", {2024, 3, 2}}};
    // vecmath is first served and installed at 0.8.0, then rebuilt at 0.9.0 into a new repository,
    // so the installed version lags the served one.
    demo.edit("vecmath", {{"version", "0.8.0"}, {"date", {2023, 11, 20}}});
    ASSERT_NO_FATAL_FAILURE(serve());
    install_beforehand("vecmath");
    demo.edit("vecmath", released);
    ASSERT_NO_FATAL_FAILURE(serve());
}

void client_fixture::serve_synthetic(int packages) {
    // Only the index: the client lists the catalogue without fetching any
    // archive, and ten thousand archives would cost more to remove than the
    // whole test takes on a slow disk.
    const fs::path repo = home.root() / ("synthetic-" + std::to_string(packages));
    // For id 100 the entry gets version "1.3.0" (100 % 97 = 3) and date {2024, 5, 17} (1 + 100 %
    // 12 = 5, 1 + 100 % 28 = 17). Months stay within 1 to 12 and days within 1 to 28.
    nlohmann::json index = nlohmann::json::array();
    for (int id = 1; id <= packages; ++id) {
        const std::string name = "synthetic-" + std::to_string(id);
        index.push_back({{"name", name},
                         {"description", "Generated package number " + std::to_string(id) + "."},
                         {"version", "1." + std::to_string(id % 97) + ".0"},
                         {"homepage", "https://example.org/" + name},
                         {"url", "package/archives/" + name + ".zip"},
                         {"_id", id},
                         {"date", {2024, 1 + id % 12, 1 + id % 28}},
                         {"license", 1},
                         {"tags", nlohmann::json::array()},
                         {"platform", {"x86", "x64"}},
                         {"languages", {"Fortran"}},
                         {"dependencies", nlohmann::json::array()},
                         {"conflicts", nlohmann::json::array()}});
    }
    fs::create_directories(repo / "package");
    testing_support::write_file(repo / "package" / "index.json", index.dump());
    // The users file holds an empty object and the restricted file an empty array.
    testing_support::write_file(repo / "users.json", "{}");
    testing_support::write_file(repo / "restricted.json", "[]");
    server.reset();
    server = std::make_unique<testing_support::test_server>(repo);
    config::load_config();
    networking::init_network();
    config::set_base_url(server->base_url());
}

void client_fixture::serve_with_fillers(int fillers) {
    ASSERT_TRUE(demo.build());
    const fs::path index_file = demo.repo_dir() / "public" / "package" / "index.json";
    auto index = nlohmann::json::parse(testing_support::read_file(index_file));
    for (int k = 1; k <= fillers; ++k) {
        char name[32];
        // Zero-padded to three digits, so names run aaa-filler-001, aaa-filler-002 and so on, and
        // their ids start at 1001.
        std::snprintf(name, sizeof name, "aaa-filler-%03d", k);
        index.push_back({{"name", name},
                         {"description", "A record without an archive."},
                         {"version", "1.0.0"},
                         {"homepage", "https://example.org/filler"},
                         {"url", std::string("package/archives/") + name + ".zip"},
                         {"_id", 1000 + k},
                         {"date", {2024, 1, 1}},
                         {"license", 1}});
    }
    testing_support::write_file(index_file, index.dump());
    // The compressed index beside the rewritten one is deleted, so only the edited uncompressed
    // file remains.
    fs::remove(index_file.string() + ".gz");
    server.reset();
    server = std::make_unique<testing_support::test_server>(demo.repo_dir());
    config::load_config();
    networking::init_network();
    config::set_base_url(server->base_url());
}

void client_fixture::use_opener(const std::string& script_body) {
    const fs::path bin = home.root() / "opener-bin";
    fs::create_directories(bin);
    // The script gets only a shebang and the given body; owner_all makes it executable.
    testing_support::write_file(bin / "xdg-open", "#!/bin/sh\n" + script_body + "\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    opener_path_.reset();
    // The opener's directory goes first in PATH, so an xdg-open lookup finds it before any other.
    // /usr/bin:/bin is used when PATH is unset.
    opener_path_ = std::make_unique<testing_support::scoped_env>(
        "PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
}

std::vector<std::string> client_fixture::captions() {
    // Returns a copy under the lock, because the client thread may append while a test reads.
    std::lock_guard lock(caption_mutex_);
    return captions_;
}

fs::path client_fixture::flags_file() const { return config::get_package_flags_data_file(); }

void client_fixture::start_client() {
    // The count is taken before the launch, so wait_idle needs a new entry into the main loop
    // rather than an old one.
    const long before = gui::loop_entries();
    launch_client();
    ASSERT_TRUE(wait_idle(before)) << "the client never reached its main loop";
    ASSERT_EQ(gui::current_screen(), gui::home_screen);
}

void client_fixture::launch_client() {
    {
        // The records are cleared before the listeners are installed. Each status is stored with
        // the screen current when it arrives.
        std::lock_guard lock(status_mutex_);
        statuses_.clear();
    }
    gui_status::set_status_listener([this](const std::string& text) {
        std::lock_guard lock(status_mutex_);
        statuses_.push_back({text, gui::current_screen()});
    });
    {
        std::lock_guard lock(caption_mutex_);
        captions_.clear();
    }
    screens::set_caption_listener([this](const std::string& caption) {
        std::lock_guard lock(caption_mutex_);
        captions_.push_back(caption);
    });
    // finished_ is reset before the thread starts. The thread stores exit_code_ before setting
    // finished_, so a reader that sees finished_ true finds the code already set.
    finished_ = false;
    client_ = std::thread([this] {
        exit_code_ = gui::run_client();
        finished_ = true;
    });
}

void client_fixture::exit_client() {
    // The click must report 1. The loop then polls every 5 ms for up to 30 s before joining the
    // thread.
    ASSERT_EQ(plotwell::click_button(buttons::exit_button), 1);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!finished_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(finished_) << "Exit did not end the client";
    client_.join();
    EXPECT_EQ(exit_code_, 0);
    // Outstanding callbacks get up to 5000 ms before the graphics are closed.
    EXPECT_TRUE(plotwell::wait_for_callbacks(5000));
    plotwell::closegraph();
}

void client_fixture::TearDown() {
    if (client_.joinable()) {
        // Ends the client the way its Exit button does, wherever it is; boxes
        // left open by a failed test are closed first.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!finished_ && std::chrono::steady_clock::now() < deadline) {
            // A message box would hold the client, so each 20 ms pass closes one, asks for exit
            // and stops the idle wait, for up to 60 s.
            plotwell::close_message_box();
            buttons::last_button_event = buttons::exit_program;
            plotwell::stopidle();
            std::this_thread::sleep_for(20ms);
        }
        if (finished_) {
            client_.join();
        } else {
            ADD_FAILURE() << "the client did not end";
            // The thread is detached because destroying a still-joinable std::thread calls
            // std::terminate.
            client_.detach();
        }
    }
    // Empty listeners stop the client from calling into this fixture after the test.
    gui_status::set_status_listener({});
    screens::set_caption_listener({});
    EXPECT_TRUE(plotwell::wait_for_callbacks(5000));
    plotwell::closegraph();
    opener_path_.reset();
}

bool client_fixture::wait_idle(long after, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Returns false at once if the client has ended or the deadline has passed. Callbacks then get
    // the same timeout again, so the whole wait can take up to twice timeout_ms.
    while (gui::loop_entries() <= after) {
        if (finished_ || std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return plotwell::wait_for_callbacks(timeout_ms);
}

void client_fixture::click_and_wait(int button) {
    const long before = gui::loop_entries();
    // The message names the button id when the click does not report 1.
    ASSERT_EQ(plotwell::click_button(button), 1) << "button " << button << " is not clickable";
    ASSERT_TRUE(wait_idle(before)) << "the client did not come back to its main loop";
}

void client_fixture::select_row(int row) {
    ASSERT_EQ(plotwell::select_list_row(buttons::list_box, row), 1) << "row " << row;
    ASSERT_TRUE(plotwell::wait_for_callbacks(5000));
}

std::vector<std::string> client_fixture::rows() {
    const auto info = plotwell::get_control_info(buttons::list_box);
    // Returns an empty list when the list box is not a live control.
    return info ? info->rows : std::vector<std::string>{};
}

int client_fixture::row_of(const std::string& name) {
    const auto all = rows();
    for (std::size_t k = 0; k < all.size(); ++k) {
        std::string row = all[k];
        // Each row is cut down in place to its package name before comparing; the first row that
        // matches wins, and -1 means none matched.
        buttons::package_name_from_infoline(row);
        if (row == name) return static_cast<int>(k);
    }
    return -1;
}

plotwell::control_info client_fixture::control(int id) {
    const auto info = plotwell::get_control_info(id);
    EXPECT_TRUE(info) << "no control " << id;
    // A missing control records a non-fatal failure and yields a default-constructed control_info.
    return info.value_or(plotwell::control_info{});
}

std::vector<int> client_fixture::controls_of_kind(plotwell::control_kind kind) {
    std::vector<int> found;
    // Ids are reused, so the client's few controls keep them small.
    for (int id = 0; id < 256; ++id)
        if (const auto info = plotwell::get_control_info(id); info && info->kind == kind) found.push_back(id);
    return found;
}

std::vector<status_line> client_fixture::statuses() {
    std::lock_guard lock(status_mutex_);
    return statuses_;
}

int client_fixture::status_index(const std::string& text) {
    const auto all = statuses();
    // Exact text match; the first index wins, and -1 means none.
    for (std::size_t k = 0; k < all.size(); ++k)
        if (all[k].text == text) return static_cast<int>(k);
    return -1;
}

bool client_fixture::wait_for_status(const std::string& text, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Polls every 5 ms and returns false once the deadline has passed without the status.
    while (status_index(text) < 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

void client_fixture::save_screen(const std::string& name) {
    const fs::path dir = CVPM_GUI_ARTIFACTS;
    fs::create_directories(dir);
    // Screenshots go under CVPM_GUI_ARTIFACTS, which is created first if missing.
    EXPECT_TRUE(plotwell::save_screenshot((dir / name).string())) << name;
}

int count_colour(int colour, int left, int top, int right, int bottom) {
    int n = 0;
    // The ranges are half-open: (0, 0, 10, 5) checks 50 pixels and never column 10 or row 5.
    for (int y = top; y < bottom; ++y)
        for (int x = left; x < right; ++x)
            if (plotwell::page_pixel(x, y) == colour) ++n;
    return n;
}

bool has_dark_pixel(int left, int top, int right, int bottom) {
    for (int y = top; y < bottom; ++y)
        for (int x = left; x < right; ++x) {
            const int c = plotwell::page_pixel(x, y);
            // Negative values are skipped.
            if (c < 0) continue;
            const int sum = (c & 0xFF) + ((c >> 8) & 0xFF) + ((c >> 16) & 0xFF);
            // Dark means the three 8-bit channels sum below 384: 0x7F7F7F sums to 381 and counts,
            // while 0x808080 sums to 384 and does not.
            if (sum < 3 * 128) return true;
        }
    return false;
}

}  // namespace gui_testing
