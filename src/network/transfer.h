#pragma once
// One GET exchange with every transfer setting of the client applied. Private
// to the network layer; networking.cpp turns its outcome into a body or a file.
#include <functional>
#include <memory>
#include <optional>
#include <vector>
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
    // A 304 answer to a request that carried validators.
    bool not_modified = false;
    // The ETag and Last-Modified of the last answer (see body_validators).
    body_validators validators;
    // The request never started for want of something on this machine (the
    // transport library cannot be loaded): no other source would do better.
    bool not_started_here = false;
};

// One GET with every setting applied, ready to run alone (perform_get) or
// beside others (transfer_many). url must already be free of trailing blanks.
// Bodies of answers other than 200 never reach the sink.
class get_request {
public:
    // Nothing, with the reason in why, when the request cannot be made.
    // With if_changed, the request asks for a body other than the one it
    // names (a conditional GET) and a 304 answer is no failure.
    static std::optional<get_request> make(const std::string& url, body_sink sink, progress_observer progress,
                                           const body_validators* if_changed = nullptr, std::string* why = nullptr);
    ~get_request();
    get_request(get_request&&) noexcept;
    get_request& operator=(get_request&&) noexcept;

    // The easy handle, for a multi handle (a CURL*; void* keeps curl.h out).
    void* easy() const;
    // The outcome once libcurl has finished it with curl_code (a CURLcode).
    transfer_result finish(int curl_code);

private:
    struct parts;
    explicit get_request(std::unique_ptr<parts> p);
    std::unique_ptr<parts> parts_;  // stable addresses for libcurl's callbacks
};

// Runs one request to its end.
transfer_result perform_get(const std::string& url, const body_sink& sink,
                            const progress_observer& progress, const body_validators* if_changed = nullptr);

// Runs requests side by side, at most max_parallel at a time, started in
// their order. done(index, outcome) is called on this thread as each one
// ends, in the order they end; keep_going() is asked between rounds. When
// either answers false, the transfers still running are abandoned and the
// call returns.
void transfer_many(std::vector<get_request>& requests, std::size_t max_parallel,
                   const std::function<bool(std::size_t, const transfer_result&)>& done,
                   const std::function<bool()>& keep_going);

// True when the URL's path (decoded, query and fragment excluded) ends in
// exactly ".json" from its last ".".
bool is_json_request(const std::string& url);

}  // namespace networking::detail
