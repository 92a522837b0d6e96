#include "network/networking.h"

#include <curl/curl.h>

#include <mutex>

#include "network/temp_file.h"
#include "network/transfer.h"
#include "text/string_helpers.h"

namespace networking {

void init_network() {
    static std::once_flag once;
    // The outcome is deliberately ignored: a failed start shows up as failed
    // transfers, which every caller already handles.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::string> get_url(std::string_view url, int* status) {
    if (status) *status = 0;
    const std::string target(string_helpers::trim_right(url));

    // The body is text: it ends at the first zero byte. The rest is still read,
    // so that a cut transfer is noticed.
    std::string body;
    bool ended = false;
    auto collect = [&](std::string_view chunk) {
        if (ended) return true;
        const auto zero = chunk.find('\0');
        ended = zero != std::string_view::npos;
        body.append(chunk.substr(0, zero));
        return true;
    };
    const auto result = detail::perform_get(target, collect, {});
    if (status) *status = result.status;
    // A cut body is no answer: half an index would read as an empty catalogue.
    if (!result.complete || body.empty()) return std::nullopt;
    return body;
}

std::optional<std::string> get_url_to_tempfile(std::string_view url,
                                               const progress_observer& progress) {
    const std::string target(string_helpers::trim_right(url));
    auto file = temp_file::create();
    if (!file) return std::nullopt;

    auto store = [&file](std::string_view chunk) { return file->write_all(chunk); };
    const auto result = detail::perform_get(target, store, progress);
    // Leaving scope on failure deletes the file.
    if (!result.complete || !file->close()) return std::nullopt;
    return std::move(*file).keep();
}

}  // namespace networking
