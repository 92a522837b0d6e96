/*
 * Helpers for blank-padded text: trimming, fixed-width padding, word wrapping by a caller's fit
 * test, summing line heights, joining lists, ASCII-only case folding and comparison, and making
 * text and URLs printable. Only the blank ' ' counts as padding; tabs and other whitespace are
 * kept. shown_url strips the query, fragment and user information, then hands the rest to
 * shown_text, which escapes control bytes and byte sequences that utf8::character_length gives 0
 * for.
 */
#include "text/string_helpers.h"

#include <algorithm>
#include <cstdio>

#include "text/utf8.h"

namespace string_helpers {

namespace {
constexpr char line_feed = '\n';
}

std::size_t trimmed_length(std::string_view s) {
    // An all-blank or empty text gives 0.
    std::size_t n = s.size();
    while (n > 0 && s[n - 1] == ' ') --n;
    return n;
}

std::string_view trim_right(std::string_view s) { return s.substr(0, trimmed_length(s)); }

std::string_view trim(std::string_view s) {
    s = trim_right(s);
    std::size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;
    return s.substr(i);
}

std::string fixed_width(std::string_view s, std::size_t width) {
    // Cuts a longer text and pads a shorter one: ("ab", 4) gives "ab  ".
    std::string out(s.substr(0, width));
    out.resize(width, ' ');
    return out;
}

// The rule works on 1-based positions i (line start) and j (candidate end);
// at(k) reads position k. The trimmed length is taken afresh each time,
// because a forced break inserts a character.
void wrap(std::string& str, const std::function<bool(std::string_view)>& okay) {
    auto at = [&](std::size_t k) -> char& { return str[k - 1]; };
    auto piece = [&](std::size_t i, std::size_t j) {
        return std::string_view(str).substr(i - 1, j - i + 1);
    };
    std::size_t i = 1;
    // Example with okay meaning at most 3 bytes, on "aa bb": j grows to 4, "aa b" fails, j backs
    // up to the blank at 3, which becomes a line feed; the next line "bb" fits, giving "aa\nbb".
    // An existing line feed ends the growing piece, and the next line starts after it.
    while (i < trimmed_length(str)) {
        std::size_t j = i + 1;
        while (at(j) != line_feed && okay(piece(i, j)) && j < trimmed_length(str)) ++j;
        if (!okay(piece(i, j))) {
            while (j != i && at(j) != ' ') --j;
            if (j == i) {
                // No blank to break at: force a break after 72 characters,
                // counted rather than measured.
                j = i + 72;
                const std::size_t n = trimmed_length(str);
                // The inserted blank sits at position j and becomes the line feed, leaving 72
                // characters on the line; past the text's end, str is padded so that at(j) exists.
                if (j <= n) str.insert(j - 1, 1, ' ');
                else if (str.size() < j) str.resize(j, ' ');
            }
            at(j) = line_feed;
        }
        i = j + 1;
    }
}

int multiline_height(std::string_view str, const std::function<int(std::string_view)>& height) {
    // Each line-feed-separated piece counts once, including an empty last one: "a\n" sums
    // height("a") and height("").
    str = trim_right(str);
    int total = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t lf = str.find(line_feed, start);
        if (lf == std::string_view::npos) {
            total += height(str.substr(start));
            return total;
        }
        total += height(str.substr(start, lf - start));
        start = lf + 1;
    }
}

static std::string concat_with(const std::vector<std::string>& array, std::string_view separator,
                               std::size_t separator_length) {
    if (array.empty()) return {};
    // The result's width is the separators plus each entry's trimmed length; e.g. {"ab ", "c"}
    // with ", " gives 2+2+1 = 5, and "ab, c" is exactly 5.
    std::size_t length = (array.size() - 1) * separator_length;
    for (const auto& e : array) length += trimmed_length(e);
    std::string result = fixed_width(array[0], length);
    for (std::size_t k = 1; k < array.size(); ++k) {
        // Trimming first drops the previous entry's padding, so the separator follows its last
        // non-blank character.
        std::string next(trim_right(result));
        next += separator;
        next += array[k];
        result = fixed_width(next, length);
    }
    return result;
}

std::string concat_array(const std::vector<std::string>& array) {
    return concat_with(array, ", ", 2);
}

std::string concat_array(const std::vector<std::string>& array, std::string_view separator) {
    return concat_with(array, separator, trimmed_length(separator));
}

std::string array_to_string(const std::vector<char>& array, std::size_t length) {
    std::string str(length, ' ');
    // Copies at most length characters and blank-fills the rest.
    for (std::size_t k = 0; k < array.size() && k < length; ++k) str[k] = array[k];
    return str;
}

// Only A-Z are folded, by +32 to a-z; other bytes, including bytes above 0x7F, are unchanged.
static char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool compare_strings_insensitive(std::string_view one, std::string_view two) {
    one = trim_right(one);
    two = trim_right(two);
    // After trimming, texts of different length differ, and two empty texts also count as unequal.
    if (one.size() != two.size() || one.empty()) return false;
    for (std::size_t k = 0; k < one.size(); ++k)
        if (one[k] != two[k] && fold(one[k]) != fold(two[k])) return false;
    return true;
}

void tolower(std::string& str) {
    const std::size_t n = trimmed_length(str);
    for (std::size_t k = 0; k < n; ++k) str[k] = fold(str[k]);
}

std::string shown_text(std::string_view text, bool keep_line_feeds) {
    std::string out;
    out.reserve(text.size());
    const auto escape = [&out](const char* form, unsigned value) {
        char buf[8];
        std::snprintf(buf, sizeof buf, form, value);
        out += buf;
    };
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        const std::size_t n = utf8::character_length(text, at);
        if (byte == '\n') out += keep_line_feeds ? "\n" : "\\n";
        else if (byte == '\r') out += "\\r";
        else if (byte == '\t') out += "\\t";
        else if (n == 0 || byte < 0x20 || byte == 0x7f) escape("\\x%02x", byte);
        // U+0080 to U+009F: CSI (U+009B) alone starts an escape sequence on
        // many terminals.
        else if (byte == 0xc2 && static_cast<unsigned char>(text[at + 1]) < 0xa0)
            escape("\\u%04x", static_cast<unsigned char>(text[at + 1]));
        else out.append(text.substr(at, n));
        // A byte that starts no valid character is escaped alone and skipped one byte at a time.
        at += n == 0 ? 1 : n;
    }
    return out;
}

std::string shown_url(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    // The authority runs from after "scheme://" (or from the start, for an
    // address written without a scheme) to the path.
    const auto scheme_end = url.find("://");
    const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    const std::size_t end = std::min(url.find('/', start), url.size());
    const auto at = url.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) return shown_text(url);
    return shown_text(std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1)));
}

}  // namespace string_helpers
