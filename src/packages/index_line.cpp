// Index line layout, shared by "available.csv" and "installed.csv":
//
//   columns 1-3   id, right-aligned, blank-filled
//   column  4     ","
//   columns 5-8   year
//   column  9     ","
//   columns 10-11 month
//   column  12    ","
//   columns 13-14 day
//   column  15    ","
//   column  16    one blank
//   from 17       the version text as stored
//
// followed by CR LF. For id 7, 2023-05-09, version 1.2.0:
//
//   "  7,2023, 5, 9, 1.2.0"
//
// A number too wide for its columns takes as many as it needs; the reader does
// not rely on columns but splits at commas, so such a line still reads back.
// The reader takes the first 80 characters, splits at the LAST comma (a
// version that holds commas reads back as its text after the last one) and
// reads the four numbers before it as blank- or comma-separated values.
// Line ends of LF alone are read as well, for files edited by hand.
#include "packages/index_line.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

namespace local_database {

using package_info::bare_package;

namespace {

bool is_blank(char c) { return c == ' '; }

// An optionally signed decimal integer that fits 32 bits, and nothing else.
std::optional<std::int32_t> parse_integer(std::string_view s) {
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
    }
    std::int32_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// The first four values of a free-form list: separated by a comma (blanks
// around it allowed) or by blanks. An empty value between two commas counts as
// damage, as does anything that is not an integer; values after the fourth
// are not looked at.
std::optional<std::array<std::int32_t, 4>> read_four_numbers(std::string_view s) {
    std::array<std::int32_t, 4> values{};
    std::size_t i = 0;
    auto skip_blanks = [&] {
        while (i < s.size() && is_blank(s[i])) ++i;
    };
    skip_blanks();
    for (auto& value : values) {
        const std::size_t start = i;
        while (i < s.size() && !is_blank(s[i]) && s[i] != ',') ++i;
        const auto number = parse_integer(s.substr(start, i - start));
        if (!number) return std::nullopt;
        value = *number;
        skip_blanks();
        if (i < s.size() && s[i] == ',') {
            ++i;
            skip_blanks();
        }
    }
    return values;
}

// A version that held a line end would split its line in two and could forge
// a second entry; blanks keep the file one entry per line.
std::string one_line(std::string_view version) {
    std::string out(version);
    std::replace_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return out;
}

}  // namespace

std::string format_index_line(const bare_package& p) {
    char numbers[64];
    std::snprintf(numbers, sizeof numbers, "%3d,%4d,%2d,%2d, ", p.id, p.date[0], p.date[1],
                  p.date[2]);
    return numbers + one_line(p.version.value_or(""));
}

std::optional<bare_package> parse_available_line(std::string_view line) {
    line = line.substr(0, std::min(line.size(), index_line_read_width));
    const std::size_t last_comma = line.rfind(',');
    if (last_comma == std::string_view::npos) return std::nullopt;
    const auto numbers = read_four_numbers(line.substr(0, last_comma));
    if (!numbers) return std::nullopt;

    std::string_view version = line.substr(last_comma + 1);
    while (!version.empty() && is_blank(version.front())) version.remove_prefix(1);
    while (!version.empty() && is_blank(version.back())) version.remove_suffix(1);

    bare_package p;
    p.id = (*numbers)[0];
    p.date = {(*numbers)[1], (*numbers)[2], (*numbers)[3]};
    p.version = std::string(version);
    return p;
}

namespace {

// on_line(line) for each line of text, in place, its CR LF or LF dropped.
template <typename F>
void for_each_line(std::string_view text, F&& on_line) {
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        on_line(line);
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    for_each_line(text, [&](std::string_view line) { lines.push_back(line); });
    return lines;
}

std::size_t count_lines(std::string_view text) {
    const auto line_feeds = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    return line_feeds + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

std::vector<bare_package> parse_index_text(std::string_view text) {
    std::vector<bare_package> entries;
    for (const auto line : split_lines(text)) {
        if (auto p = parse_available_line(line)) entries.push_back(std::move(*p));
    }
    return entries;
}

std::vector<bare_package> parse_index_entries_of(std::string_view text, const std::unordered_set<std::int32_t>& ids) {
    std::vector<bare_package> entries;
    if (ids.empty()) return entries;
    // Nearly every line is another package's and is passed over on its first
    // word, so that word is looked up in a table of the wanted ids rather
    // than hashed, and the lines are taken in place rather than listed first:
    // both had cost more than the rest of a refresh that found the catalogue
    // unchanged.
    const auto bounds = std::minmax_element(ids.begin(), ids.end());
    const std::int32_t low = *bounds.first;
    const std::int32_t high = *bounds.second;
    const std::int64_t span = std::int64_t{high} - low + 1;
    std::vector<bool> table(span <= (1 << 20) ? static_cast<std::size_t>(span) : 0);
    if (!table.empty())
        for (const auto id : ids) table[static_cast<std::size_t>(id - low)] = true;
    const auto wanted = [&](std::int32_t id) {
        if (table.empty()) return ids.contains(id);
        return id >= low && id <= high && table[static_cast<std::size_t>(id - low)];
    };
    std::unordered_set<std::int32_t> found;
    for_each_line(text, [&](std::string_view line) {
        // The id is the first word of the line, as read_four_numbers reads it;
        // a line whose first word is another id is no entry of ids whether or
        // not the rest of it is damaged. A first word that is no number is
        // left to the full reading.
        std::size_t i = 0;
        while (i < line.size() && is_blank(line[i])) ++i;
        std::size_t end = i;
        while (end < line.size() && !is_blank(line[end]) && line[end] != ',') ++end;
        if (const auto id = parse_integer(line.substr(i, end - i)); id && (!wanted(*id) || found.contains(*id)))
            return;
        auto p = parse_available_line(line);
        if (p && wanted(p->id) && found.insert(p->id).second) entries.push_back(std::move(*p));
    });
    return entries;
}

std::string index_text(const std::vector<bare_package>& entries) {
    std::string text;
    for (const auto& p : entries) {
        text += format_index_line(p);
        text += "\r\n";
    }
    return text;
}

}  // namespace local_database
