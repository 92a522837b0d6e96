#include "gui/buttons.h"

namespace buttons {

void package_name_from_infoline(std::string& txt) {
    const std::size_t dash = txt.find(" - ");
    // The name starts after the mark (or the three blanks of an unmarked row):
    // skip the rest of a multi-byte mark, then the blanks.
    std::size_t i = 1;
    if (i < txt.size() && txt[i] != ' ')
        while (i < txt.size() && txt[i] != ' ') ++i;
    while (i < txt.size() && txt[i] == ' ') ++i;
    if (dash == std::string::npos || dash <= i) txt.clear();
    else txt = txt.substr(i, dash - i);
}

}  // namespace buttons
