#pragma once
// Hex MD5 as the package protocol uses it for account digests and salted
// login checks.
#include <string>
#include <string_view>

namespace tool_common {

// 32 lower-case hex characters of the MD5 digest of data; "" if the digest
// could not be computed.
std::string md5_hex(std::string_view data);

}  // namespace tool_common
