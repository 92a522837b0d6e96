#pragma once
// The screens' module state, private to the screen files.
#include <mutex>
#include <optional>
#include <string>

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
};

struct info_state {
    std::string pkg_info;  // the home-list row shown, blank-padded to info_line_length
    // Written by the body report (main or window thread) and read by the
    // scroll handler (a callback thread), so both hold the lock.
    std::mutex text_lock;
    std::string wrapped_text;
    int wrapped_height = 0;
};

struct working_state {
    // Main thread and resize handler.
    std::mutex lock;
    std::string message;  // blank-padded to message_length
    std::optional<operations::progress_info> progress;
    int message_height = 0;
};

home_state& home();
info_state& info();
working_state& working();

}  // namespace screens::detail
