/*
 * Matches catalogue packages against lower-cased words, folding each word once. Each package is
 * tested first on its name alone. Failing that, it is tested on its name, description and tags
 * together, where each word needs only one field holding it. Name matches and the rest go into two
 * lists of positions, joined with name matches first, each in catalogue order.
 */
#include "packages/catalogue_search.h"

#include <algorithm>

#include "text/string_helpers.h"

namespace catalogue_search {

namespace {

std::string folded(std::string_view s) {
    std::string out(s);
    string_helpers::tolower(out);
    return out;
}

// Every word must be a substring of this one text, and an empty word list holds for any text.
bool holds_all(const std::string& text, const std::vector<std::string>& words) {
    return std::all_of(words.begin(), words.end(),
                       [&](const std::string& w) { return text.find(w) != std::string::npos; });
}

}  // namespace

std::vector<std::size_t> search(const std::vector<package_info::package>& catalogue,
                                const std::vector<std::string>& words) {
    std::vector<std::string> wanted;
    for (const auto& w : words) wanted.push_back(folded(w));

    std::vector<std::size_t> by_name, by_text;
    for (std::size_t k = 0; k < catalogue.size(); ++k) {
        const auto& p = catalogue[k];
        const std::string name = folded(package_info::text_of(p.name));
        // With no words every package lands here, so the result is every position in order.
        if (holds_all(name, wanted)) {
            by_name.push_back(k);
            // The continue keeps a name match out of the second group.
            continue;
        }
        // The name stays among the fields, so a word in the name and another in a tag still match
        // together.
        std::vector<std::string> fields{name, folded(package_info::text_of(p.description))};
        // Tags are optional, and a package without them is searched in its name and description
        // only.
        if (p.tags)
            for (const auto& t : *p.tags) fields.push_back(folded(t));
        const bool all_found = std::all_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
            return std::any_of(fields.begin(), fields.end(),
                               [&](const std::string& f) { return f.find(w) != std::string::npos; });
        });
        if (all_found) by_text.push_back(k);
    }
    by_name.insert(by_name.end(), by_text.begin(), by_text.end());
    return by_name;
}

}  // namespace catalogue_search
