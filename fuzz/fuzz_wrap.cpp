// Word wrapping of the information text. The first byte chooses the line
// width the fit test allows (1 to 128 characters, trailing blanks not
// counted); the rest is the text. Wrapping may only turn blanks into line
// feeds and insert forced breaks. In a text that had no line feeds, every
// line it leaves either fits or is a forced break of exactly 72 characters (a
// forced break counts characters across an existing line feed, so lines of a
// text that had them are not judged).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "text/string_helpers.h"

namespace {

// The text without blanks and line feeds: what wrapping must never change.
std::string ink(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c != ' ' && c != '\n') out += c;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t width = 1 + data[0] % 128;
    const std::string original(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto fits = [width](std::string_view piece) { return string_helpers::trimmed_length(piece) <= width; };

    std::string text = original;
    string_helpers::wrap(text, fits);

    FUZZ_CHECK(ink(text) == ink(original), "wrapping changes nothing but blanks and line feeds");
    if (original.find('\n') != std::string::npos) return 0;
    const std::string_view wrapped(text.data(), string_helpers::trimmed_length(text));
    std::size_t start = 0;
    for (;;) {
        const std::size_t lf = wrapped.find('\n', start);
        const std::string_view line = wrapped.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        FUZZ_CHECK(fits(line) || line.size() == 72, "every line fits or is a forced break");
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    return 0;
}
