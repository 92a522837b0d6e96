#pragma once
// Checks the account query that clients append to login tests and archive
// downloads: "username=<e-mail>&password=<hex MD5(digest + salt)>&salt=<salt>",
// where digest is the hex MD5 of e-mail + password that the users file holds.
#include <map>
#include <string>
#include <string_view>

#include "tools/common/users_file.h"

namespace package_server {

// Splits a raw query at "&" and "=" and decodes %XX escapes. A "+" stays a
// "+": clients send e-mail addresses unencoded, and "+" is common in them.
// A repeated name keeps its first value.
std::map<std::string, std::string> parse_query(std::string_view raw_query);

// True when the raw query holds a %XX escape anywhere. The client never
// encodes its account query, and the web server in front routes account
// queries to an authentication instance by the user name as sent: a name or
// parameter spelled with escapes would reach an instance whose memory of
// used salts has never seen the plain spelling, so such queries are refused.
bool has_percent_escape(std::string_view raw_query);

// True when the query's user is known and its password is the salted digest
// for the query's (non-empty) salt.
bool is_valid_account_query(const tool_common::users_table& users,
                            const std::map<std::string, std::string>& query);

}  // namespace package_server
