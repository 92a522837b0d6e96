#pragma once
// The HTTP and HTTPS side of cvpm-server: listens, reads requests, hands each
// one to the request logic as an http_request and sends back its
// http_response. Built on libmicrohttpd, whose per-connection memory limit
// bounds what one request may make the server keep (see http_listener.cpp).
// A request's header block must be complete within a few seconds of its
// first byte, so that clients sending a byte now and then cannot hold
// connections for ever.
#include <functional>
#include <memory>
#include <string>

#include "tools/server/access_log.h"
#include "tools/server/http_message.h"

struct MHD_Daemon;

namespace package_server {

struct listener_options {
    std::string bind = "127.0.0.1";  // an address or a host name
    int port = 0;                    // 0 picks a free one
    // PEM texts; both set means HTTPS.
    std::string cert_pem;
    std::string key_pem;
    // Connections one client address may hold open at once; 0 for no bound
    // of its own (only the total). Further ones are closed at once.
    unsigned per_address_limit = 0;
};

// Far below the total a listener takes (256), so that a few addresses cannot
// take every connection, and far above what one real client opens at once.
inline constexpr unsigned default_per_address_limit = 16;

class connection_watch;

// Called on one of the listener's threads, several at once; may block.
using request_callback = std::function<http_response(const http_request&)>;

class http_listener {
public:
    // Listening and answering when it returns. Nothing, with the reason in why,
    // when the address cannot be bound or TLS cannot use the certificate and
    // key. log may be null.
    static std::unique_ptr<http_listener> start(const listener_options& options,
                                                request_callback on_request, access_log* log,
                                                std::string* why = nullptr);
    // Stops taking connections, closes the open ones and waits for their
    // threads: release anything that holds a request first.
    ~http_listener();
    http_listener(const http_listener&) = delete;
    http_listener& operator=(const http_listener&) = delete;

    int port() const { return port_; }

    struct daemon_deleter {
        void operator()(MHD_Daemon* d) const;
    };

private:
    http_listener(request_callback on_request, access_log* log);
    

    request_callback on_request_;
    access_log* log_;
    std::string cert_pem_, key_pem_;  // read by the TLS library while it runs
    int port_ = 0;
    // Declared before the daemon, which reports to it until it has stopped.
    std::unique_ptr<connection_watch> watch_;
    std::unique_ptr<MHD_Daemon, daemon_deleter> daemon_;

    friend struct listener_callbacks;
};

}  // namespace package_server
