#pragma once
// Owners of the libcurl objects a request uses. Private to the network layer:
// nothing above it sees a curl type.
//
// A request needs its header list to outlive curl_easy_perform, so the easy
// handle owns the list: both go away together, the handle first.
#include "network/curl_library.h"

#include <memory>
#include <optional>
#include <string>

namespace networking {

struct curl_easy_deleter {
    void operator()(CURL* h) const noexcept { curl::easy_cleanup(h); }
};
struct curl_slist_deleter {
    void operator()(curl_slist* l) const noexcept { curl::slist_free_all(l); }
};
struct curl_url_deleter {
    void operator()(CURLU* u) const noexcept { curl::url_cleanup(u); }
};
struct curl_text_deleter {
    void operator()(char* s) const noexcept { curl::free(s); }
};

using curl_url_ptr = std::unique_ptr<CURLU, curl_url_deleter>;
using curl_text_ptr = std::unique_ptr<char, curl_text_deleter>;

// One easy handle per request; move-only.
class curl_handle {
public:
    // An empty owner when libcurl could not make a handle (or be loaded).
    static curl_handle make() { return curl_handle(curl::easy_init()); }

    curl_handle(curl_handle&&) noexcept = default;
    curl_handle& operator=(curl_handle&&) noexcept = default;
    curl_handle(const curl_handle&) = delete;
    curl_handle& operator=(const curl_handle&) = delete;
    ~curl_handle() = default;

    explicit operator bool() const noexcept { return easy_ != nullptr; }
    CURL* get() const noexcept { return easy_.get(); }

    // Adds "Name: value" to the request's header list; false when out of memory.
    bool add_header(const char* line) noexcept {
        curl_slist* grown = curl::slist_append(headers_.get(), line);
        if (!grown) return false;
        headers_.release();  // curl_slist_append returns the same list, extended
        headers_.reset(grown);
        return true;
    }
    // Hands the collected header list to the handle (it stays owned here).
    bool apply_headers() noexcept {
        return curl::easy_setopt(easy_.get(), CURLOPT_HTTPHEADER, headers_.get()) == CURLE_OK;
    }

private:
    explicit curl_handle(CURL* easy) noexcept : easy_(easy) {}

    // Declared first so that it is destroyed after the handle that points to it.
    std::unique_ptr<curl_slist, curl_slist_deleter> headers_;
    std::unique_ptr<CURL, curl_easy_deleter> easy_;
};

}  // namespace networking
