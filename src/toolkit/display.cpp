// Whether a window can be opened at all. Qt's platform plugins end the
// process (abort) when they find no display, so the display is asked first,
// the way the plugin would reach it, and a missing one becomes a reason.
#include "toolkit/plotwell.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace plotwell {
namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

// The plugin's name without its options ("xcb:foo=1" is "xcb").
std::string plugin_name(const std::string& entry) { return entry.substr(0, entry.find(':')); }

std::string xcb_reason(int error) {
    switch (error) {
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "it lacks an extension the window needs";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "there is not enough memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED: return "it refused a request";
    case XCB_CONN_CLOSED_PARSE_ERR: return "the address cannot be read";
    case XCB_CONN_CLOSED_INVALID_SCREEN: return "it has no such screen";
    default: return "nothing answers there or it refused the connection";
    }
}

// Connects to the X server the way Qt's xcb plugin does, and lets go again.
std::optional<std::string> x_display_problem() {
    const std::string display = env("DISPLAY");
    if (display.empty()) return "DISPLAY is not set";
    const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(
        xcb_connect(display.c_str(), nullptr), &xcb_disconnect);
    const int error = connection ? xcb_connection_has_error(connection.get()) : XCB_CONN_ERROR;
    if (error == 0) return std::nullopt;
    return "DISPLAY is " + display + ", but " + xcb_reason(error);
}

}  // namespace

std::optional<std::string> display_problem() {
    // Qt tries the plugins that QT_QPA_PLATFORM names in turn; the ones that
    // need no display (offscreen, minimal, vnc) always open.
    const std::string chosen = env("QT_QPA_PLATFORM");
    const std::vector<std::string> plugins = chosen.empty() ? std::vector<std::string>{} : split(chosen, ';');
    std::optional<std::string> problem;
    bool wants_x = plugins.empty();
    for (const auto& entry : plugins) {
        const std::string name = plugin_name(entry);
        if (name == "xcb") wants_x = true;
        else if (name.rfind("wayland", 0) == 0) {
            if (!env("WAYLAND_DISPLAY").empty()) return std::nullopt;
            problem = "WAYLAND_DISPLAY is not set";
        } else if (!name.empty()) return std::nullopt;
    }
    // Without a choice Qt takes Wayland in a Wayland session, else X.
    if (plugins.empty() && !env("WAYLAND_DISPLAY").empty()) return std::nullopt;
    if (wants_x) return x_display_problem();
    return problem;
}

}  // namespace plotwell
