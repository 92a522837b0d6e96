#pragma once
// Small text routines shared by every layer: word wrapping against a caller's
// fit test, multi-line height, joining, and ASCII-only case folding.
//
// Texts are 8-bit strings. "Trimmed" means without trailing blanks (code 32
// only; a line feed is not a blank).
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace string_helpers {

// Length of s without its trailing blanks.
std::size_t trimmed_length(std::string_view s);
// s without trailing blanks.
std::string_view trim_right(std::string_view s);
// s without leading and trailing blanks.
std::string_view trim(std::string_view s);
// s cut or blank-padded to exactly width characters.
std::string fixed_width(std::string_view s, std::size_t width);

// Breaks str into lines by turning chosen blanks into line feeds; where a line
// has no blank, a line feed is inserted after 72 characters. `okay` answers
// whether a piece of text fits on one line.
void wrap(std::string& str, const std::function<bool(std::string_view)>& okay);

// Sum of height(line) over the lines of str (split at line feeds; the last line
// runs to the trimmed end and counts even when empty).
int multiline_height(std::string_view str, const std::function<int(std::string_view)>& height);

// Trimmed elements joined by separator (default ", ").
std::string concat_array(const std::vector<std::string>& array);
std::string concat_array(const std::vector<std::string>& array, std::string_view separator);

// The characters of array, cut or blank-padded to length.
std::string array_to_string(const std::vector<char>& array, std::size_t length);

// True when the trimmed texts are equal ignoring the case of A-Z; two empty
// texts are not equal.
bool compare_strings_insensitive(std::string_view one, std::string_view two);

// Lower-cases A-Z in place; no other character changes.
void tolower(std::string& str);

// A text from outside (the catalogue, a server, an archive) as a terminal or
// a window may show it: every control character written as an escape (\n,
// \r, \t, \x1b; C1 controls as \u0085; a byte that is not UTF-8 as \xe9),
// so that it can neither move the cursor, talk to the terminal nor start a
// line of its own. Printable UTF-8, backslashes included, stays as it is.
// With keep_line_feeds, line feeds stay: for a multi-line text of our own
// whose fields were escaped when it was put together (a report body), so
// that anything else that slipped in still reaches the screen inert.
std::string shown_text(std::string_view text, bool keep_line_feeds = false);

// A URL as the user may see it in a message: without the user name and
// password before the host, and without the query and fragment (which carry
// the account's digest on archive downloads). Control characters escaped as
// shown_text does.
std::string shown_url(std::string_view url);

}  // namespace string_helpers
