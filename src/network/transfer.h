#pragma once
// One GET exchange with every transfer setting of the client applied. Private
// to the network layer; networking.cpp turns its outcome into a body or a file.
#include <functional>
#include <string>
#include <string_view>

#include "network/networking.h"

namespace networking::detail {

// Receives the body of a 200 answer piece by piece; false stops the transfer.
using body_sink = std::function<bool(std::string_view)>;

struct transfer_result {
    // The whole body of a 200 answer arrived and nobody stopped the transfer.
    bool complete = false;
    // HTTP status of the last answer, 0 when none came.
    int status = 0;
    // Why the transfer failed, for the user: the transport error with the
    // host, or the HTTP status with the address (never its query, which may
    // carry the account's salted digest). Empty when it did not fail or when
    // the caller stopped it.
    std::string error;
};

// The URL without its query and fragment, fit to be shown.
std::string shown_url(const std::string& url);

// url must already be free of trailing blanks. Bodies of answers other than 200
// never reach the sink.
transfer_result perform_get(const std::string& url, const body_sink& sink,
                            const progress_observer& progress);

// True when the URL's path (decoded, query and fragment excluded) ends in
// exactly ".json" from its last ".".
bool is_json_request(const std::string& url);

}  // namespace networking::detail
