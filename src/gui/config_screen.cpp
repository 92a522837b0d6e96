// The configuration screen: the account's e-mail address and password. A
// stored password is only ever a digest, so the box shows a placeholder in
// its place and never the digest itself.
#include "config/config.h"
#include "gui/buttons.h"
#include "gui/drawing_lock.h"
#include "gui/screens.h"
#include "gui/screens_state.h"
#include "toolkit/plotwell.h"

namespace screens {

void draw_config(bool redraw) {
    using plotwell::scaledpi;
    if (!redraw) buttons::create_back_button();
    {
        // Released before the controls are made: those wait for the window
        // thread, which may be waiting for this lock in a resize.
        const gui::scoped_painter painter;
        plotwell::settextstyle(1, 0, scaledpi(32));
        plotwell::outtextxy(scaledpi(40), 5, "Configuration");
        plotwell::settextstyle(1, 0, scaledpi(16));
        plotwell::outtextxy(10, scaledpi(60), "Email Address:");
        plotwell::outtextxy(10, scaledpi(60) + scaledpi(24), "Password:");
    }
    // The boxes sit at fixed places from the top-left corner: nothing to move.
    if (redraw) return;
    buttons::create_config_controls();
    const config::settings& s = config::current();
    if (s.username) plotwell::settextboxcontents(buttons::username_box, *s.username);
    if (s.password) plotwell::settextboxcontents(buttons::password_box, buttons::password_placeholder);
}

void close_config() {
    buttons::retrieve_login_details();
    plotwell::removebutton(buttons::test_login_button);
    plotwell::removetextbox(buttons::username_box);
    plotwell::removetextbox(buttons::password_box);
    plotwell::removebutton(buttons::forgot_pw_button);
}

}  // namespace screens
