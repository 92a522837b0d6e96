#pragma once
// Why a transfer failed, in the user's terms: which host (or proxy) and port
// could not be reached and how, rather than libcurl's own sentence. Private
// to the network layer.
#include <curl/curl.h>

#include <string>

namespace networking::detail {

// rc is the outcome of curl_easy_perform on easy; url is the request as made
// (its query is never shown); detail is libcurl's error buffer, used only for
// codes that have no text of their own here.
std::string describe_transfer_failure(CURL* easy, CURLcode rc, const std::string& url, const char* detail);

// The proxy the environment names for requests over scheme ("http" or
// "https"), read from the variables libcurl reads, as "host:port"; "" when it
// names none. Whether a request went through it is libcurl's decision (its
// no_proxy handling), which describe_transfer_failure asks of libcurl.
std::string proxy_for(const std::string& scheme);

}  // namespace networking::detail
