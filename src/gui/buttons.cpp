// Control ids, the click callbacks and the back button.
#include "gui/buttons.h"

#include "gui/button_metrics.h"
#include "gui/gui_status.h"
#include "toolkit/plotwell.h"

namespace buttons {

// Starts at 0, which is no action code, so the main loop's switch ignores it until a button is
// pressed.
std::atomic<int> last_button_event{0};
// Every id starts at -1, the mark for a control that does not exist yet.
std::atomic<int> list_box{-1};
std::atomic<int> install_button{-1}, remove_button{-1}, more_button{-1};
std::atomic<int> folder_button{-1}, config_button{-1}, about_button{-1}, exit_button{-1};
std::atomic<int> back_button{-1};
std::atomic<int> info_install_button{-1}, info_license_button{-1}, info_home_button{-1},
    info_upgrade_button{-1};
std::atomic<int> info_scrollbar{-1};
std::atomic<int> username_box{-1}, password_box{-1};
std::atomic<int> test_login_button{-1}, forgot_pw_button{-1};
std::atomic<int> cancel_button{-1};

// Puts the ids and the last event back to their starting values, so that a new run starts with no
// controls recorded and no pending action.
void reset() {
    for (std::atomic<int>* id :
         {&list_box, &install_button, &remove_button, &more_button, &folder_button, &config_button,
          &about_button, &exit_button, &back_button, &info_install_button, &info_license_button,
          &info_home_button, &info_upgrade_button, &info_scrollbar, &username_box, &password_box,
          &test_login_button, &forgot_pw_button, &cancel_button})
        *id = -1;
    // Without this, the code stored by the previous run's last press would still be read after the
    // loop's first wake-up.
    last_button_event = 0;
}

namespace {
// The code is stored before stopidle() wakes the main loop, so the loop finds this press's code
// when it reads last_button_event.
void press(action code) {
    last_button_event = code;
    plotwell::stopidle();
}
}  // namespace

// Each callback only maps its button to one action code; all the work happens on the main thread.
void config_clicked() { press(show_config); }
void about_clicked() { press(show_about); }
void exit_clicked() { press(exit_program); }
void install_clicked() { press(install_or_upgrade); }
void remove_clicked() { press(remove_package); }
void more_clicked() { press(more_information); }
void folder_clicked() { press(open_folder); }
void pkghome_clicked() { press(open_homepage); }
void test_login_clicked() { press(test_login); }
void forgot_clicked() { press(forgot_password); }
void back_clicked() { press(go_back); }

// The larger 24-point font is set first because a control keeps the font current when it is
// created. That makes the glyph bigger than the s(16) caption font. At 96 dpi the button is a 32 x
// 32 square at (5, 5).
void create_back_button() {
    plotwell::settextstyle(1, 0, plotwell::scaledpi(24));
    const int side = plotwell::scaledpi(32);
    back_button = plotwell::createbutton(5, 5, side, side, "\xE2\x9D\xAE", back_clicked);  // U+276E
}

void destroy_back_button() { plotwell::removebutton(back_button); }

}  // namespace buttons

namespace buttons {
namespace {

// getmaxx() is the last pixel column, so the right edge sits 5 pixels from it. For example, at 96
// dpi with a window 600 wide, 599 - 100 - 5 gives a left of 494.
int cancel_left() { return plotwell::getmaxx() - metrics::w() - 5; }
// The bottom edge sits 5 pixels above the drawing area's bottom, so the button stays clear of the
// status bar.
int cancel_top() { return gui_status::get_drawing_area_height() - metrics::h() - 5; }

}  // namespace

void create_cancel_button(std::function<void()> on_click) {
    // Sets the control font first because the button takes the font that is current when it is
    // created.
    metrics::control_font();
    cancel_button = plotwell::createbutton(cancel_left(), cancel_top(), metrics::w(), metrics::h(), "Cancel",
                                           std::move(on_click));
}

// An id of -1 means no Cancel button is shown, so there is nothing to move.
void move_cancel_button() {
    if (cancel_button >= 0)
        plotwell::setbuttonposition(cancel_button, cancel_left(), cancel_top(), metrics::w(), metrics::h());
}

// Takes the id and marks it absent in one step, so a later move_cancel_button finds -1 and does
// nothing.
void destroy_cancel_button() { plotwell::removebutton(cancel_button.exchange(-1)); }

}  // namespace buttons
