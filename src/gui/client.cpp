// Start-up and the main loop. The loop sleeps until a button callback stores
// an action code and wakes it, then acts on the main thread: usually one
// operation framed by the working screen and transitions. Operations block
// this thread; the window stays responsive on the toolkit's window thread.
#include "gui/client.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include "config/config.h"
#include "flags/compiler_flags.h"
#include "gui/button_metrics.h"
#include "gui/buttons.h"
#include "gui/client_state.h"
#include "gui/drawing_lock.h"
#include "gui/gui_status.h"
#include "gui/resource_files.h"
#include "gui/screens.h"
#include "network/networking.h"
#include "network/server_requests.h"
#include "network/transfer_limits.h"
#include "operations/operations.h"
#include "packages/local_database.h"
#include "text/string_helpers.h"
#include "toolkit/plotwell.h"

namespace gui {
namespace detail {

client_state& state() {
    static client_state s;
    return s;
}

}  // namespace detail

namespace {

using detail::state;
using string_helpers::trim_right;

constexpr int white = 0xFFFFFF;

void set_screen(screen_state screen) { state().screen = screen; }

// The state is "changing" during every teardown and transition, so a resize
// then draws no screen. Taking the drawing lock once waits for a resize
// redraw that is already running: after that none touches the old controls.
void begin_change() {
    set_screen(changing_screen);
    scoped_painter wait_for_redraw;
}

void change_screen() {
    begin_change();
    screens::transition();
}

void remove_info_scrollbar() {
    const int bar = buttons::info_scrollbar.exchange(-1);
    if (bar >= 0) plotwell::removescrollbar(bar);
}

// Actions 4 and 5: install, upgrade or remove the selected package, then back
// to the home screen. Without a package nothing happens at all.
void change_package(bool remove) {
    const int from = state().screen;
    if (from == home_screen) state().selected_name = buttons::get_selected_package_name();
    const std::string name(trim_right(state().selected_name));
    if (name.empty()) return;
    begin_change();
    if (from == home_screen) {
        buttons::destroy_buttons();
    } else if (from == info_screen) {
        buttons::destroy_info_buttons();
        buttons::destroy_back_button();
        remove_info_scrollbar();
    }
    change_screen();
    set_screen(working_screen);
    if (remove) {
        screens::long_term_working("Removing " + name);
        operations::perform(operations::op_remove, busy_report, name, busy_progress);
    } else {
        const auto action = operations::decide_install(name);
        screens::long_term_working((action == operations::install_action::upgrade ? "Upgrading " : "Installing ") +
                                   name);
        operations::perform(operations::operation_for(action), busy_report, name, busy_progress);
    }
    change_screen();
    // After an install the list shows everything; a removal keeps the filter.
    if (remove) screens::draw_home();
    else screens::draw_home(false);
    set_screen(home_screen);
}

void show_information() {
    const int sel = plotwell::getlistboxselection(buttons::list_box);
    if (sel < 0) return;
    std::string row;
    plotwell::getlistboxtext(buttons::list_box, sel, row, 128);
    state().selected_name = row;
    begin_change();
    buttons::destroy_buttons();
    change_screen();
    screens::draw_info(std::string(trim_right(row)));
    buttons::package_name_from_infoline(state().selected_name);
    set_screen(info_screen);
}

void go_back() {
    const int from = state().screen;
    begin_change();
    buttons::destroy_back_button();
    if (from == config_screen) screens::close_config();
    if (from == info_screen) {
        remove_info_scrollbar();
        buttons::destroy_info_buttons();
    }
    change_screen();
    screens::draw_home(false);
    gui_status::draw_status("Ready");
    set_screen(home_screen);
}

void test_login() {
    buttons::retrieve_login_details();
    const int button = buttons::test_login_button;
    plotwell::enablebutton(button, false);
    operations::perform(operations::op_test_login, busy_report);
    plotwell::enablebutton(button, true);
}

// When the desktop's opener cannot be started, the user still gets the place
// to open by hand.
void tell_opener_failed(const std::string& what) {
    plotwell::dlgmessage(3, "No program could be started to open this.\nOpen it by hand:\n\n" + what);
}

void open_folder() {
    if (!config::open_package_directory())
        tell_opener_failed(config::get_base_directory());
}

void open_forgot_password() {
    if (!config::open_forgot_password())
        tell_opener_failed(config::forgot_password_url());
}

void open_homepage() {
    const std::string name(trim_right(state().selected_name));
    if (operations::perform(operations::op_homepage, busy_report, name) != 1) {
        // The reason names the address ("could not open NAME's web page
        // ADDRESS"), or says that there is none.
        std::string why = operations::last_failure_reason();
        if (why.empty()) return;
        why = string_helpers::shown_text(why);
        why[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(why[0])));
        plotwell::dlgmessage(3, why + ".");
    }
}

// The start-up refresh gives up after this long without a byte, so that a
// stalled server cannot hold the window on the working screen; the saved
// list is shown instead. Other transfers keep the transfer layer's bounds.
constexpr long startup_stall_seconds = 15;

// Refreshes the catalogue; on failure returns the text that keeps the
// failure in view once the saved list is shown.
std::optional<std::string> refresh_at_start_up() {
    networking::transfer_limits bounded = networking::current_transfer_limits();
    bounded.stall_seconds = std::min(bounded.stall_seconds, startup_stall_seconds);
    bounded.connect_ms = std::min(bounded.connect_ms, startup_stall_seconds * 1000);
    const networking::scoped_transfer_limits limits(bounded);
    if (operations::perform(operations::op_update, busy_report) == 1) return std::nullopt;
    std::string text = "Could not refresh the catalogue: showing the saved list";
    if (const std::string why = operations::last_failure_reason(); !why.empty())
        text += " (" + string_helpers::shown_text(why) + ")";
    return text;
}

// Returns false when the program should end.
bool act(int code) {
    switch (code) {
    case buttons::show_config:
        begin_change();
        buttons::destroy_buttons();
        change_screen();
        screens::draw_config();
        gui_status::draw_status("Ready");
        set_screen(config_screen);
        break;
    case buttons::show_about:
        begin_change();
        buttons::destroy_buttons();
        change_screen();
        screens::draw_about();
        gui_status::draw_status("Ready");
        set_screen(about_screen);
        break;
    case buttons::exit_program:
        return false;
    case buttons::install_or_upgrade:
        change_package(false);
        break;
    case buttons::remove_package:
        change_package(true);
        break;
    case buttons::more_information:
        show_information();
        break;
    case buttons::open_folder:
        open_folder();
        break;
    case buttons::open_homepage:
        open_homepage();
        break;
    case buttons::test_login:
        test_login();
        break;
    case buttons::forgot_password:
        open_forgot_password();
        break;
    case buttons::go_back:
        go_back();
        break;
    default:
        break;
    }
    return true;
}

void reset_run_state() {
    buttons::reset();
    screens::reset();
    gui_status::reset();
    forget_drawing_lock();
    state().screen = no_screen;
    state().selected_name.clear();
}

}  // namespace

