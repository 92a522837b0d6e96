#pragma once
// The package server's protocol: the index, the login test, and the
// authentication query that archive downloads carry.
#include <optional>
#include <string>
#include <vector>

#include "packages/package_info.h"

namespace server_requests {

// Seeds the program-wide generator from a non-deterministic source; called
// once by each program's main. Unseeded use seeds on first use.
void seed_random();

// Nothing when the server gave no answer; an empty list when the answer is not
// a JSON array.
std::optional<std::vector<package_info::package>> get_all_packages();

// True when the server accepted the stored account. No request without one.
bool test_login();

// "username=...&password=...&salt=..." with a fresh salt, or "" when no
// account is stored.
std::string auth_query_string();

// 10 letters from a to y.
std::string gensalt();

}  // namespace server_requests
