/*
 * Implements the report callback and progress observer for operations run on the console. Titles
 * and information go to standard output, while status lines and errors go to standard error.
 * progress_shown_ records whether the current terminal line holds a progress line, so each printed
 * line first erases it with a carriage return and an erase-line escape. Under -q each status line
 * replaces held_status_, and show_held_status prints the last one.
 */
#include "cli/console_report.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "cli/diagnostics.h"
#include "operations/report.h"
#include "text/string_helpers.h"

namespace cli {

namespace {

// Every text that reaches the terminal or a pipe passes here with its control
// characters escaped: names and versions come from the catalogue, reasons
// from archives and servers. A body (titles and statuses are one line) keeps
// its line feeds, which the operation put between fields it has escaped.
void print_line(FILE* out, const std::string& text, bool body = false) {
    // trim_right drops trailing whitespace, so the line feed written next is the only one at the
    // end.
    const std::string t(string_helpers::trim_right(string_helpers::shown_text(text, body)));
    std::fwrite(t.data(), 1, t.size(), out);
    std::fputc('\n', out);
    // Each line is flushed so that lines written to both streams appear in the order they were
    // reported.
    std::fflush(out);
}

std::string human_bytes(std::uint64_t n) {
    char buf[32];
    // 1023 gives "1023 B", 1536 gives "1.5 kB", and 3145728 gives "3.0 MB".
    if (n >= 1024 * 1024) std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / (1024.0 * 1024.0));
    else if (n >= 1024) std::snprintf(buf, sizeof buf, "%.1f kB", static_cast<double>(n) / 1024.0);
    else std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(n));
    return buf;
}

}  // namespace

console_report::console_report(bool quiet_text)
    : quiet_text_(quiet_text), progress_on_tty_(!quiet() && stderr_is_capable_terminal()) {}

void console_report::show_held_status() {
    if (held_status_.empty()) return;
    print_line(stderr, held_status_);
    held_status_.clear();
}

void console_report::clear_progress() {
    if (!progress_shown_) return;
    // "\r" returns to the start of the line and "\033[K" erases to its end, so the next text
    // overwrites the progress.
    std::fputs("\r\033[K", stderr);
    progress_shown_ = false;
}

void console_report::operator()(operations::report_kind kind, const std::string& text) {
    using namespace operations;
    switch (kind) {
        case report_kind::title:
        case report_kind::information:
            // quiet_text_ hides titles and information only; status lines and errors still follow
            // their own rules.
            if (quiet_text_) return;
            clear_progress();
            print_line(stdout, text, kind == report_kind::information);
            return;
        case report_kind::status:
            if (quiet()) {
                // Only the latest status is kept, which is the closing line when the operation
                // ends.
                held_status_ = text;
                return;
            }
            clear_progress();
            print_line(stderr, text);
            return;
        case report_kind::error:
            clear_progress();
            print_line(stderr, text);
            return;
        // Any other kind is ignored.
        default:
            return;
    }
}

void console_report::show_progress(const operations::progress_info& p) {
    if (!progress_on_tty_) return;
    // The installing phase shows a count, such as "(3 of 7)", in place of a byte bar.
    if (p.phase == operations::progress_phase::installing) {
        std::fprintf(stderr, "\r\033[K%s (%zu of %zu)", p.message.c_str(), p.position, p.count);
        std::fflush(stderr);
        progress_shown_ = true;
        return;
    }
    constexpr int width = 30;
    std::string bar;
    std::string figures = human_bytes(p.received);
    // With no expected size, or a size of zero, only the received amount shows, and nothing is
    // divided by zero.
    if (p.expected && *p.expected > 0) {
        // Clamping keeps the bar within its width. For example, 15 MB of an expected 20 MB fills
        // 30*15/20 = 22 cells and shows 75%.
        const auto received = std::min(p.received, *p.expected);
        const int filled = static_cast<int>(width * received / *p.expected);
        bar = "[" + std::string(static_cast<std::size_t>(filled), '#') +
              std::string(static_cast<std::size_t>(width - filled), ' ') + "] ";
        figures += " of " + human_bytes(*p.expected) + " (" + std::to_string(100 * received / *p.expected) + "%)";
    }
    std::fprintf(stderr, "\r\033[K%s %s%s", string_helpers::shown_text(p.message).c_str(), bar.c_str(),
                 figures.c_str());
    std::fflush(stderr);
    progress_shown_ = true;
}

}  // namespace cli
