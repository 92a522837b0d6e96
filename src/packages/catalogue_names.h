#pragma once
// Names that a mistyped one was probably meant to be: the suggestions behind
// "did you mean" for package names and for the command line's subcommands.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace catalogue_names {

// Edits (insert, delete, replace one character, swap two neighbours) between
// a and b, ignoring the case of A-Z.
std::size_t edit_distance(std::string_view a, std::string_view b);

// Up to limit names of candidates within 2 edits of typed, or a third of
// typed's length when that is more, closest first, candidates' order among
// equals. A name equal to typed (but for case) is not a suggestion.
std::vector<std::string> similar_names(std::string_view typed, const std::vector<std::string>& candidates,
                                       std::size_t limit = 3);

// True once a refresh has written the catalogue, empty or not.
bool catalogue_exists();
// Every package name of the catalogue, in its order.
std::vector<std::string> all_names();

// "'a'", "'a' or 'b'", "'a', 'b' or 'c'".
std::string quoted_choice(const std::vector<std::string>& names);

}  // namespace catalogue_names
