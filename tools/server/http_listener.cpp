#include "tools/common/fd_owner.h"
#include "tools/server/http_listener.h"

#include <fcntl.h>
#include <linux/tcp.h>  // struct tcp_info with tcpi_bytes_received (glibc's lacks it)
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <microhttpd.h>

namespace package_server {

namespace {

// What one connection may hold while its request is read. The request line,
// every header line and the records that index them live in this pool; when
// it is full, the library answers 431 (414 for an over-long request line)
// and closes the connection. That caps the number and the total size of
// header lines at once: a client that sends header lines without end costs
// this much and no more. Real clients send well under 2 KiB of headers.
constexpr std::size_t connection_memory = 64 * 1024;
// Every connection has a thread of its own, so a fault may hold its request
// for as long as it likes; this caps the threads, and with them the memory.
constexpr unsigned connection_limit = 256;
// Seconds without progress before a connection is closed.
constexpr unsigned idle_timeout_seconds = 10;
// From the first byte of a request (or of the TLS handshake before it) to
// its end: the header block and any body, which a GET has no use for.
// Progress alone does not keep a connection: a client that sends a byte
// every few seconds would otherwise hold it for days before the memory limit
// is reached. Real clients send their headers in one go.
constexpr std::chrono::seconds request_deadline{5};
// How often connections are checked against the deadline.
constexpr std::chrono::milliseconds watch_interval{200};
// The largest piece of a streamed body asked for at once.
constexpr std::size_t stream_block = 64 * 1024;

struct addrinfo_deleter {
    void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

using tools::fd_owner;

// A listening socket on the first address that bind resolves to, or -1 with
// the system's reason for the last address tried in why.
int open_listener(const std::string& bind, int port, std::string* why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int rc = getaddrinfo(bind.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
        *why = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
        return -1;
    }
    std::unique_ptr<addrinfo, addrinfo_deleter> owner(found);
    *why = "no address to listen on";
    for (addrinfo* a = found; a; a = a->ai_next) {
        fd_owner s(::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        const int on = 1;
        if (s.fd < 0 || ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            ::bind(s.fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(s.fd, SOMAXCONN) != 0) {
            *why = std::strerror(errno);
            continue;
        }
        return s.release();
    }
    return -1;
}

int bound_port(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
    if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    return -1;
}

// What the listener keeps about one request between the library's calls.
struct request_state {
    std::string target;  // as sent: the path is decoded later, the query never
    bool headers_seen = false;
};

struct response_deleter {
    void operator()(MHD_Response* r) const { MHD_destroy_response(r); }
};

ssize_t read_body(void* cls, std::uint64_t pos, char* buf, std::size_t max) {
    try {
        std::ptrdiff_t n = (*static_cast<body_reader*>(cls))(pos, buf, max);
        if (n > 0) return n;
        return n == body_end ? MHD_CONTENT_READER_END_OF_STREAM : MHD_CONTENT_READER_END_WITH_ERROR;
    } catch (...) {
        return MHD_CONTENT_READER_END_WITH_ERROR;
    }
}

void free_body(void* cls) { delete static_cast<body_reader*>(cls); }

MHD_Result add_header(void* cls, MHD_ValueKind, const char* key, const char* value) {
    try {
        static_cast<http_request*>(cls)->headers.emplace_back(key, value ? value : "");
        return MHD_YES;
    } catch (...) {
        return MHD_NO;
    }
}

MHD_Result send_response(MHD_Connection* c, http_response& res) {
    std::unique_ptr<MHD_Response, response_deleter> r;
    if (res.reader) {
        auto reader = std::make_unique<body_reader>(std::move(res.reader));
        r.reset(MHD_create_response_from_callback(res.length ? *res.length : MHD_SIZE_UNKNOWN,
                                                  stream_block, &read_body, reader.get(),
                                                  &free_body));
        if (r) reader.release();  // the response frees it
    } else {
        r.reset(MHD_create_response_from_buffer(res.body.size(), res.body.data(),
                                                MHD_RESPMEM_MUST_COPY));
    }
    if (!r) return MHD_NO;
    if (!res.content_type.empty())
        MHD_add_response_header(r.get(), MHD_HTTP_HEADER_CONTENT_TYPE, res.content_type.c_str());
    // The library refuses values with line breaks, so no header can be
    // smuggled in through a path.
    for (const auto& [name, value] : res.headers)
        MHD_add_response_header(r.get(), name.c_str(), value.c_str());
    // The response is reference-counted: the queued one lives on after ours.
    return MHD_queue_response(c, static_cast<unsigned>(res.status), r.get());
}

http_response answer(const request_callback& on_request, const http_request& req) {
    http_response res;
    if (req.method != MHD_HTTP_METHOD_GET && req.method != MHD_HTTP_METHOD_HEAD) {
        res.set_text(MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed\n", "text/plain");
        res.headers.emplace_back(MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
        return res;
    }
    try {
        return on_request(req);
    } catch (...) {
        res = http_response{};
        res.set_text(MHD_HTTP_INTERNAL_SERVER_ERROR, "internal server error\n", "text/plain");
        return res;
    }
}

}  // namespace

// Cuts connections whose request (header block and any body) is not in
// within request_deadline of its first byte. The library knows no such
// deadline, only an idle timeout, so each connection is followed here: a
// copy of its socket, whether it is reading a request, and since when
// bytes have been arriving for that request (the kernel's count of received
// bytes tells when the first one came, however long the connection sat idle
// before). A connection past its deadline is shut down; the library then
// sees the end of the stream and closes it as it would any other.
class connection_watch {
public:
    connection_watch() = default;
    ~connection_watch() {
        stop();
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [c, w] : connections_) ::close(w.fd);
    }

    void start() { thread_ = std::thread([this] { run(); }); }
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    // The socket is copied so that shutting it down can never reach another
    // connection that has been given the same descriptor number.
    void opened(MHD_Connection* c, int fd) {
        const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (own < 0) return;  // not followed: the idle timeout still applies
        std::lock_guard<std::mutex> lock(mutex_);
        auto [it, added] = connections_.try_emplace(c);
        if (!added) ::close(it->second.fd);
        it->second = watched{own};
    }
    // Headers and any body are in: the answer may take as long as it takes.
    void request_read(MHD_Connection* c) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = connections_.find(c);
        if (it != connections_.end()) it->second.reading = false;
    }
    // The answer is sent; the next request's clock starts with its first byte.
    void request_done(MHD_Connection* c) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = connections_.find(c);
        if (it == connections_.end()) return;
        auto& w = it->second;
        w.reading = true;
        w.first_byte.reset();
        w.bytes_before = received_bytes(w.fd).value_or(0);
    }
    void closed(MHD_Connection* c) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = connections_.find(c);
        if (it == connections_.end()) return;
        ::close(it->second.fd);
        connections_.erase(it);
    }

private:
    struct watched {
        int fd = -1;
        bool reading = true;
        std::uint64_t bytes_before = 0;  // received before the current request
        std::optional<std::chrono::steady_clock::time_point> first_byte;
        bool cut = false;
    };

