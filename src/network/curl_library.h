#pragma once
// libcurl, loaded the first time a request needs it rather than at every
// start: most commands (list, info, remove, config, ...) never touch the
// network, and linking libcurl made each of them load its whole closure (TLS,
// HTTP/2, Kerberos, LDAP, SSH, ...). Private to the network layer.
//
// Every call into libcurl goes through the functions below, which forward to
// a table of pointers filled once per process from "libcurl.so.4" (which also
// starts libcurl: curl_global_init). The functions that make a libcurl object
// (a handle, a URL, a header list) load the library and answer nullptr when
// it cannot be loaded; the others take such an object, so the library is
// loaded already. curl_easy_setopt and curl_easy_getinfo are variadic in C;
// here they are templates that accept only the types libcurl reads back, so
// that no int is passed where libcurl takes a long.
#include <curl/curl.h>

#include <string>
#include <type_traits>

namespace networking::curl {

// The file name the dynamic loader is asked for: libcurl's ABI 4, the
// OpenSSL flavour on Debian (libcurl4).
inline constexpr const char* library_name = "libcurl.so.4";

// Loads and starts libcurl once per process (any thread; the others wait);
// false, and why ("cannot load libcurl.so.4: ..."), when it cannot be loaded,
// lacks a function, is too old, or does not start. The answer never changes.
bool load(std::string* why = nullptr);

// The table of libcurl's functions.
struct functions {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_version_info) version_info;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_duphandle) easy_duphandle;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_easy_header) easy_header;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_url) url;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_free) free;
    decltype(&::curl_multi_init) multi_init;
    decltype(&::curl_multi_cleanup) multi_cleanup;
    decltype(&::curl_multi_add_handle) multi_add_handle;
    decltype(&::curl_multi_remove_handle) multi_remove_handle;
    decltype(&::curl_multi_perform) multi_perform;
    decltype(&::curl_multi_info_read) multi_info_read;
    decltype(&::curl_multi_poll) multi_poll;
};
// The table (loading it first if need be). Precondition: libcurl can be
// loaded, which holds whenever a libcurl object exists to pass to it.
const functions& loaded();

// Makers: nullptr when libcurl cannot be loaded.
inline CURL* easy_init() { return load() ? loaded().easy_init() : nullptr; }
inline CURLU* url() { return load() ? loaded().url() : nullptr; }
inline CURLM* multi_init() { return load() ? loaded().multi_init() : nullptr; }
inline curl_slist* slist_append(curl_slist* list, const char* line) {
    return load() ? loaded().slist_append(list, line) : nullptr;
}

inline void easy_cleanup(CURL* easy) { loaded().easy_cleanup(easy); }
inline CURL* easy_duphandle(CURL* easy) { return loaded().easy_duphandle(easy); }
inline CURLcode easy_perform(CURL* easy) { return loaded().easy_perform(easy); }
inline const char* easy_strerror(CURLcode rc) { return loaded().easy_strerror(rc); }
inline CURLHcode easy_header(CURL* easy, const char* name, size_t index, unsigned int origin, int request,
                             curl_header** out) {
    return loaded().easy_header(easy, name, index, origin, request, out);
}
inline void slist_free_all(curl_slist* list) { loaded().slist_free_all(list); }
inline void url_cleanup(CURLU* u) { loaded().url_cleanup(u); }
inline CURLUcode url_set(CURLU* u, CURLUPart part, const char* content, unsigned int flags) {
    return loaded().url_set(u, part, content, flags);
}
inline CURLUcode url_get(CURLU* u, CURLUPart part, char** out, unsigned int flags) {
    return loaded().url_get(u, part, out, flags);
}
inline void free(void* p) { loaded().free(p); }
inline void multi_cleanup(CURLM* multi) { loaded().multi_cleanup(multi); }
inline CURLMcode multi_add_handle(CURLM* multi, CURL* easy) { return loaded().multi_add_handle(multi, easy); }
inline CURLMcode multi_remove_handle(CURLM* multi, CURL* easy) { return loaded().multi_remove_handle(multi, easy); }
inline CURLMcode multi_perform(CURLM* multi, int* running) { return loaded().multi_perform(multi, running); }
inline CURLMsg* multi_info_read(CURLM* multi, int* queued) { return loaded().multi_info_read(multi, queued); }
inline CURLMcode multi_poll(CURLM* multi, curl_waitfd* extra, unsigned int count, int timeout_ms, int* ready) {
    return loaded().multi_poll(multi, extra, count, timeout_ms, ready);
}

// What libcurl reads back from a variadic option: a long, a curl_off_t, or a
// pointer (text, data, callback).
template <typename T>
inline constexpr bool option_value =
    std::is_same_v<T, long> || std::is_same_v<T, curl_off_t> || std::is_pointer_v<T>;

template <typename T>
CURLcode easy_setopt(CURL* easy, CURLoption option, T value) {
    static_assert(option_value<T>, "libcurl reads a long, a curl_off_t or a pointer: write 1L, not 1");
    return loaded().easy_setopt(easy, option, value);
}

// info is written through out: a long*, a char**, a curl_off_t*, ...
template <typename T>
CURLcode easy_getinfo(CURL* easy, CURLINFO info, T* out) {
    return loaded().easy_getinfo(easy, info, out);
}

}  // namespace networking::curl
