/*
 * Turns flag text into words and then into flags, keeping an option that takes a value together
 * with that value. It then joins a list of flags, writing each repeat once: for a library its last
 * occurrence, for anything else its first. split_flags produces the "-l NAME" form that library_of
 * reads alongside "-lNAME", so both spellings name one library. It also checks whether a text
 * holds blanks or characters a shell acts on.
 */
#include "flags/flag_words.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>

namespace m_compiler_flags {

namespace {

// Vertical tab and form feed count as blanks too.
bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Options of gcc, gfortran and ld that take their value as the next word.
bool takes_next_word(std::string_view flag) {
    // Matched whole: "-lm" is not in the list and stays one word, while "-l" alone joins with the
    // word after it.
    static constexpr std::array<std::string_view, 22> options = {
        "-l",       "-L",       "-I",       "-D",        "-U",           "-J",           "-isystem",    "-iquote",
        "-idirafter", "-include", "-imacros", "-Xlinker", "-Xassembler", "-Xpreprocessor", "-framework", "-x",
        "-o",       "-MF",      "-MT",      "-MQ",       "-T",           "-u"};
    return std::find(options.begin(), options.end(), flag) != options.end();
}

// The library a flag links, or "" when it links none.
std::string_view library_of(std::string_view flag) {
    // Both "-lm" and "-l m" give "m", so the two spellings are repeats of each other.
    if (!flag.starts_with("-l")) return {};
    flag.remove_prefix(2);
    while (!flag.empty() && flag.front() == ' ') flag.remove_prefix(1);
    return flag;
}

}  // namespace

bool has_blank(std::string_view text) { return std::any_of(text.begin(), text.end(), is_separator); }

bool shell_acts_on(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        // Below 0x20 covers tab, CR and LF as well as the other control characters.
        return u < 0x20 || u == 0x7f || std::string_view("`$;&|<>").find(c) != std::string_view::npos;
    });
}

std::vector<std::string> split_flags(std::string_view text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_separator(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_separator(text[i])) ++i;
        // Blanks at the end leave an empty run, which is skipped.
        if (i > start) words.emplace_back(text.substr(start, i - start));
    }
    std::vector<std::string> flags;
    for (std::size_t k = 0; k < words.size(); ++k) {
        // An option that is the last word has no value to take and stays alone, for example a
        // trailing "-I".
        if (takes_next_word(words[k]) && k + 1 < words.size()) {
            flags.push_back(words[k] + " " + words[k + 1]);
            // The value word has been used, so it is skipped.
            ++k;
        } else {
            flags.push_back(words[k]);
        }
    }
    return flags;
}

std::string join_without_repeats(const std::vector<std::string>& flags) {
    // Keys are views into the strings of flags, which stay valid because flags is not changed
    // during the call.
    std::map<std::string_view, std::size_t> last_use;
    for (std::size_t i = 0; i < flags.size(); ++i)
        if (const auto lib = library_of(flags[i]); !lib.empty()) last_use[lib] = i;
    std::set<std::string_view> seen;
    std::string out;
    for (std::size_t i = 0; i < flags.size(); ++i) {
        const auto lib = library_of(flags[i]);
        // For ["-la","-lb","-la","-O2","-O2"], last_use is a at 2 and b at 1, so the result is
        // "-lb -la -O2".
        const bool keep = lib.empty() ? seen.insert(flags[i]).second : last_use[lib] == i;
        if (!keep) continue;
        if (!out.empty()) out += ' ';
        out += flags[i];
    }
    return out;
}

}  // namespace m_compiler_flags
