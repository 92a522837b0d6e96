/*
 * Converts toolkit values to Qt types and back: UTF-8 text becomes a QString with trailing spaces
 * dropped, and colours pass between the 0xBBGGRR integer and either QColor or a packed Qt RGB
 * value.
 */
#include "toolkit/toolkit_internal.h"

#include <QColor>

namespace plotwell::detail {

std::string_view strip_trailing_blanks(std::string_view text) {
    const auto end = text.find_last_not_of(' ');
    // Empty or all-space text yields an empty view.
    return end == std::string_view::npos ? std::string_view{} : text.substr(0, end + 1);
}

QString to_qstring(std::string_view utf8) {
    const auto text = strip_trailing_blanks(utf8);
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Colours travel as 0xBBGGRR, red in the low byte.
QColor to_qcolor(int bbggrr) {
    return QColor(bbggrr & 0xFF, (bbggrr >> 8) & 0xFF, (bbggrr >> 16) & 0xFF);
}

int from_qrgb(unsigned int rgb) {
    return static_cast<int>(qRed(rgb) | (qGreen(rgb) << 8) | (qBlue(rgb) << 16));
}

}  // namespace plotwell::detail
