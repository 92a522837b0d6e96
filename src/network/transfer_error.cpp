#include "network/transfer_error.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/x509_vfy.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <system_error>

#include "network/curl_handle.h"
#include "network/transfer.h"
#include "network/transfer_limits.h"
#include "text/string_helpers.h"

namespace networking::detail {
namespace {

struct endpoint {
    std::string scheme;
    std::string host;  // as written in the address (IPv6 in brackets)
    std::string port;  // the scheme's port when the address names none

    std::string shown() const { return host + ":" + port; }
};

std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
    char* raw = nullptr;
    if (curl::url_get(u, part, &raw, flags) != CURLUE_OK || !raw) return std::nullopt;
    curl_text_ptr owned(raw);
    return std::string(owned.get());
}

std::optional<endpoint> endpoint_of(const std::string& url, const char* default_port = nullptr) {
    curl_url_ptr u(curl::url());
    if (!u || curl::url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    endpoint e;
    e.scheme = url_part(u.get(), CURLUPART_SCHEME).value_or("");
    e.host = url_part(u.get(), CURLUPART_HOST).value_or("");
    if (auto port = url_part(u.get(), CURLUPART_PORT)) e.port = *port;
    else if (default_port) e.port = default_port;
    else e.port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
    return e;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

const char* environment(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

// A host as a socket address shows it: IPv6 without its brackets; nothing
// when the host is a name rather than a numeric address.
std::optional<std::string> numeric_host(std::string host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    unsigned char buf[sizeof(in6_addr)];
    if (::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1) return host;
    return std::nullopt;
}

// Where a probe of libcurl's routing asked to connect: the first socket it
// wanted, as "address port". The probe never connects.
struct probe_target {
    std::string first;
};

std::size_t discard(char*, std::size_t size, std::size_t count, void*) noexcept { return size * count; }

curl_socket_t refuse_socket(void* data, curlsocktype, curl_sockaddr* address) noexcept {
    auto* target = static_cast<probe_target*>(data);
    if (!target->first.empty() || !address) return CURL_SOCKET_BAD;
    char text[INET6_ADDRSTRLEN] = {};
    unsigned port = 0;
    if (address->family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        port = ntohs(in->sin_port);
    } else if (address->family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        port = ntohs(in6->sin6_port);
    }
    try {
        target->first = std::string(text) + " " + std::to_string(port);
    } catch (...) {
    }
    return CURL_SOCKET_BAD;
}

// Whether libcurl sent the request for server through the proxy, asked of
// libcurl itself rather than by a rule of our own beside it: a copy of the
// transfer's handle (same options, same environment) runs once more with
// every socket refused before it opens, and names that would need the
// resolver pinned to documentation addresses, so nothing leaves the machine.
// Whichever of the two it asks for first is where it routes the request; its
// no_proxy handling (CIDR ranges included) decides, as it did for the
// transfer.
bool routed_through_proxy(CURL* easy, const std::string& url, const endpoint& server, const endpoint& proxy) {
    const std::unique_ptr<CURL, curl_easy_deleter> probe(curl::easy_duphandle(easy));
    if (!probe) return true;  // no way to ask: the environment names a proxy
    // A name resolves to an address of its own; a numeric host is itself.
    constexpr const char* proxy_stand_in = "192.0.2.1";
    constexpr const char* server_stand_in = "192.0.2.2";
    const auto proxy_address = numeric_host(proxy.host);
    const auto server_address = numeric_host(server.host);
    curl_slist* pins = nullptr;
    const auto pin = [&](const endpoint& e, const char* stand_in) {
        const std::string entry = e.host + ":" + e.port + ":" + stand_in;
        if (curl_slist* more = curl::slist_append(pins, entry.c_str())) pins = more;
    };
    if (!proxy_address) pin(proxy, proxy_stand_in);
    if (!server_address) pin(server, server_stand_in);
    const std::unique_ptr<curl_slist, curl_slist_deleter> pinned(pins);
    probe_target target;
    // The copy would write its own failure into the transfer's error buffer.
    char probe_error[CURL_ERROR_SIZE] = {};
    curl::easy_setopt(probe.get(), CURLOPT_ERRORBUFFER, probe_error);
    curl::easy_setopt(probe.get(), CURLOPT_URL, url.c_str());
    curl::easy_setopt(probe.get(), CURLOPT_NOPROGRESS, 1L);
    // Nothing of the transfer's own is reached again: its sink, its header
    // reader, and any scheme but the two a proxy carries.
    curl::easy_setopt(probe.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl::easy_setopt(probe.get(), CURLOPT_WRITEFUNCTION, &discard);
    curl::easy_setopt(probe.get(), CURLOPT_HEADERFUNCTION, &discard);
    curl::easy_setopt(probe.get(), CURLOPT_FOLLOWLOCATION, 0L);
    curl::easy_setopt(probe.get(), CURLOPT_RESOLVE, pinned.get());
    curl::easy_setopt(probe.get(), CURLOPT_OPENSOCKETFUNCTION, &refuse_socket);
    curl::easy_setopt(probe.get(), CURLOPT_OPENSOCKETDATA, static_cast<void*>(&target));
    curl::easy_perform(probe.get());
    if (target.first.empty()) return true;
    return target.first == proxy_address.value_or(proxy_stand_in) + " " + proxy.port;
}

// The error the operating system gave for the connection, as ": connection refused".
std::string os_reason(CURL* easy) {
    long err = 0;
    if (curl::easy_getinfo(easy, CURLINFO_OS_ERRNO, &err) != CURLE_OK || err == 0) return {};
    std::string text = std::error_code(static_cast<int>(err), std::generic_category()).message();
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return ": " + text;
}

std::string certificate_reason(CURL* easy, const endpoint& server) {
    long verdict = X509_V_OK;
    if (curl::easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verdict) != CURLE_OK) verdict = X509_V_OK;
    const std::string head = "could not verify the certificate of " + server.shown();
    switch (verdict) {
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            return head + ": it is issued by an authority this machine does not trust";
        case X509_V_ERR_CERT_HAS_EXPIRED: return head + ": it has expired";
        case X509_V_ERR_CERT_NOT_YET_VALID: return head + ": it is not valid yet";
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
        // libcurl checks the name itself once the chain has passed; until
        // then it keeps "unspecified" as the verdict, so that is what a
        // chain that passed and a name that did not leave behind.
        case X509_V_ERR_UNSPECIFIED:
        case X509_V_OK:
            return head + ": it is not made out to " + server.host;
        default: return head;
    }
}

}  // namespace

std::string proxy_for(const std::string& scheme) {
    // libcurl reads only the lower-case http_proxy: a CGI program would find
    // a request's "Proxy:" header in HTTP_PROXY.
    const std::string own = lower(scheme) + "_proxy";
    const char* proxy = environment(own.c_str());
    if (!proxy && own != "http_proxy") {
        std::string upper = own;
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        proxy = environment(upper.c_str());
    }
    if (!proxy) proxy = environment("all_proxy");
    if (!proxy) proxy = environment("ALL_PROXY");
    if (!proxy) return {};
    std::string address(proxy);
    if (address.find("://") == std::string::npos) address = "http://" + address;
    // libcurl's port for a proxy that names none.
    const bool tls = lower(address).starts_with("https://");
    if (auto e = endpoint_of(address, tls ? "443" : "1080")) return e->shown();
    return string_helpers::shown_url(proxy);
}

std::string describe_transfer_failure(CURL* easy, CURLcode rc, const std::string& url, const char* detail) {
    // After a redirect the failure concerns the address redirected to.
    std::string where = url;
    char* effective = nullptr;
    if (curl::easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective && *effective)
        where = effective;
    const endpoint server = endpoint_of(where).value_or(endpoint{});
    std::string proxy = proxy_for(server.scheme);
    if (!proxy.empty()) {
        const auto colon = proxy.rfind(':');
        const endpoint named{"", proxy.substr(0, colon), proxy.substr(colon + 1)};
        if (!routed_through_proxy(easy, where, server, named)) proxy.clear();
    }
    const std::string peer = proxy.empty() ? server.shown() : "proxy " + proxy;

    long connect_code = 0;
    if (curl::easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_code) == CURLE_OK && connect_code != 0 &&
        connect_code != 200 && !proxy.empty())
        return "the proxy " + proxy + " answered HTTP " + std::to_string(connect_code) + " when asked for " +
               server.shown();

    curl_off_t connected_after = 0;
    const bool connected = curl::easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected_after) == CURLE_OK &&
                           connected_after > 0;
    switch (rc) {
        case CURLE_COULDNT_CONNECT: return "could not connect to " + peer + os_reason(easy);
        case CURLE_COULDNT_RESOLVE_HOST: return "could not resolve host " + server.host;
        case CURLE_COULDNT_RESOLVE_PROXY:
            return "could not resolve proxy " + (proxy.empty() ? std::string("host") : proxy);
        case CURLE_OPERATION_TIMEDOUT:
            if (!connected) return "could not connect to " + peer + ": timed out";
            return "timed out: " + server.shown() + " sent nothing for " +
                   std::to_string(current_transfer_limits().stall_seconds) + " s";
        case CURLE_PEER_FAILED_VERIFICATION: return certificate_reason(easy, server);
        case CURLE_SSL_CONNECT_ERROR: return "the TLS handshake with " + server.shown() + " failed";
        case CURLE_SSL_CACERT_BADFILE: return "cannot read the CA bundle named by CURL_CA_BUNDLE or SSL_CERT_FILE";
        case CURLE_PROXY: return "the proxy " + (proxy.empty() ? std::string() : proxy + " ") + "refused the request";
        case CURLE_GOT_NOTHING: return server.shown() + " closed the connection without answering";
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR: return "the connection to " + peer + " broke" + os_reason(easy);
        case CURLE_PARTIAL_FILE: return "the answer from " + string_helpers::shown_url(where) + " was cut short";
        case CURLE_TOO_MANY_REDIRECTS: return "too many redirects from " + string_helpers::shown_url(url);
        case CURLE_UNSUPPORTED_PROTOCOL:
            // The only way here: a redirect to another protocol, or from https to http.
            return "refused a redirect from " + string_helpers::shown_url(url) + " to plain http or another protocol";
        case CURLE_WEIRD_SERVER_REPLY: return server.shown() + " did not answer in HTTP";
        default:
            return "could not fetch " + string_helpers::shown_url(where) + ": " + (detail && *detail ? detail : curl::easy_strerror(rc));
    }
}

}  // namespace networking::detail
