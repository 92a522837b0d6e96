/*
 * Finds names close to a mistyped one. edit_distance scores a pair of names. similar_names filters
 * a candidate list by length gap and by that score, then ranks and de-duplicates what is left, and
 * quoted_choice turns the result into text. catalogue_exists and all_names read the catalogue's
 * names from the package data directory.
 */
#include "packages/catalogue_names.h"

#include <algorithm>
#include <cctype>
#include <numeric>

#include "config/config.h"
#include "config/futil.h"
#include "packages/local_database.h"

namespace catalogue_names {

namespace {
// Folds only ASCII A-Z and leaves every other byte alone, so the result does not depend on the
// locale.
char fold(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

std::size_t edit_distance(std::string_view a, std::string_view b) {
    // Optimal string alignment: Levenshtein plus the swap of two neighbours,
    // the commonest typing slip ("isntall"). Three rows suffice.
    const std::size_t n = b.size();
    // before holds row i-2 for the swap case, previous holds row i-1 and current holds row i. The
    // two swaps at the end of each pass rotate them, so after the last pass previous is the final
    // row. With a empty the loop never runs and the result is b's length.
    std::vector<std::size_t> before(n + 1), previous(n + 1), current(n + 1);
    std::iota(previous.begin(), previous.end(), std::size_t{0});
    for (std::size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= n; ++j) {
            const bool same = fold(a[i - 1]) == fold(b[j - 1]);
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (same ? 0 : 1)});
            // A swap of neighbours costs one edit counted from two rows back. For "isntall"
            // against "install" at i=j=3, "sn" crosses "ns", giving before[1]+1 = 1.
            if (i > 1 && j > 1 && fold(a[i - 1]) == fold(b[j - 2]) && fold(a[i - 2]) == fold(b[j - 1]))
                current[j] = std::min(current[j], before[j - 2] + 1);
        }
        std::swap(before, previous);
        std::swap(previous, current);
    }
    return previous[n];
}

std::vector<std::string> similar_names(std::string_view typed, const std::vector<std::string>& candidates,
                                       std::size_t limit) {
    // For example, 17 typed characters allow 5 edits, and anything under 9 characters allows 2.
    const std::size_t allowed = std::max<std::size_t>(2, typed.size() / 3);
    struct near {
        std::size_t distance;
        std::size_t order;
    };
    std::vector<near> found;
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        // A name much longer or shorter cannot be within reach; skip the table.
        const auto& c = candidates[k];
        // The length gap is a lower bound on the distance, so skipping these never drops a real
        // match.
        const std::size_t gap = c.size() > typed.size() ? c.size() - typed.size() : typed.size() - c.size();
        if (gap > allowed) continue;
        const std::size_t d = edit_distance(typed, c);
        // A d of 0 means the same name but for case, which is not suggested.
        if (d > 0 && d <= allowed) found.push_back({d, k});
    }
    // stable_sort keeps the candidates' order among equal distances.
    std::stable_sort(found.begin(), found.end(), [](const near& x, const near& y) { return x.distance < y.distance; });
    std::vector<std::string> names;
    for (const auto& f : found) {
        // Duplicates are compared exactly, so "lapack" and "LAPACK" are both kept.
        const auto& name = candidates[f.order];
        // The catalogue may list a name twice; it is suggested once.
        if (std::find(names.begin(), names.end(), name) != names.end()) continue;
        names.push_back(name);
        // Stops as soon as limit names are gathered.
        if (names.size() == limit) break;
    }
    return names;
}

bool catalogue_exists() {
    // Only the file's presence is checked, not its content.
    return futil::file_exists(config::get_package_data_directory() + "available.csv");
}

std::vector<std::string> all_names() {
    std::vector<std::string> names;
    // Names come in the order load_available returns the packages.
    for (const auto& p : local_database::load_available(package_info::members::name)) names.emplace_back(package_info::text_of(p.name));
    return names;
}

std::string quoted_choice(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t k = 0; k < names.size(); ++k) {
        // Goes before each name but the first: " or " before the last one and ", " otherwise.
        // Three names give "'a', 'b' or 'c'", and no names give "".
        if (k > 0) text += k + 1 == names.size() ? " or " : ", ";
        text += "'" + names[k] + "'";
    }
    return text;
}

}  // namespace catalogue_names
