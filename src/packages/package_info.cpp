// Package records and their JSON form.
//
// The JSON object written for a record has its members in a fixed order:
// "name", "description", "version", "homepage", "url", "_id", "date",
// "license", then "tags", "platform", "languages", "dependencies",
// "conflicts", each list only when it is set, and "sha256" only when the
// record has it (the record files keep it, so the check survives a refresh). List entries of the three text
// lists are written with their full 40 characters, trailing blanks included,
// because that is how the local record files have always carried them.
#include "packages/package_info.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <nlohmann/json.hpp>

#include "text/string_helpers.h"
#include "text/utf8.h"

namespace package_info {

namespace {

using string_helpers::fixed_width;
using string_helpers::trim_right;

// Serialising is recursive: a value nested deeper than this (outside input
// can nest arrays a hundred thousand deep) would overflow the stack, so it
// gives an empty text instead. Checked without recursion.
constexpr std::size_t max_text_nesting = 256;

// The four-line text is held in this many bytes.
constexpr std::size_t max_multiline_length = 2048;

template <class Json>
bool nested_deeper_than(const Json& v, std::size_t limit) {
    std::vector<std::pair<const Json*, std::size_t>> pending{{&v, 1}};
    while (!pending.empty()) {
        auto [j, depth] = pending.back();
        pending.pop_back();
        if (depth > limit) return true;
        if (j->is_structured())
            for (const auto& child : *j) pending.emplace_back(&child, depth + 1);
    }
    return false;
}

template <class Json>
std::string as_text(const Json& v) {
    if (v.is_string()) return v.template get<std::string>();
    if (nested_deeper_than(v, max_text_nesting)) return {};
    return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

template <class Json>
std::optional<std::string> text_member(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::string();
    return as_text(*it);
}

// A whole decimal integer (optionally signed) that fits 32 bits.
std::optional<std::int32_t> parse_int(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::int32_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return value;
}

template <class Json>
std::optional<std::int32_t> as_int(const Json& v) {
    if (v.is_number_integer() || v.is_number_unsigned()) {
        const auto n = v.template get<long long>();
        if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max())
            return std::nullopt;
        return static_cast<std::int32_t>(n);
    }
    if (v.is_number_float()) {
        const double d = v.template get<double>();
        if (!(d >= std::numeric_limits<std::int32_t>::min() && d <= std::numeric_limits<std::int32_t>::max()))
            return std::nullopt;
        return static_cast<std::int32_t>(d);
    }
    if (v.is_string()) return parse_int(string_helpers::trim(v.template get_ref<const std::string&>()));
    return std::nullopt;
}

// The licence is read as free-form text: leading blanks skipped, the first
// item ends at a blank, a comma or the end, and must be an integer.
std::int32_t parse_license(const std::string& text) {
    std::string_view s(text);
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    const auto end = s.find_first_of(" ,");
    return parse_int(s.substr(0, end)).value_or(-1);
}

// A list entry cut to its width without splitting a UTF-8 sequence (a split
// one could not be written back as JSON unchanged), then blank-padded.
std::string list_entry(const std::string& text) {
    return fixed_width(utf8::cut(text, list_entry_width), list_entry_width);
}

template <class Json>
text_list text_list_member(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_array()) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(it->size());
    for (const auto& e : *it) out.push_back(list_entry(as_text(e)));
    return out;
}

template <class Json>
id_list id_list_member(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_array()) return std::nullopt;
    std::vector<std::int32_t> out;
    out.reserve(it->size());
    for (const auto& e : *it)
        if (auto n = as_int(e)) out.push_back(*n);
    return out;
}

template <class Json>
package from_object(const Json* object) {
    package p;
    if (!object || !object->is_object()) return p;
    const Json& o = *object;
    p.name = text_member(o, "name");
    p.description = text_member(o, "description");
    p.version = text_member(o, "version");
    p.homepage = text_member(o, "homepage");
    p.url = text_member(o, "url");
    if (auto it = o.find("_id"); it != o.end()) p.id = as_int(*it).value_or(0);
    if (auto it = o.find("date"); it != o.end() && it->is_array())
        for (std::size_t k = 0; k < 3 && k < it->size(); ++k) p.date[k] = as_int((*it)[k]).value_or(0);
    p.tags = text_list_member(o, "tags");
    p.languages = text_list_member(o, "languages");
    p.platforms = text_list_member(o, "platform");
    if (auto it = o.find("license"); it != o.end()) p.license = parse_license(as_text(*it));
    p.depends = id_list_member(o, "dependencies");
    p.conflicts = id_list_member(o, "conflicts");
    if (auto it = o.find("sha256"); it != o.end()) p.sha256 = as_text(*it);
    return p;
}