int run_client() {
    reset_run_state();
    server_requests::seed_random();
    config::load_config();
    networking::init_network();

    plotwell::setapplicationdpiaware();
    state().width = plotwell::scaledpi(600);
    state().height = plotwell::scaledpi(400);
    state().window = plotwell::initwindow(state().width, state().height, "Corvane Package Manager",
                                          std::nullopt, std::nullopt, false, /*closeflag=*/true);
    if (state().window < 0) return 1;

    create_drawing_lock();
    plotwell::setminimumwindowsize(buttons::metrics::minimum_window_width(),
                                   buttons::metrics::minimum_window_height());
    plotwell::enableresize(handle_resize);
    plotwell::setwindowlargeicon(resource_file("cvpm-gui.png"));
    plotwell::setbkcolor(white);
    plotwell::clearviewport();

    set_screen(working_screen);
    screens::long_term_working("Updating from Server");
    gui_status::draw_status("Updating");
    const std::optional<std::string> refresh_failed = refresh_at_start_up();
    if (!m_compiler_flags::flags_data_exists()) operations::perform(operations::op_update_flags, busy_report);
    change_screen();
    gui_status::draw_status("Ready");
    screens::draw_home(false);
    set_screen(home_screen);
    // The failure stays in view after the list's own closing line.
    if (refresh_failed) gui_status::draw_status(*refresh_failed);

    for (;;) {
        ++state().loop_entries;
        plotwell::loop();
        if (!act(buttons::last_button_event)) return 0;
    }
}

int current_screen() { return state().screen; }

long loop_entries() { return state().loop_entries; }

}  // namespace gui
