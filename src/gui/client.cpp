// Start-up and the main loop. The loop sleeps until a button callback stores
// an action code and wakes it, then acts on the main thread: usually one
// operation framed by the working screen and transitions. Operations block
// this thread; the window stays responsive on the toolkit's window thread.
#include "gui/client.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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
#include "operations/removal.h"
#include "packages/local_database.h"
#include "packages/package_info.h"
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

// A reason ("could not connect to ...") as a sentence of its own.
std::string as_sentence(std::string why) {
    if (why.empty()) return why;
    why[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(why[0])));
    if (const char last = why.back(); last != '.' && last != '!' && last != '?') why += '.';
    return why;
}

// What a failed operation leaves: its closing line and why it failed.
struct operation_outcome {
    int result = 0;
    std::string closing;  // the last status line of the operation
    std::string reason;   // empty when the core gave none
    bool ok() const { return result == 1; }
};

using client_operation = std::function<operations::operation_result(const operations::cancel_token*)>;

// Runs one operation of the main loop. Its error boxes come once it has
// ended, each followed by the reason as a paragraph of its own, which the
// core knows only then.
operation_outcome run_operation(const client_operation& perform_it) {
    auto& s = state();
    s.holding_errors = true;
    s.held_errors.clear();
    s.last_status_line.clear();
    const auto result = perform_it(&s.cancel);
    // The reason may quote the catalogue's texts: shown escaped, as they are.
    operation_outcome out{result.result, s.last_status_line, string_helpers::shown_text(result.reason)};
    s.holding_errors = false;
    const std::vector<std::string> errors = std::move(s.held_errors);
    s.held_errors.clear();
    for (std::size_t k = 0; k < errors.size(); ++k) {
        const bool last = k + 1 == errors.size();
        plotwell::dlgmessage(3, last && !out.reason.empty() ? errors[k] + "\n\n" + as_sentence(out.reason) : errors[k]);
    }
    return out;
}

operation_outcome run_operation(operations::op_code op, const std::optional<std::string>& name = std::nullopt) {
    return run_operation([&](const operations::cancel_token* cancel) {
        return operations::perform(op, busy_report, name, busy_progress, cancel);
    });
}

// Keeps a failure in the status bar, after whatever the screen drawn since
// said, until the next action replaces it.
void keep_failure_in_view(const operation_outcome& out) {
    if (out.ok() || out.closing.empty()) return;
    if (out.reason.empty()) {
        gui_status::draw_status(out.closing);
        return;
    }
    // Too long for the bar, the reason gives way in its middle.
    gui_status::draw_status(out.closing + ": " + out.reason, out.closing.size() + 2);
}

// Where the home list stands: the selected package and the first row shown.
void remember_home_view() {
    state().home_view = {buttons::get_selected_package_name(), std::max(plotwell::getlistboxtoprow(buttons::list_box), 0)};
}

// Shows the home list as it was left: scrolled as before, and the package
// that was selected selected again and in view (when the list still has it).
void restore_home_view() {
    const auto& view = state().home_view;
    plotwell::setlistboxtoprow(buttons::list_box, view.top_row);
    if (view.selected.empty()) return;
    if (const int row = screens::home_row_of(view.selected); row >= 0)
        plotwell::setlistboxselection(buttons::list_box, row);
}

// "matrixkit needs vecmath. Remove vecmath anyway?"
std::string removal_question(const std::string& name, const std::vector<std::string>& needers) {
    std::string who;
    for (std::size_t k = 0; k < needers.size(); ++k)
        who += (k == 0 ? "" : k + 1 == needers.size() ? " and " : ", ") + needers[k];
    return who + (needers.size() == 1 ? " needs " : " need ") + name + ". Remove " + name + " anyway?";
}

// Actions 4 and 5: install, upgrade or remove the selected package, then back
// to the home screen. Without a package nothing happens at all, and neither
// when the core has nothing to install.
void change_package(bool remove) {
    const int from = state().screen;
    if (from == home_screen) {
        state().selected_name = buttons::get_selected_package_name();
        remember_home_view();
    }
    const std::string name(trim_right(state().selected_name));
    if (name.empty()) return;
    const auto action = remove ? operations::install_action::install : operations::decide_install(name);
    if (action == operations::install_action::nothing_to_do) return;
    // Installed packages that need this one would be left broken: the user
    // says first whether that is meant. No changes nothing.
    auto rule = operations::dependents_rule::refuse;
    if (remove) {
        if (const auto needers = operations::installed_dependents(name); !needers.empty()) {
            if (!plotwell::dlgquestion(removal_question(name, needers))) return;
            rule = operations::dependents_rule::leave_them;
        }
    }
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
    operation_outcome out;
    if (remove) {
        screens::long_term_working("Removing " + name);
        out = run_operation([&](const operations::cancel_token* cancel) {
            return operations::perform_removal({name}, rule, busy_report, busy_progress, cancel);
        });
    } else {
        screens::long_term_working((action == operations::install_action::upgrade ? "Upgrading " : "Installing ") +
                                   name);
        out = run_operation([&](const operations::cancel_token* cancel) {
            return operations::perform_install(name, false, busy_report, busy_progress, cancel);
        });
    }
    change_screen();
    // After an install the list shows everything; a removal keeps the filter.
    if (remove) screens::draw_home();
    else screens::draw_home(false);
    set_screen(home_screen);
    restore_home_view();
    keep_failure_in_view(out);
}

