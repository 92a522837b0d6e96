// Package records and their JSON form.
//
// The JSON object written for a record has its members in a fixed order:
// "name", "description", "version", "homepage", "url", "_id", "date",
// "license", then "tags", "platform", "languages", "dependencies",
// "conflicts", each list only when it is set, and "sha256" only when the
// record has it (the record files keep it, so the check survives a refresh).
//
// Entries of the three text lists are written blank-padded to their full 40
// characters, because that is how the local record files have always carried
// them; the padding exists only in the file. A record in memory holds each
// entry cut to 40 bytes (never inside a UTF-8 character) and without trailing
// blanks, so nothing above this file ever sees the padding, and writing the
// entry back pads it to the same bytes it was read from.
#include "packages/package_info.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cerrno>
#include <limits>
#include <utility>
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

// A list entry as a record holds it: cut to its width without splitting a
// UTF-8 sequence (a split one could not be written back as JSON unchanged),
// trailing blanks dropped.
std::string list_entry(const std::string& text) { return std::string(trim_right(utf8::cut(text, list_entry_width))); }

template <class Json>
text_list text_list_of(const Json& v) {
    if (!v.is_array()) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(list_entry(as_text(e)));
    return out;
}

template <class Json>
id_list id_list_of(const Json& v) {
    if (!v.is_array()) return std::nullopt;
    std::vector<std::int32_t> out;
    out.reserve(v.size());
    for (const auto& e : v)
        if (auto n = as_int(e)) out.push_back(*n);
    return out;
}

// The member a key names; 0 for a key that no record field comes from.
member_set member_of(std::string_view key) {
    static constexpr std::pair<std::string_view, member_set> keys[] = {
        {"name", members::name},           {"description", members::description},
        {"version", members::version},     {"homepage", members::homepage},
        {"url", members::url},             {"_id", members::id},
        {"date", members::date},           {"license", members::license},
        {"tags", members::tags},           {"languages", members::languages},
        {"platform", members::platforms},  {"dependencies", members::depends},
        {"conflicts", members::conflicts}, {"sha256", members::sha256},
    };
    for (const auto& [name, member] : keys)
        if (name == key) return member;
    return 0;
}

constexpr member_set text_members =
    members::name | members::description | members::version | members::homepage | members::url | members::sha256;

std::optional<std::string>* text_field(package& p, member_set member) {
    switch (member) {
        case members::name: return &p.name;
        case members::description: return &p.description;
        case members::version: return &p.version;
        case members::homepage: return &p.homepage;
        case members::url: return &p.url;
        case members::sha256: return &p.sha256;
        default: return nullptr;
    }
}

// Sets the field that one member gives, from that member's value alone, the
// same whether the value comes from a parsed document or from a stream of
// parser events. Each member sets its field afresh, so that a key given twice
// ends as the last one says, as it does in a parsed document.
template <class Json>
void apply_member(package& p, member_set member, const Json& v) {
    if (auto* text = text_field(p, member)) {
        *text = as_text(v);
        return;
    }
    switch (member) {
        case members::id: p.id = as_int(v).value_or(0); break;
        case members::date:
            p.date = {0, 0, 0};
            if (v.is_array())
                for (std::size_t k = 0; k < 3 && k < v.size(); ++k) p.date[k] = as_int(v[k]).value_or(0);
            break;
        case members::license: p.license = parse_license(as_text(v)); break;
        case members::tags: p.tags = text_list_of(v); break;
        case members::languages: p.languages = text_list_of(v); break;
        case members::platforms: p.platforms = text_list_of(v); break;
        case members::depends: p.depends = id_list_of(v); break;
        case members::conflicts: p.conflicts = id_list_of(v); break;
        default: break;
    }
}

// The record of an object before any of its members is read: the five texts
// that were asked for are set and empty, everything else as for an absent
// object ("sha256" stays unset unless the object has it).
package object_record(member_set wanted) {
    package p;
    for (const member_set m : {members::name, members::description, members::version, members::homepage, members::url})
        if (wanted & m) *text_field(p, m) = std::string();
    return p;
}

template <class Json>
package from_object(const Json* object) {
    if (!object || !object->is_object()) return package{};
    package p = object_record(members::all);
    for (auto it = object->begin(); it != object->end(); ++it)
        if (const member_set m = member_of(it.key())) apply_member(p, m, it.value());
    return p;
}

// Records straight from the parser's events, without a document: one record
// for a JSON object (a record file), or one per element of a JSON array (the
// server's index). Member values go through apply_member, so the result is
// the one from_object gives for the parsed document. Texts are moved into
// their fields; lists and other structured values are built as small values of
// their own, one member at a time.
//
// A reader of one object may ask for some members only; it then stops at the
// first occurrence of the last one it needs, and the rest of the text is not
// read (not even checked).
class record_events {
public:
    using json = nlohmann::json;

    record_events(bool array_of_records, member_set wanted)
        : array_(array_of_records), wanted_(wanted), stop_when_complete_(!array_of_records && wanted != members::all) {}