    static std::optional<std::uint64_t> received_bytes(int fd) {
        tcp_info info{};
        socklen_t len = sizeof info;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
            len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
            return std::nullopt;
        return info.tcpi_bytes_received;
    }

    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!wake_.wait_for(lock, watch_interval, [this] { return stopping_; })) {
            const auto now = std::chrono::steady_clock::now();
            for (auto& [c, w] : connections_) {
                if (!w.reading || w.cut) continue;
                if (!w.first_byte) {
                    // Without the count, the clock starts now: stricter, never looser.
                    const auto got = received_bytes(w.fd);
                    if (!got || *got > w.bytes_before) w.first_byte = now;
                    continue;
                }
                if (now - *w.first_byte >= request_deadline) {
                    ::shutdown(w.fd, SHUT_RDWR);
                    w.cut = true;
                }
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::unordered_map<MHD_Connection*, watched> connections_;
    std::thread thread_;
};

// The library's callbacks. None may let an exception through into C.
struct listener_callbacks {
    // The target as sent: the library decodes the path and the query before
    // the handler sees them, and an account query must be read undecoded.
    static void* on_uri(void*, const char* uri, MHD_Connection*) {
        try {
            return new request_state{uri ? uri : ""};
        } catch (...) {
            return nullptr;
        }
    }

    // Also called for requests refused before the handler saw them (a header
    // block that did not fit), once on_uri has made their state.
    static void on_completed(void* cls, MHD_Connection* c, void** req_cls, MHD_RequestTerminationCode) {
        delete static_cast<request_state*>(*req_cls);
        *req_cls = nullptr;
        try {
            static_cast<http_listener*>(cls)->watch_->request_done(c);
        } catch (...) {
        }
    }

    static void on_connection(void* cls, MHD_Connection* c, void**, MHD_ConnectionNotificationCode code) {
        auto& watch = *static_cast<http_listener*>(cls)->watch_;
        try {
            if (code == MHD_CONNECTION_NOTIFY_STARTED) {
                const auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
                if (info) watch.opened(c, info->connect_fd);
            } else {
                watch.closed(c);
            }
        } catch (...) {
        }
    }

    static MHD_Result on_access(void* cls, MHD_Connection* c, const char*, const char* method,
                                const char*, const char*, std::size_t* upload_size,
                                void** req_cls) {
        auto* self = static_cast<http_listener*>(cls);
        auto* state = static_cast<request_state*>(*req_cls);
        if (!state) return MHD_NO;
        // The first call comes with the headers; answering waits for the end
        // of the request, so a body (which a GET should not have) is read and
        // dropped rather than taken for the next request.
        if (!state->headers_seen) {
            state->headers_seen = true;
            return MHD_YES;
        }
        if (*upload_size != 0) {
            *upload_size = 0;
            return MHD_YES;
        }
        try {
            self->watch_->request_read(c);
            http_request req;
            req.method = method;
            split_target(state->target, req);
            MHD_get_connection_values(c, MHD_HEADER_KIND, &add_header, &req);
            http_response res = answer(self->on_request_, req);
            if (self->log_) self->log_->write(req, res.status);
            return send_response(c, res);
        } catch (...) {
            return MHD_NO;
        }
    }
};

void http_listener::daemon_deleter::operator()(MHD_Daemon* d) const { MHD_stop_daemon(d); }

http_listener::http_listener(request_callback on_request, access_log* log)
    : on_request_(std::move(on_request)), log_(log) {}

http_listener::~http_listener() {
    // The watch stops cutting first; the stopping daemon still reports the
    // connections it closes.
    if (watch_) watch_->stop();
    daemon_.reset();
}

std::unique_ptr<http_listener> http_listener::start(const listener_options& options,
                                                    request_callback on_request, access_log* log,
                                                    std::string* why) {
    const bool tls = !options.cert_pem.empty() || !options.key_pem.empty();
    if (tls && MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
        if (why) *why = "this libmicrohttpd cannot serve HTTPS";
        return nullptr;
    }
    std::unique_ptr<http_listener> self(new http_listener(std::move(on_request), log));
    self->watch_ = std::make_unique<connection_watch>();
    self->cert_pem_ = options.cert_pem;
    self->key_pem_ = options.key_pem;

    std::string socket_failure;
    const int fd = open_listener(options.bind, options.port, &socket_failure);
    self->port_ = fd < 0 ? -1 : bound_port(fd);
    if (fd < 0 || self->port_ <= 0) {
        if (fd >= 0) {
            socket_failure = std::strerror(errno);
            ::close(fd);
        }
        if (why)
            *why = "cannot listen on " + options.bind + ":" + std::to_string(options.port) + ": " + socket_failure;
        return nullptr;
    }

    std::vector<MHD_OptionItem> items = {
        {MHD_OPTION_LISTEN_SOCKET, fd, nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(connection_memory), nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, connection_limit, nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, idle_timeout_seconds, nullptr},
        {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&listener_callbacks::on_uri),
         nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED,
         reinterpret_cast<intptr_t>(&listener_callbacks::on_completed), self.get()},
        {MHD_OPTION_NOTIFY_CONNECTION,
         reinterpret_cast<intptr_t>(&listener_callbacks::on_connection), self.get()},
    };
    if (options.per_address_limit > 0)
        items.push_back({MHD_OPTION_PER_IP_CONNECTION_LIMIT, options.per_address_limit, nullptr});
    if (tls) {
        items.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, self->cert_pem_.data()});
        items.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, self->key_pem_.data()});
    }
    items.push_back({MHD_OPTION_END, 0, nullptr});
    // A thread per connection lets a fault block its request without holding
    // up the others.
    const unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD |
                           MHD_USE_AUTO | (tls ? MHD_USE_TLS : 0);
    // The library owns the socket from here on, whether it starts or not.
    MHD_Daemon* d = MHD_start_daemon(flags, 0, nullptr, nullptr, &listener_callbacks::on_access,
                                     self.get(), MHD_OPTION_ARRAY, items.data(), MHD_OPTION_END);
    if (!d) {
        if (why) *why = tls ? "cannot use the certificate or key" : "cannot start listening";
        return nullptr;
    }
    self->daemon_.reset(d);
    self->watch_->start();
    return self;
}

}  // namespace package_server
