#pragma once
// UTF-8 checks and conversions for texts that come from outside (the server's
// index, package templates, the settings store) and for cuts to a byte width.
//
// Well-formed means what a JSON reader accepts: RFC 3629 sequences only, so no
// overlong forms, no surrogates and nothing above U+10FFFF.
#include <cstddef>
#include <string>
#include <string_view>

namespace utf8 {

// Length of the well-formed UTF-8 character that starts at s[at] (1 to 4), or
// 0 when the bytes there are not one. at must lie inside s.
std::size_t character_length(std::string_view s, std::size_t at);

// True when every byte of s belongs to a well-formed UTF-8 character.
bool is_valid(std::string_view s);

// s read as Latin-1 (each byte the character of that code), written as UTF-8.
std::string from_latin1(std::string_view s);

// text itself when it is valid UTF-8, otherwise text read as Latin-1. A text of
// another encoding is nearly always a legacy 8-bit one, and reading it so keeps
// every character instead of losing the whole text to one byte.
std::string from_utf8_or_latin1(std::string text);

// The longest start of s that has at most max_bytes bytes and does not end
// inside a UTF-8 character.
std::string_view cut(std::string_view s, std::size_t max_bytes);

}  // namespace utf8