void show_information() {
    const int sel = plotwell::getlistboxselection(buttons::list_box);
    if (sel < 0) return;
    std::string row;
    plotwell::getlistboxtext(buttons::list_box, sel, row, 128);
    state().selected_name = row;
    remember_home_view();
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
    if (from == info_screen) restore_home_view();
}

void test_login() {
    buttons::retrieve_login_details();
    const int button = buttons::test_login_button;
    plotwell::enablebutton(button, false);
    keep_failure_in_view(run_operation(operations::op_test_login));
    plotwell::enablebutton(button, true);
}

// When the desktop's opener cannot be started, or says that it opened nothing,
// the user still gets the place to open by hand.
void tell_opener_failed(const std::string& what, const std::string& why) {
    plotwell::dlgmessage(3, "Nothing could open this: " + why + ".\nOpen it by hand:\n\n" + what);
}

void open_folder() {
    if (std::string why; !config::open_package_directory(&why)) tell_opener_failed(config::get_base_directory(), why);
}

void open_forgot_password() {
    if (std::string why; !config::open_forgot_password(&why)) tell_opener_failed(config::forgot_password_url(), why);
}

void open_homepage() {
    const std::string name(trim_right(state().selected_name));
    const operation_outcome out = run_operation(operations::op_homepage, name);
    if (out.ok()) return;
    keep_failure_in_view(out);
    if (out.reason.empty()) return;
    // The reason says what went wrong ("could not open NAME's web page
    // ADDRESS: ...", or that there is none); the address follows on its own,
    // to open by hand.
    std::string page;
    if (const auto id = local_database::get_package_id(name); id >= 0)
        page = std::string(package_info::text_of(local_database::load_one_package(id).homepage));
    plotwell::dlgmessage(3, as_sentence(out.reason) + (page.empty() ? "" : "\nOpen it by hand:\n\n" + page));
}

// The start-up refresh gives up after this long without a byte, so that a
// stalled server cannot hold the window on the working screen; the saved
// list is shown instead. Other transfers keep the transfer layer's bounds.
constexpr long startup_stall_seconds = 15;

// Refreshes the catalogue; on failure returns the text that keeps the
// failure in view once the saved list is shown.
// Esc or the working screen's Cancel button, on a callback thread while the
// main thread runs the refresh.
void cancel_refresh() {
    if (state().refresh_running) state().cancel.request();
}

const std::string refresh_failed = "Could not refresh the catalogue: showing the saved list";

std::optional<std::string> refresh_at_start_up() {
    networking::transfer_limits bounded = networking::current_transfer_limits();
    bounded.stall_seconds = std::min(bounded.stall_seconds, startup_stall_seconds);
    bounded.connect_ms = std::min(bounded.connect_ms, startup_stall_seconds * 1000);
    const networking::scoped_transfer_limits limits(bounded);
    // A fresh token before Cancel can be pressed, so that no press is lost.
    state().cancel.reset();
    state().refresh_running = true;
    buttons::create_cancel_button(cancel_refresh);
    const operation_outcome out = run_operation(operations::op_update);
    state().refresh_running = false;
    state().cancel.reset();
    buttons::destroy_cancel_button();
    if (out.ok()) return std::nullopt;
    std::string text = refresh_failed;
    if (!out.reason.empty()) text += " (" + out.reason + ")";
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
    // Without a display the windowing library would abort the process.
    if (const auto problem = plotwell::display_problem()) {
        std::fprintf(stderr, "cvpm-gui: cannot open the display (%s); use cvpm for the command line\n",
                     problem->c_str());
        return 1;
    }
    reset_run_state();
    server_requests::seed_random();
    // The network library is loaded by the first request (on whichever
    // thread makes it), not at start.
    config::load_config();

    plotwell::setapplicationdpiaware();
    state().width = plotwell::scaledpi(600);
    state().height = plotwell::scaledpi(400);
    state().window = plotwell::initwindow(state().width, state().height, "Corvane Package Manager",
                                          std::nullopt, std::nullopt, false, /*closeflag=*/true);
    if (state().window < 0) return 1;

    create_drawing_lock();
    gui_status::create_status_area();
    plotwell::setkeyhandler([](int key) {
        if (key == plotwell::key_escape) cancel_refresh();
    });
    plotwell::setminimumwindowsize(buttons::metrics::minimum_window_width(),
                                   buttons::metrics::minimum_window_height());
    plotwell::enableresize(handle_resize);
    plotwell::setwindowlargeicon(resource_file("cvpm-gui.png"));
    plotwell::setbkcolor(white);
    plotwell::clearviewport();

    set_screen(working_screen);
    screens::long_term_working("Updating from Server");
    gui_status::draw_status("Updating");
    const std::optional<std::string> refresh_failure = refresh_at_start_up();
    if (!m_compiler_flags::flags_data_exists()) run_operation(operations::op_update_flags);
    change_screen();
    gui_status::draw_status("Ready");
    screens::draw_home(false);
    set_screen(home_screen);
    // The failure stays in view after the list's own closing line; a reason
    // too long for the bar gives way in its middle.
    if (refresh_failure) gui_status::draw_status(*refresh_failure, std::min(refresh_failure->size(), refresh_failed.size() + 2));

    for (;;) {
        ++state().loop_entries;
        plotwell::loop();
        if (!act(buttons::last_button_event)) {
            // No screen is shown once the client has ended: whoever waits
            // for the next run's first screen must not see this one's last.
            state().screen = no_screen;
            return 0;
        }
    }
}

int current_screen() { return state().screen; }

long loop_entries() { return state().loop_entries; }

}  // namespace gui
