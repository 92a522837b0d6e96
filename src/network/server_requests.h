#pragma once
// The package server's protocol: the index, the login test, and the
// authentication query that archive downloads carry.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network/networking.h"
#include "packages/package_info.h"

namespace server_requests {

// Seeds the program-wide generator from a non-deterministic source; called
// once by each program's main. Unseeded use seeds on first use.
void seed_random();

// The catalogue: one record per element of the server's index, in its order.
// Nothing when the server gave no answer or an answer that is not a JSON array
// (a captive portal's login page, a cut or compressed body): a refresh must
// then keep the catalogue it has. "[]" is a valid, empty catalogue.
// progress may stop the transfer by answering false.
std::optional<std::vector<package_info::package>> get_all_packages(
    const networking::progress_observer& progress = {});

// The address of the package index on the configured server.
std::string index_url();

// The catalogue, asked for only when the server's index differs from the one
// that known names (see networking::get_url_if_changed). Either unchanged
// (the server answered 304: the copy that known names is current), or list
// as get_all_packages gives it, with the validators of the index it came from.
struct catalogue_answer {
    bool unchanged = false;
    std::optional<std::vector<package_info::package>> list;
    networking::body_validators validators;
    // Why there is no list, in a few words for the user; empty when there is
    // one or the saved copy is current. When no answer came (no_answer), the
    // transport's reason, and facts says what the transfer was; otherwise
    // what was wrong with the answer ("the server's answer is not a package
    // catalogue", or why its signature was refused: signature_refused).
    std::string failure;
    bool no_answer = false;
    networking::failure_facts facts;
    bool signature_refused = false;
};
// progress may stop the transfer by answering false.
catalogue_answer get_all_packages_if_changed(const networking::body_validators& known,
                                             const networking::progress_observer& progress = {});

// The records of an index text, as get_all_packages reads the server's answer:
// nothing unless the text is a JSON array. A text that is not UTF-8 as a whole
// is read as Latin-1, so one stray byte does not cost the whole catalogue.
std::optional<std::vector<package_info::package>> read_index(std::string_view text);

// True when the server accepted the stored account. No request without one.
bool test_login();

// "username=...&password=...&salt=..." with a fresh salt, or "" when no
// account is stored.
std::string auth_query_string();

// 10 letters from a to y.
std::string gensalt();

}  // namespace server_requests
