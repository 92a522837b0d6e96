#include "network/transfer_error.h"

#include <openssl/x509_vfy.h>

#include <cctype>
#include <cstdlib>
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
    if (curl_url_get(u, part, &raw, flags) != CURLUE_OK || !raw) return std::nullopt;
    curl_text_ptr owned(raw);
    return std::string(owned.get());
}

std::optional<endpoint> endpoint_of(const std::string& url, const char* default_port = nullptr) {
    curl_url_ptr u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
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

// libcurl's no_proxy rule: "*" alone exempts every host; otherwise each entry
// of the comma- or blank-separated list exempts that host and, without its
// leading dot, every host below it. (libcurl also takes IP ranges in CIDR
// form; such an entry is not recognised here, so a failure behind it would
// name the proxy.)
bool exempt_from_proxy(std::string host) {
    const char* list = environment("no_proxy");
    if (!list) list = environment("NO_PROXY");
    if (!list) return false;
    if (std::string_view(list) == "*") return true;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    host = lower(host);
    std::string_view rest(list);
    while (!rest.empty()) {
        const auto end = rest.find_first_of(", \t");
        std::string entry = lower(std::string(rest.substr(0, end)));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
        if (entry.empty()) continue;
        if (host == entry) return true;
        if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.')
            return true;
    }
    return false;
}

// The error the operating system gave for the connection, as ": connection refused".
std::string os_reason(CURL* easy) {
    long err = 0;
    if (curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &err) != CURLE_OK || err == 0) return {};
    std::string text = std::error_code(static_cast<int>(err), std::generic_category()).message();
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return ": " + text;
}

std::string certificate_reason(CURL* easy, const endpoint& server) {
    long verdict = X509_V_OK;
    if (curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verdict) != CURLE_OK) verdict = X509_V_OK;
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

std::string proxy_for(const std::string& scheme, const std::string& host) {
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
    if (!proxy || exempt_from_proxy(host)) return {};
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
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective && *effective)
        where = effective;
    const endpoint server = endpoint_of(where).value_or(endpoint{});
    const std::string proxy = proxy_for(server.scheme, server.host);
    const std::string peer = proxy.empty() ? server.shown() : "proxy " + proxy;

    long connect_code = 0;
    if (curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_code) == CURLE_OK && connect_code != 0 &&
        connect_code != 200 && !proxy.empty())
        return "the proxy " + proxy + " answered HTTP " + std::to_string(connect_code) + " when asked for " +
               server.shown();

    curl_off_t connected_after = 0;
    const bool connected = curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected_after) == CURLE_OK &&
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
            return "could not fetch " + string_helpers::shown_url(where) + ": " + (detail && *detail ? detail : curl_easy_strerror(rc));
    }
}

}  // namespace networking::detail
