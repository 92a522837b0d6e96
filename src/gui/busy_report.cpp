#include "gui/client.h"
#include "gui/client_state.h"
#include "gui/gui_status.h"
#include "gui/screens.h"
#include "operations/report.h"
#include "text/string_helpers.h"
#include "toolkit/plotwell.h"

namespace gui {

void busy_report(operations::report_kind kind, const std::string& text) {
    switch (kind) {
    case operations::report_kind::information:
        // The operation escaped the outside texts it put between its lines.
        plotwell::dlgmessage(1, string_helpers::trim_right(string_helpers::shown_text(text, true)));
        break;
    case operations::report_kind::status:
        detail::state().last_status_line = text;
        gui_status::draw_status(text);
        break;
    case operations::report_kind::error: {
        // A failed download's bar and byte count would stay under the box
        // and read as if it were still going on.
        if (detail::state().screen == working_screen) screens::clear_progress();
        // The main loop shows it when the operation has ended, with the
        // reason that is known only then.
        const std::string shown(string_helpers::trim_right(string_helpers::shown_text(text, true)));
        if (detail::state().holding_errors) detail::state().held_errors.push_back(shown);
        else plotwell::dlgmessage(3, shown);
        break;
    }
    default:
        break;
    }
}

void busy_progress(const operations::progress_info& progress) {
    // Downloads only run under the working screen; elsewhere there is no
    // place for a bar.
    if (detail::state().screen != working_screen) return;
    screens::draw_progress(progress);
}

}  // namespace gui
