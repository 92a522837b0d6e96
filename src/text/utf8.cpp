#include "text/utf8.h"

namespace utf8 {

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::size_t character_length(std::string_view s, std::size_t at) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[at + k]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    // The second byte's range is narrower after some leads: that is what rules
    // out overlong forms, surrogates and code points beyond U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead == 0xE0) length = 3, low = 0xA0;
    else if (lead == 0xED) length = 3, high = 0x9F;
    else if (lead >= 0xE1 && lead <= 0xEF) length = 3;
    else if (lead == 0xF0) length = 4, low = 0x90;
    else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
    else if (lead == 0xF4) length = 4, high = 0x8F;
    else return 0;
    if (s.size() - at < length) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k)
        if (!is_continuation(byte(k))) return 0;
    return length;
}

bool is_valid(std::string_view s) {
    for (std::size_t at = 0; at < s.size();) {
        const std::size_t n = character_length(s, at);
        if (n == 0) return false;
        at += n;
    }
    return true;
}

std::string from_latin1(std::string_view s) {
    std::string out;
    out.reserve(s.size() * 2);
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string from_utf8_or_latin1(std::string text) {
    if (is_valid(text)) return text;
    return from_latin1(text);
}

std::string_view cut(std::string_view s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    // Back to the first byte of the character that holds byte max_bytes; a
    // character has at most three bytes after its first.
    std::size_t start = max_bytes;
    while (start > 0 && max_bytes - start < 3 && is_continuation(static_cast<unsigned char>(s[start]))) --start;
    const std::size_t length = character_length(s, start);
    // Bytes that are not UTF-8 are cut where they are.
    if (start < max_bytes && length != 0 && start + length > max_bytes) return s.substr(0, start);
    return s.substr(0, max_bytes);
}

}  // namespace utf8
