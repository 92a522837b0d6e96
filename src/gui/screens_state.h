#pragma once
// The screens' module state, private to the screen files.
#include <functional>
#include <mutex>
#include <vector>
#include <optional>
#include <string>

#include "operations/operations.h"
#include "operations/report.h"

namespace screens::detail {

inline constexpr int white = 0xFFFFFF;
inline constexpr int black = 0;
// Fixed-length texts of the screens.
inline constexpr std::size_t info_line_length = 128;
inline constexpr std::size_t message_length = 128;

struct home_state {
    bool only_installed = false;  // main thread only
    // Kept by the main thread, redrawn by the resize handler.
    std::mutex title_lock;
    std::optional<std::string> stored_title;
    // What Install does for each row, decided by the main thread when the
    // list is filled, read by the selection handler (a callback thread).
    std::mutex rows_lock;
    std::vector<std::string> row_names;
    std::vector<operations::install_action> row_actions;
};

struct info_state {
    std::string pkg_info;  // the home-list row shown, blank-padded to info_line_length
    // Written by the body report (main or window thread) and read by the
    // scroll handler (a callback thread), so both hold the lock.
    std::mutex text_lock;
    std::string wrapped_text;
    int wrapped_height = 0;
    // The reports as they came, for redraws: a redraw wraps them again for the
    // new width rather than asking for the information again.
    std::optional<std::string> title;
    std::optional<std::string> body;
};

struct working_state {
    // Main thread and resize handler.
    std::mutex lock;
    std::string message;  // blank-padded to message_length
    std::optional<operations::progress_info> progress;
    int message_height = 0;
    std::function<void(const std::string&)> caption_listener;
};

home_state& home();
info_state& info();
working_state& working();

}  // namespace screens::detail
