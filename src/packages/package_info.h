#pragma once
// The package record, as the server's index and the local record files carry
// it, and its conversions: JSON in and out, the date text, the four-line
// information text, and comparison and sorting by name.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace package_info {

// Entries of the tag, language and platform lists are at most this many bytes.
// The record files carry them blank-padded to it; a record in memory holds
// them without trailing blanks.
inline constexpr std::size_t list_entry_width = 40;

using text_list = std::optional<std::vector<std::string>>;
using id_list = std::optional<std::vector<std::int32_t>>;

struct bare_package {
    std::int32_t id = 0;
    std::array<std::int32_t, 3> date{0, 0, 0};  // year, month, day
    std::optional<std::string> version;

    std::string package_date_string() const;
    bool operator==(const bare_package&) const = default;
};

struct package : bare_package {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> homepage;
    std::int32_t license = -1;
    text_list tags;
    text_list languages;
    text_list platforms;  // JSON key "platform"
    std::optional<std::string> url;
    id_list depends;      // JSON key "dependencies"
    id_list conflicts;
    // The archive's SHA-256 as the catalogue gives it, unchecked here: the
    // installer refuses a text that is not 64 hexadecimal digits. Unset when
    // the record has none (older servers).
    std::optional<std::string> sha256;

    bool operator==(const package&) const = default;
};

// The members of a record's JSON object, for readers that need only some.
using member_set = unsigned;
namespace members {
inline constexpr member_set name = 1u << 0, description = 1u << 1, version = 1u << 2, homepage = 1u << 3,
                            url = 1u << 4, id = 1u << 5, date = 1u << 6, license = 1u << 7, tags = 1u << 8,
                            languages = 1u << 9, platforms = 1u << 10, depends = 1u << 11, conflicts = 1u << 12,
                            sha256 = 1u << 13, all = (1u << 14) - 1;
}

// nullptr (an absent object) gives a record with every text and list unset.
package package_from_json(const nlohmann::json* object);
package package_from_json(const nlohmann::ordered_json* object);
// Parses text; text that is not a JSON object gives the absent-object record.
// With only some members asked for, the others stay as in the absent-object
// record, and reading stops once the last one asked for has been read: what
// follows it is not looked at, so a record whose tail is damaged still gives
// those members.
package package_from_json_text(std::string_view text, member_set wanted = members::all);
// A file that cannot be read or parsed gives the absent-object record.
package package_from_json_file(const std::string& path, member_set wanted = members::all);
// One record per element of a JSON array text, in order, as package_from_json
// makes them from the parsed array, but read without building the array:
// nothing unless the whole text is a JSON array.
std::optional<std::vector<package>> packages_from_json_array(std::string_view text);

std::string package_to_json(const package& p);
// "yyyy-mm-dd" in exactly 10 characters; values that do not fit show asterisks.
std::string package_date_string(const bare_package& p);
// Version, update date, description and platforms on four lines.
std::string package_to_multiline_string(const package& p);

bool package_lt(const package& a, const package& b);
bool package_gt(const package& a, const package& b);
// Stable, ascending by name without regard to the case of A-Z.
void sort_alphabetically(std::vector<package>& pkgs);

// Trimmed value of an optional text ("" when unset).
std::string_view text_of(const std::optional<std::string>& s);

}  // namespace package_info