    // The records of a whole array, or nothing when the text was no array.
    std::optional<std::vector<package>> take_records(bool parsed) {
        if (!parsed || !root_array_) return std::nullopt;
        return std::move(records_);
    }
    // The one record; the absent-object record unless the text was an object.
    package take_record(bool parsed) {
        if (stopped_ || (parsed && root_object_)) return std::move(current_);
        return package{};
    }

    bool null() { return scalar(json(nullptr)); }
    bool boolean(bool b) { return scalar(json(b)); }
    bool number_integer(json::number_integer_t n) { return scalar(json(n)); }
    bool number_unsigned(json::number_unsigned_t n) { return scalar(json(n)); }
    bool number_float(json::number_float_t d, const std::string&) { return scalar(json(d)); }
    bool binary(json::binary_t&) { return scalar(json()); }  // not in JSON text
    bool string(std::string& s) {
        if (at_member_value() && (member_ & text_members)) {
            *text_field(current_, member_) = std::move(s);
            return member_done();
        }
        return scalar(json(std::move(s)));
    }

    bool start_object(std::size_t) { return open(json::value_t::object); }
    bool start_array(std::size_t) { return open(json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string& k) {
        if (!building_.empty()) pending_key_ = std::move(k);
        else if (in_record_ && depth_ == record_depth_) member_ = member_of(k) & wanted_;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    bool at_member_value() const { return in_record_ && building_.empty() && depth_ == record_depth_ && member_; }

    // Where a new value goes inside the structured value being built.
    json& slot_in_built(json::value_t type) {
        json& parent = *building_.back();
        if (parent.is_array()) {
            parent.push_back(json(type));
            return parent.back();
        }
        return parent[pending_key_] = json(type);
    }

    bool scalar(json&& v) {
        if (!building_.empty()) {
            slot_in_built(v.type()) = std::move(v);
            return true;
        }
        if (at_member_value()) {
            apply_member(current_, member_, v);
            return member_done();
        }
        // A value that is no record: an element of the index that is not an
        // object (it still gives a record, as in a parsed document).
        if (array_ && root_array_ && depth_ == 1) records_.push_back(package{});
        return true;
    }

    bool open(json::value_t type) {
        const bool object = type == json::value_t::object;
        if (!building_.empty()) {
            building_.push_back(&slot_in_built(type));
        } else if (at_member_value()) {
            built_ = json(type);
            building_.push_back(&built_);
        } else if (depth_ == 0) {
            root_array_ = !object;
            root_object_ = object;
            if (!array_ && object) begin_record(1);
        } else if (array_ && root_array_ && depth_ == 1) {
            if (object) begin_record(2);
            else records_.push_back(package{});
        }
        ++depth_;
        return true;
    }

    bool close() {
        --depth_;
        if (!building_.empty()) {
            building_.pop_back();
            if (!building_.empty()) return true;
            apply_member(current_, member_, built_);
            built_ = json();
            return member_done();
        }
        if (in_record_ && depth_ == record_depth_ - 1) {
            in_record_ = false;
            if (array_) records_.push_back(std::move(current_));
        }
        return true;
    }

    void begin_record(std::size_t member_depth) {
        in_record_ = true;
        record_depth_ = member_depth;
        current_ = object_record(wanted_);
        seen_ = 0;
        member_ = 0;
    }

    // False stops the parser once every member asked for has been read.
    bool member_done() {
        seen_ |= member_;
        member_ = 0;
        if (stop_when_complete_ && (seen_ & wanted_) == wanted_) {
            stopped_ = true;
            return false;
        }
        return true;
    }

    const bool array_;
    const member_set wanted_;
    const bool stop_when_complete_;

    std::size_t depth_ = 0;  // containers open around the next value
    bool root_array_ = false;
    bool root_object_ = false;
    std::vector<package> records_;

    bool in_record_ = false;
    std::size_t record_depth_ = 0;  // the depth at which the record's members sit
    package current_;
    member_set member_ = 0;  // the member whose value comes next; 0 when not wanted
    member_set seen_ = 0;
    bool stopped_ = false;

    // A structured member value being built: its open containers, innermost last.
    json built_;
    std::vector<json*> building_;
    std::string pending_key_;
};

template <class Result>
Result read_events(std::string_view text, bool array_of_records, member_set wanted,
                   Result (record_events::*take)(bool)) {
    record_events events(array_of_records, wanted);
    bool parsed = false;
    try {
        parsed = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &events);
    } catch (...) {
        // No memory for a value: as good as no record.
        return Result{};
    }
    return (events.*take)(parsed);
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

package package_from_json_text(std::string_view text, member_set wanted) {
    return read_events(text, false, wanted, &record_events::take_record);
}

package package_from_json_file(const std::string& path, member_set wanted) {
    // Plain system calls: a catalogue of ten thousand records is read file by
    // file, and a stream per file cost more than the reading itself.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return package{};
    std::string text;
    char buf[16384];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            ok = false;
            break;
        }
    }
    ::close(fd);
    if (!ok) return package{};
    return package_from_json_text(text, wanted);
}

std::optional<std::vector<package>> packages_from_json_array(std::string_view text) {
    return read_events(text, true, members::all, &record_events::take_records);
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
            s += shown_text(entry);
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
