// The index validator: "available.validator" in the data folder, five lines
// (and the sixth described below) ended by CR LF, each a word, one blank and
// a value:
//
//   url <the index's URL>
//   catalogue <SHA-256 of "available.csv" as saved with this validator>
//   etag <the server's ETag, as sent; may be empty>
//   last-modified <the server's Last-Modified, as sent; may be empty>
//   trust <the ids of the keys the index was checked with; empty for none>
//
// The trust line ties it to the keys that were trusted when the index was
// checked: once a key is trusted (or removed), a 304 must not confirm a
// catalogue that no trusted key has vouched for.
//
// The digest ties the validator to one saved catalogue: when "available.csv"
// is rewritten by anything (another refresh, a restored backup, a damaged
// disk) the digest no longer matches and the validator is not used, so a 304
// answer can only ever confirm the very catalogue it was asked about. A sixth
// line, "file <device> <inode> <size> <modified ns> <changed ns>", names the
// file the digest was taken of: while "available.csv" is still that very
// file, unwritten since (any write moves its change time, which no one sets
// by hand), the digest is not taken again. Older releases ignore the line. A
// refresh removes the file before it writes a new catalogue and writes it
// again only after "available.csv" is in place, so a crash in between leaves
// no validator rather than a wrong one. The record files are not checked one
// by one: that would cost the read that a conditional refresh exists to save.
#include "packages/catalogue_validator.h"

#include <unistd.h>

#include <cerrno>

#include "config/futil.h"
#include "config/sha256.h"
#include "packages/local_database.h"
#include "packages/local_database_files.h"

namespace local_database {

namespace {

constexpr std::string_view validator_file = "available.validator";
// Far above four lines of at most 256-character values and a URL.
constexpr std::size_t max_validator_file = 16 * 1024;

std::optional<std::string> digest_of(std::string_view text) {
    config::sha256_hasher hasher;
    if (!hasher.update(text)) return std::nullopt;
    return hasher.hex_digest();
}

// A value that fits on one line of the file.
bool one_line(std::string_view value) { return value.find_first_of("\r\n") == std::string_view::npos; }

struct validator_lines {
    std::optional<std::string> url, catalogue, etag, last_modified, trust, file;
};

std::string stamp_text(const saved_list_stamp& s) {
    return std::to_string(s.device) + " " + std::to_string(s.inode) + " " + std::to_string(s.size) + " " +
           std::to_string(s.modified_ns) + " " + std::to_string(s.changed_ns);
}

validator_lines parse(std::string_view text) {
    validator_lines out;
    while (!text.empty()) {
        const auto end = text.find("\r\n");
        if (end == std::string_view::npos) break;  // a cut last line counts as damage
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 2);
        const auto blank = line.find(' ');
        if (blank == std::string_view::npos) continue;
        const std::string_view word = line.substr(0, blank);
        std::string value(line.substr(blank + 1));
        if (word == "url") out.url = std::move(value);
        else if (word == "catalogue") out.catalogue = std::move(value);
        else if (word == "etag") out.etag = std::move(value);
        else if (word == "last-modified") out.last_modified = std::move(value);
        else if (word == "trust") out.trust = std::move(value);
        else if (word == "file") out.file = std::move(value);
    }
    return out;
}

}  // namespace

std::optional<index_validator> load_index_validator(std::string_view index_url, std::string_view trust) {
    const auto text = futil::read_file_limited(detail::data_file_path(validator_file), max_validator_file);
    if (!text) return std::nullopt;
    auto lines = parse(*text);
    if (!lines.url || *lines.url != index_url || !lines.catalogue || !lines.etag || !lines.last_modified ||
        !lines.trust || *lines.trust != trust)
        return std::nullopt;
    if (lines.etag->empty() && lines.last_modified->empty()) return std::nullopt;
    const auto stamp = available_list_stamp();
    const bool same_file = stamp && lines.file && *lines.file == stamp_text(*stamp);
    if (!same_file) {
        const auto saved = futil::read_whole_file(detail::data_file_path("available.csv"));
        if (!saved || digest_of(*saved) != *lines.catalogue) return std::nullopt;
    }
    return index_validator{std::move(*lines.url), std::move(*lines.etag), std::move(*lines.last_modified),
                           std::move(*lines.trust)};
}

bool forget_index_validator() {
    return ::unlink(detail::data_file_path(validator_file).c_str()) == 0 || errno == ENOENT;
}

bool save_index_validator(const index_validator& v, const std::vector<package_info::package>& packages) {
    if (!one_line(v.index_url) || !one_line(v.etag) || !one_line(v.last_modified) || !one_line(v.trust)) return false;
    if (v.etag.empty() && v.last_modified.empty()) return false;
    const auto digest = digest_of(available_index_text(packages));
    if (!digest) return false;
    std::string content = "url " + v.index_url + "\r\ncatalogue " + *digest + "\r\netag " + v.etag +
                          "\r\nlast-modified " + v.last_modified + "\r\ntrust " + v.trust + "\r\n";
    // The file just written for packages, whose text the digest is of.
    if (const auto stamp = available_list_stamp()) content += "file " + stamp_text(*stamp) + "\r\n";
    return futil::atomic_write_file(detail::data_file_path(validator_file), content);
}

}  // namespace local_database
