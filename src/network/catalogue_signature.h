#pragma once
// The check of a downloaded catalogue against the keys this machine trusts
// (config/trust.h). It sits between the download of the index and its
// parsing: what is parsed and saved is exactly what was verified.
#include <string>
#include <string_view>

namespace networking {

// Where a server keeps the signature of its index: the index's address with
// ".sig" added.
std::string signature_url(std::string_view index_url);

// True when the index may be used: no key is trusted (nothing is fetched
// then), or the signature at signature_url verifies these exact bytes with a
// trusted key. Otherwise false, with the reason for the user in why.
bool catalogue_signature_accepted(std::string_view index_bytes, std::string_view index_url,
                                  std::string* why = nullptr);

}  // namespace networking
