#pragma once
// What names the server's index that the saved catalogue was made from, so
// that the next refresh can ask the server whether it still has that index
// (a conditional request) instead of fetching and rewriting it whole.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/package_info.h"

namespace local_database {

struct index_validator {
    std::string index_url;      // the index it was fetched from
    std::string etag;           // the server's ETag for it, "" when it sent none
    std::string last_modified;  // the server's Last-Modified, "" when it sent none
    bool operator==(const index_validator&) const = default;
};

// The validator of the saved catalogue, only when that catalogue came from
// index_url and "available.csv" is still exactly what was saved with it.
// Nothing otherwise (never refreshed, another server, a catalogue written or
// damaged since, a validator file that cannot be read).
std::optional<index_validator> load_index_validator(std::string_view index_url);

// Removes the validator, before a catalogue is replaced: a crash while the
// new one is written must not leave it naming a catalogue half replaced.
// False when it exists and could not be removed.
bool forget_index_validator();

// Records v as the validator of the catalogue that save_available has just
// written from packages (atomically). False when it could not be written;
// the next refresh then fetches the whole index again, nothing worse.
bool save_index_validator(const index_validator& v, const std::vector<package_info::package>& packages);

}  // namespace local_database
