#pragma once
// The shell's variables, shared by the main loop (main thread), the report
// callback (main thread) and the resize handler (window thread).
#include <atomic>
#include <string>

namespace gui::detail {

struct client_state {
    std::atomic<int> window{-1};
    std::atomic<int> screen{0};
    std::atomic<int> width{0};   // last known window size
    std::atomic<int> height{0};
    std::atomic<long> loop_entries{0};
    std::string selected_name;  // main thread only: the package actions 4, 5 and 8 act on
};

client_state& state();

}  // namespace gui::detail
