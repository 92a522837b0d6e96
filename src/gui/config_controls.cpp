// The configuration screen's controls: the account boxes beside the labels
// that the screen draws, and the Test Login and Forgot Password buttons.
#include "config/config.h"
#include "gui/button_metrics.h"
#include "gui/buttons.h"
#include "text/string_helpers.h"
#include "toolkit/plotwell.h"

namespace buttons {
namespace {
constexpr std::size_t box_capacity = 512;
constexpr int box_width = 200;  // not scaled: the boxes scroll sideways
}  // namespace

void create_config_controls() {
    using plotwell::scaledpi;
    metrics::control_font();
    int y = scaledpi(60);
    username_box = plotwell::createtextbox(scaledpi(120), y, box_width, scaledpi(20));
    y += scaledpi(24);
    password_box = plotwell::createtextbox(scaledpi(120), y, box_width, scaledpi(20));
    // A password is never shown in the clear on screen.
    plotwell::settextboxmasked(password_box, true);
    y += scaledpi(28);
    test_login_button =
        plotwell::createbutton(10, y, scaledpi(120), scaledpi(24), "Test Login", test_login_clicked);
    forgot_pw_button = plotwell::createbutton(scaledpi(120) + 20, y, scaledpi(120), scaledpi(24),
                                              "Forgot Password", forgot_clicked);
}

void retrieve_login_details() {
    std::string user, pass;
    plotwell::gettextboxcontents(username_box, user, box_capacity);
    const int typed = plotwell::gettextboxcontents(password_box, pass, box_capacity);
    const std::string_view password = string_helpers::trim_right(pass);
    // The placeholder, or nothing typed, keeps the stored account as it is,
    // e-mail address included.
    if (password != password_placeholder && typed > 0)
        config::set_auth(std::string(string_helpers::trim_right(user)), std::string(password));
}

}  // namespace buttons
