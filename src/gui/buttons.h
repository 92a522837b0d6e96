#pragma once
// Every control of the client's screens: their ids, where they go, and the
// callbacks through which a click reaches the main loop. A callback runs on a
// short-lived thread of the toolkit's; it only stores its action code in
// last_button_event and wakes the main loop with stopidle().
//
// Layout lengths are for a 96 dpi screen and pass through scaledpi: buttons
// are w x h = s(100) x s(24) with gaps g = s(5); H is the drawing-area height.
#include <atomic>
#include <functional>
#include <string>

namespace buttons {

// Action codes read by the main loop.
enum action : int {
    show_config = 1,
    show_about = 2,
    exit_program = 3,
    install_or_upgrade = 4,
    remove_package = 5,
    more_information = 6,
    open_folder = 7,
    open_homepage = 8,
    test_login = 20,
    forgot_password = 21,
    go_back = 999,
};

// The code of the last button pressed; not reset once handled.
extern std::atomic<int> last_button_event;

// Control ids, -1 when absent. Other threads (the list-selection callback,
// the resize handler, tests) read them, hence atomic.
extern std::atomic<int> list_box;
extern std::atomic<int> install_button, remove_button, more_button;
extern std::atomic<int> folder_button, config_button, about_button, exit_button;
extern std::atomic<int> back_button;
extern std::atomic<int> info_install_button, info_license_button, info_home_button,
    info_upgrade_button;
extern std::atomic<int> info_scrollbar;
extern std::atomic<int> username_box, password_box;
extern std::atomic<int> test_login_button, forgot_pw_button;
extern std::atomic<int> cancel_button;

// Sets every id to -1 and the last event to 0 (a new run of the client).
void reset();

// Callbacks.
void config_clicked();
void about_clicked();
void exit_clicked();
void install_clicked();
void remove_clicked();
void more_clicked();
void folder_clicked();
void pkghome_clicked();
void test_login_clicked();
void forgot_clicked();
void back_clicked();

// Home screen: the list and its buttons.
void create_buttons();
void move_buttons();
void destroy_buttons();
// Selection handler of the home list: enables and relabels the buttons.
void list_box_changed();
// Name of the package of the selected row, or "" without a selection.
std::string get_selected_package_name();
// Cuts a list row (a mark or three blanks, the name, " - ", the version) down
// to the package name, in place; "" when the row has no " - ".
void package_name_from_infoline(std::string& txt);

// The back button ("❮") of the information, configuration and about screens.
void create_back_button();
void destroy_back_button();

// Information screen: Install or Remove, License (never enabled), Homepage,
// and Upgrade only when an upgrade exists.
void create_info_buttons(bool installed, bool upgradable);
void move_info_buttons();
void destroy_info_buttons();

// The working screen's "Cancel", at its bottom right corner, while an
// operation that can be cancelled runs. Its callback acts at once (the main
// loop is busy with that operation), on a callback thread.
void create_cancel_button(std::function<void()> on_click);
void move_cancel_button();
void destroy_cancel_button();

// Configuration screen: the e-mail and password boxes, Test Login and Forgot
// Password.
void create_config_controls();
// Stores the typed account, unless the password box is empty or still shows
// the placeholder that stands for a stored password.
void retrieve_login_details();

// Ten asterisks: shown in place of a stored password digest.
inline constexpr const char* password_placeholder = "**********";

}  // namespace buttons