// A number in a fixed-width column of the reports and the date text:
// right-aligned in `width` columns, at least `min_digits` digits, and
// asterisks when it does not fit, so that a column never pushes the next one.
std::string edit_int(std::int32_t value, int width, int min_digits) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%*.*d", width, min_digits, value);
    std::string s(buf);
    if (static_cast<int>(s.size()) > width) return std::string(static_cast<std::size_t>(width), '*');
    return s;
}

std::string folded_name(const package& p) {
    std::string s(p.name.value_or(""));
    string_helpers::tolower(s);
    return s;
}

// Compares as if the shorter text were padded with blanks.
int compare_padded(std::string_view a, std::string_view b) {
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t k = 0; k < n; ++k) {
        const auto ca = static_cast<unsigned char>(k < a.size() ? a[k] : ' ');
        const auto cb = static_cast<unsigned char>(k < b.size() ? b[k] : ' ');
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return 0;
}

}  // namespace

std::string_view text_of(const std::optional<std::string>& s) {
    return s ? trim_right(*s) : std::string_view();
}

package package_from_json(const nlohmann::json* object) { return from_object(object); }
package package_from_json(const nlohmann::ordered_json* object) { return from_object(object); }

package package_from_json_text(std::string_view text) {
    auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return package{};
    return package_from_json(&doc);
}

package package_from_json_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return package{};
    std::ostringstream ss;
    ss << in.rdbuf();
    return package_from_json_text(ss.str());
}

std::string package_to_json(const package& p) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["name"] = p.name.value_or("");
    o["description"] = p.description.value_or("");
    o["version"] = p.version.value_or("");
    o["homepage"] = p.homepage.value_or("");
    o["url"] = p.url.value_or("");
    o["_id"] = p.id;
    o["date"] = {p.date[0], p.date[1], p.date[2]};
    o["license"] = p.license;
    auto put_texts = [&](const char* key, const text_list& list) {
        if (!list) return;
        auto arr = nlohmann::ordered_json::array();
        for (const auto& e : *list) arr.push_back(fixed_width(e, list_entry_width));
        o[key] = std::move(arr);
    };
    auto put_ids = [&](const char* key, const id_list& list) {
        if (list) o[key] = *list;
    };
    put_texts("tags", p.tags);
    put_texts("platform", p.platforms);
    put_texts("languages", p.languages);
    put_ids("dependencies", p.depends);
    put_ids("conflicts", p.conflicts);
    if (p.sha256) o["sha256"] = *p.sha256;
    // A list entry cut at 40 bytes can split a UTF-8 sequence; replace rather
    // than fail.
    return o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string package_date_string(const bare_package& p) {
    return edit_int(p.date[0], 4, 1) + "-" + edit_int(p.date[1], 2, 2) + "-" + edit_int(p.date[2], 2, 2);
}

std::string bare_package::package_date_string() const { return package_info::package_date_string(*this); }

std::string package_to_multiline_string(const package& p) {
    // The fields are the catalogue's texts, escaped: a line feed in one must
    // not pass for a line of the report.
    using string_helpers::shown_text;
    std::string s = "Version: ";
    s += shown_text(text_of(p.version));
    s += "\nUpdated on: ";
    s += package_date_string(p);
    s += "\nDescription: ";
    s += shown_text(text_of(p.description));
    s += "\nPlatforms:";
    if (p.platforms)
        for (const auto& entry : *p.platforms) {
            s += ' ';
            s += shown_text(trim_right(entry));
        }
    // Shown as UTF-8 text: a split character would not draw.
    s.resize(utf8::cut(s, max_multiline_length).size());
    return s;
}

bool package_lt(const package& a, const package& b) {
    return compare_padded(folded_name(a), folded_name(b)) < 0;
}

bool package_gt(const package& a, const package& b) {
    return compare_padded(folded_name(a), folded_name(b)) > 0;
}

void sort_alphabetically(std::vector<package>& pkgs) {
    // Packages whose folded names are equal keep their catalogue order, so a
    // stable sort. The keys are folded once, not once per comparison, which
    // matters at tens of thousands of packages.
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(pkgs.size());
    for (std::size_t k = 0; k < pkgs.size(); ++k) keys.emplace_back(folded_name(pkgs[k]), k);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& x, const auto& y) {
        return compare_padded(x.first, y.first) < 0;
    });
    std::vector<package> sorted;
    sorted.reserve(pkgs.size());
    for (auto& [key, index] : keys) sorted.push_back(std::move(pkgs[index]));
    pkgs = std::move(sorted);
}

}  // namespace package_info
