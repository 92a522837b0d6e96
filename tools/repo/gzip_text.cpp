#include "tools/repo/gzip_text.h"

#include <memory>

#include <archive.h>
#include <archive_entry.h>

namespace repo_tool {

namespace {

struct write_deleter {
    void operator()(::archive* a) const { archive_write_free(a); }
};
struct entry_deleter {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

la_ssize_t append(::archive*, void* out, const void* data, size_t n) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(data), n);
    return static_cast<la_ssize_t>(n);
}

}  // namespace

std::optional<std::string> gzip_text(std::string_view text, std::string* why) {
    std::string out;
    std::unique_ptr<::archive, write_deleter> a(archive_write_new());
    std::unique_ptr<archive_entry, entry_deleter> entry(archive_entry_new());
    // The raw format writes the one entry's bytes with no archive framing, so
    // the gzip filter's output is a plain .gz file.
    if (!a || !entry || archive_write_set_format_raw(a.get()) != ARCHIVE_OK ||
        archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK ||
        // No time in the header: the same index compresses to the same
        // bytes, so a rebuild of the same source publishes identical files.
        archive_write_set_filter_option(a.get(), "gzip", "timestamp", nullptr) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
        archive_write_open(a.get(), &out, nullptr, append, nullptr) != ARCHIVE_OK) {
        if (why)
            *why = a ? archive_error_string(a.get()) ? archive_error_string(a.get()) : "libarchive failed"
                     : "out of memory";
        return std::nullopt;
    }
    archive_entry_set_pathname(entry.get(), "index.json");
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(text.size()));
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK ||
        archive_write_data(a.get(), text.data(), text.size()) != static_cast<la_ssize_t>(text.size()) ||
        archive_write_close(a.get()) != ARCHIVE_OK) {
        const char* s = archive_error_string(a.get());
        if (why) *why = std::string("cannot compress the index: ") + (s ? s : "libarchive failed");
        return std::nullopt;
    }
    return out;
}

}  // namespace repo_tool
