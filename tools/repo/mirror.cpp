#include "tools/repo/mirror.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "tools/common/md5_hex.h"
#include "tools/common/output_file.h"
#include "tools/common/relative_path.h"
#include "tools/common/repository_layout.h"
#include "tools/common/sha256_hex.h"
#include "tools/repo/gzip_text.h"

namespace repo_tool {

namespace {

namespace fs = std::filesystem;
using tool_common::index_path;

struct curl_deleter {
    void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
struct md_deleter {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

// rfind from position 0 tests only the start of the text, not a match anywhere in it.
bool is_file_url(const std::string& url) { return url.rfind("file://", 0) == 0; }

struct answer {
    bool ok = false;     // the whole body of a 200 answer (or a folder's file) arrived
    long status = 0;     // HTTP status; 0 for a folder or when none came
    std::string error;   // why not, for the user
};

struct sink_context {
    CURL* easy = nullptr;
    bool file = false;
    // Points at the caller's std::function, which must live as long as the transfer; get's sink
    // parameter does.
    const std::function<bool(std::string_view)>* sink = nullptr;
};

// Returning anything other than size*count makes libcurl abort with a write error. For an http
// source, a status other than 200 stops the transfer at its first chunk, so an error page never
// reaches the sink. Folder reads have no status.
size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
    auto* ctx = static_cast<sink_context*>(user);
    long code = 0;
    curl_easy_getinfo(ctx->easy, CURLINFO_RESPONSE_CODE, &code);
    if (!ctx->file && code != 200) return 0;
    try {
        // Exceptions must not cross back into libcurl's C code, so a throw from the sink aborts
        // the transfer instead.
        return (*ctx->sink)(std::string_view(data, size * count)) ? size * count : 0;
    } catch (...) {
        return 0;
    }
}

// One GET, with the transfer settings of the client: certificates checked,
// redirects only to http(s) and never from https down to http, a folder
// read only when the mirror's source is one.
answer get(const std::string& url, const std::function<bool(std::string_view)>& sink) {
    answer a;
    std::unique_ptr<CURL, curl_deleter> easy(curl_easy_init());
    if (!easy) {
        a.error = "the network library could not start";
        return a;
    }
    CURL* e = easy.get();
    const bool file = is_file_url(url);
    const bool https = url.rfind("https://", 0) == 0;
    sink_context ctx{e, file, &sink};
    char detail[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, file ? "file" : "http,https");
    // When the request starts with https, redirects may only go to https.
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, file ? 0L : 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, "cvpm-repo mirror");
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 30L);
    // With LOW_SPEED_TIME below, a transfer below 1 byte a second for 60 seconds is aborted, which
    // ends stalled connections.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, 60L);
    // libcurl decodes a gzip-encoded body before on_body, so sinks and digests see the plain
    // bytes.
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, static_cast<void*>(&ctx));
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, detail);
    const CURLcode rc = curl_easy_perform(e);
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &a.status);
    // The address without its query, which may hold the account's digest.
    const std::string shown = url.substr(0, url.find('?'));
    // The HTTP status is reported first: on_body's abort on a non-200 answer also makes rc a write
    // error, whose message says less. A 404 gives "the server answered HTTP 404 for URL".
    if (!file && a.status != 200 && a.status != 0) {
        a.error = "the server answered HTTP " + std::to_string(a.status) + " for " + shown;
    } else if (rc != CURLE_OK) {
        a.error = shown + ": " + (*detail ? std::string(detail) : std::string(curl_easy_strerror(rc)));
    } else {
        a.ok = true;
    }
    return a;
}

// The body is held in memory. Once it passes 2^30 bytes (1 GiB) the sink returns false, the
// transfer aborts and a.ok stays false.
std::optional<std::string> get_text(const std::string& url, answer& a) {
    std::string body;
    a = get(url, [&](std::string_view chunk) {
        body.append(chunk);
        return body.size() <= (std::size_t{1} << 30);
    });
    if (!a.ok) return std::nullopt;
    return body;
}

// Downloads url into file, hashing the bytes as they arrive; the digest in
// lower-case hex when the whole answer arrived.
std::optional<std::string> get_file(const std::string& url, const fs::path& file, answer& a) {
    // trunc means a retry with an account overwrites the bytes of a failed first try.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::unique_ptr<EVP_MD_CTX, md_deleter> md(EVP_MD_CTX_new());
    if (!out || !md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
        a.error = "cannot write " + file.string();
        return std::nullopt;
    }
    a = get(url, [&](std::string_view chunk) {
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        // A failed write or hash update returns false, which aborts the transfer through on_body.
        return out.good() && EVP_DigestUpdate(md.get(), chunk.data(), chunk.size()) == 1;
    });
    // Closing flushes the stream, and a failed flush shows only afterwards, so the stream is
    // tested again.
    out.close();
    if (a.ok && !out) {
        a.ok = false;
        a.error = "cannot write " + file.string();
    }
    if (!a.ok) return std::nullopt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // For SHA-256 n is 32, which gives 64 hex characters.
    if (EVP_DigestFinal_ex(md.get(), digest, &n) != 1) return std::nullopt;
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned int k = 0; k < n; ++k) {
        // High half first: the byte 0xa7 gives "a7".
        text += hex[digest[k] >> 4];
        text += hex[digest[k] & 15];
    }
    return text;
}

// A path that names a file inside the published folder, whatever reads it:
// the text alone stays inside, and nothing a web server or libcurl would
// decode ("%2e%2e") or cut off ("?", "#") is in it.
bool is_safe_archive_path(const std::string& rel) {
    // After the shared path check, '%', '?', '#' and any character below 0x20, such as a line end,
    // are refused too.
    return tool_common::is_safe_relative_path(rel) && rel.find_first_of("%?#") == std::string::npos &&
           std::none_of(rel.begin(), rel.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// A folder source's file must not lead out of the folder through a link.
bool inside_folder(const std::string& root_url, const std::string& url) {
    char root[PATH_MAX], file[PATH_MAX];
    if (!::realpath(root_url.substr(7).c_str(), root)) return true;  // the read reports it
    if (!::realpath(url.substr(7).c_str(), file)) return true;
    std::string prefix(root);
    // The final slash keeps "/srv/repo2/x" from counting as inside "/srv/repo".
    if (prefix.back() != '/') prefix += '/';
    return std::string(file).rfind(prefix, 0) == 0;
}

std::string new_salt() {
    std::random_device device;
    std::string salt;
    // Ten lower-case letters, each drawn from the random device.
    for (int k = 0; k < 10; ++k) salt += static_cast<char>('a' + device() % 25);
    return salt;
}

// The query carries md5_hex(md5_hex(email + password) + salt) with the salt beside it, so the
// account's stored digest does not appear in the URL, and each request has a fresh salt.
std::string account_query(const mirror_account& account) {
    const std::string salt = new_salt();
    const std::string digest = tool_common::md5_hex(account.email + account.password);
    return "username=" + account.email + "&password=" + tool_common::md5_hex(digest + salt) + "&salt=" + salt;
}

// Names match ignoring ASCII case: "Foo" matches "foo".
bool same_name(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string text_member(const nlohmann::json& record, const char* key) {
    const auto it = record.find(key);
    // A missing or non-string member reads as "", so a record without sha256 skips the digest
    // check later.
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The indexes of the records the mirror keeps: all, or the named packages
// with everything they need, in the index's order.
std::optional<std::vector<std::size_t>> selected(const nlohmann::json& index, const std::vector<std::string>& names,
                                                 std::string* why) {
    std::vector<std::size_t> all;
    for (std::size_t k = 0; k < index.size(); ++k) all.push_back(k);
    if (names.empty()) return all;
    // Dependencies name records by their integer _id; when ids repeat, emplace keeps the first
    // record.
    std::map<long long, std::size_t> by_id;
    for (std::size_t k = 0; k < index.size(); ++k)
        if (index[k].contains("_id") && index[k]["_id"].is_number_integer())
            by_id.emplace(index[k]["_id"].get<long long>(), k);
    std::set<std::size_t> chosen;
    std::vector<std::size_t> todo;
    for (const auto& name : names) {
        std::optional<std::size_t> found;
        for (std::size_t k = 0; k < index.size(); ++k)
            if (same_name(text_member(index[k], "name"), name)) found = k;
        if (!found) {
            if (why) *why = "no package named '" + name + "' in the catalogue";
            return std::nullopt;
        }
        todo.push_back(*found);
    }
    // A depth-first walk with an explicit stack. chosen is also the visited set, so a dependency
    // cycle ends.
    while (!todo.empty()) {
        const std::size_t k = todo.back();
        todo.pop_back();
        if (!chosen.insert(k).second) continue;
        const auto deps = index[k].find("dependencies");
        if (deps == index[k].end() || !deps->is_array()) continue;
        for (const auto& d : *deps) {
            // A non-integer or unknown dependency fails the whole selection, so the mirror never
            // misses part of a closure.
            const auto it = d.is_number_integer() ? by_id.find(d.get<long long>()) : by_id.end();
            if (it == by_id.end()) {
                if (why)
                    *why = text_member(index[k], "name") + " needs package " + d.dump() + ", which the catalogue does not have";
                return std::nullopt;
            }
            todo.push_back(it->second);
        }
    }
    // std::set is ordered, so the indexes come out ascending, in the index's own order.
    return std::vector<std::size_t>(chosen.begin(), chosen.end());
}

// A missing or malformed list reads as empty, and entries that are not strings are dropped.
std::set<std::string> read_list(const fs::path& file) {
    std::set<std::string> out;
    std::ifstream in(file);
    if (!in) return out;
    auto doc = nlohmann::json::parse(in, nullptr, false);
    if (!doc.is_array()) return out;
    for (const auto& e : doc)
        if (e.is_string()) out.insert(e.get<std::string>());
    return out;
}

bool write_list(const fs::path& file, const std::set<std::string>& list, std::string* why) {
    // dump(1) indents by one space; the set keeps entries sorted and without repeats.
    return tool_common::replace_file(file, nlohmann::json(list).dump(1) + "\n", why);
}

// The folder being written, removed with what it holds unless it was put in place.
struct staging_folder {
    fs::path path;
    ~staging_folder() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

bool put_text(const fs::path& file, std::string_view text, std::string* why) {
    std::error_code ec;
    // A folder that cannot be made is not reported here; replace_file fails on it and gives the
    // reason.
    fs::create_directories(file.parent_path(), ec);
    return tool_common::replace_file(file, text, why);
}

}  // namespace

bool mirror_repository(const std::string& url_in, const fs::path& out, const std::vector<std::string>& names,
                       const std::optional<mirror_account>& account, mirror_summary& summary,
                       const tool_common::signing_key* site_key, std::string* why) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::string base = url_in;
    if (base.empty() || base.back() != '/') base += '/';
    const bool folder = is_file_url(base);
    if (!folder && base.rfind("http://", 0) != 0 && base.rfind("https://", 0) != 0) {
        if (why) *why = "'" + url_in + "' is not an http, https or file:// URL";
        return false;
    }

    answer a;
    const auto index_text = get_text(base + std::string(index_path), a);
    if (!index_text) {
        if (why) *why = "could not download the index: " + a.error;
        return false;
    }
    // ordered_json keeps each record's member order, so a rewritten index lists keys as the
    // publisher had them.
    auto index = nlohmann::ordered_json::parse(*index_text, nullptr, false);
    if (!index.is_array()) {
        if (why) *why = "the index at " + base + std::string(index_path) + " is not a JSON array";
        return false;
    }
    // A signature is copied only with the index it signs, unchanged.
    std::optional<std::string> signature;
    // With names, the index is rewritten and the publisher's signature would not match it, so it
    // is not fetched.
    if (names.empty()) {
        signature = get_text(base + std::string(index_path) + ".sig", a);
        // nginx with deploy/nginx.conf answers 403 for a file it does not have.
        if (!signature && a.status != 404 && a.status != 403 && !folder) {
            if (why) *why = "could not download the index's signature: " + a.error;
            return false;
        }
    }
    const auto chosen = selected(index, names, why);
    if (!chosen) return false;

    std::error_code ec;
    fs::create_directories(out, ec);
    const fs::path published = out / std::string(tool_common::published_folder);
    // Read before anything changes, so an archive restricted last time stays listed while it is
    // kept.
    const std::set<std::string> old_restricted = read_list(out / std::string(tool_common::restricted_list_path));
    // The process id in the name keeps two runs from sharing a staging folder; a folder left under
    // the same name is cleared first.
    staging_folder staging{out / ("public.new-" + std::to_string(::getpid()))};
    fs::remove_all(staging.path, ec);
    fs::create_directories(staging.path, ec);
    if (ec) {
        if (why) *why = "cannot make " + staging.path.string() + ": " + ec.message();
        return false;
    }

    std::set<std::string> mirrored, restricted;
    nlohmann::ordered_json kept_records = nlohmann::ordered_json::array();
    for (const std::size_t k : *chosen) {
        const auto& record = index[k];
        const std::string name = text_member(record, "name");
        const std::string rel = text_member(record, "url");
        // Checked before rel is joined to the staging or published folder.
        if (!is_safe_archive_path(rel)) {
            if (why)
                *why = "the record of " + name + " names the archive path '" + rel + "', which leads outside the mirror";
            return false;
        }
        std::string sha = text_member(record, "sha256");
        // Lower-cased to compare with the lower-case digest that get_file makes.
        std::transform(sha.begin(), sha.end(), sha.begin(), [](unsigned char c) { return std::tolower(c); });
        const fs::path target = staging.path / rel;
        fs::create_directories(target.parent_path(), ec);
        const fs::path previous = published / rel;
        // Unchanged since the last run: linked, not downloaded again.
        if (!sha.empty() && fs::is_regular_file(fs::symlink_status(previous)) &&
            tool_common::sha256_file_hex(previous) == sha) {
            // A hard link copies nothing; if it fails, for example across file systems, the bytes
            // are copied.
            fs::create_hard_link(previous, target, ec);
            if (ec) fs::copy_file(previous, target, ec);
            if (ec) {
                if (why) *why = "cannot keep " + previous.string() + ": " + ec.message();
                return false;
            }
            ++summary.kept;
            // A kept archive stays restricted only if it was restricted before, since no request
            // is made to learn that again.
            if (old_restricted.count(rel)) restricted.insert(rel);
            mirrored.insert(rel);
            kept_records.push_back(record);
            continue;
        }
        // Checked only before a download, because only then is a folder source read through its
        // path.
        if (folder && !inside_folder(base, base + rel)) {
            if (why) *why = "the archive of " + name + " (" + rel + ") leads outside the folder " + base;
            return false;
        }
        auto digest = get_file(base + rel, target, a);
        // A 401 or 403 answer to the plain request marks an archive that needs an account; the
        // retry adds the account's query.
        bool needs_account = !digest && (a.status == 401 || a.status == 403);
        if (needs_account && account) {
            digest = get_file(base + rel + "?" + account_query(*account), target, a);
            needs_account = !digest && (a.status == 401 || a.status == 403);
            if (digest) restricted.insert(rel);
        }
        // A package left out keeps its record in the index but has no archive in the mirror, and
        // the partial file is deleted.
        if (needs_account) {
            fs::remove(target, ec);
            summary.left_out.push_back(name);
            kept_records.push_back(record);
            continue;
        }
        if (!digest) {
            if (why) *why = "could not download the archive of " + name + ": " + a.error;
            return false;
        }
        // When the record has no sha256, any bytes are accepted.
        if (!sha.empty() && *digest != sha) {
            if (why)
                *why = "the archive of " + name + " does not match its record's sha256 (the server sent other bytes)";
            return false;
        }
        ++summary.fetched;
        mirrored.insert(rel);
        kept_records.push_back(record);
    }

    // The index: the publisher's own bytes for the whole catalogue, the
    // chosen records otherwise.
    const std::string index_out = names.empty() ? *index_text : kept_records.dump(1) + "\n";
    // Compressed from the same text as index.json, so the two forms always agree.
    const auto gz = gzip_text(index_out, why);
    if (!gz || !put_text(staging.path / std::string(index_path), index_out, why) ||
        !put_text(staging.path / std::string(tool_common::index_gz_path), *gz, why) ||
        !put_text(staging.path / std::string(tool_common::login_test_path), tool_common::login_accepted_text, why))
        return false;
    // A rewritten index is vouched for by the site's own key, if it has one.
    if (!names.empty() && site_key) {
        // Without a site key, a rewritten index stays unsigned: signature is still empty, because
        // it is fetched only when names is empty.
        signature = site_key->signature_text(index_out, why);
        if (!signature) return false;
    }
    if (signature && !put_text(staging.path / (std::string(index_path) + ".sig"), *signature, why)) return false;

    // The restricted list first, naming the archives of both mirrors while
    // they change places, so that no moment serves one without an account.
    std::set<std::string> both = old_restricted;
    // The union lists archives restricted by the old mirror or the new one while the two change
    // places.
    both.insert(restricted.begin(), restricted.end());
    const fs::path list_file = out / std::string(tool_common::restricted_list_path);
    if (!write_list(list_file, both, why)) return false;
    const fs::path users = out / std::string(tool_common::users_path);
    // An empty account table is made only when none exists, so existing accounts survive every
    // run.
    if (!fs::exists(users) && !tool_common::replace_file(users, "{}\n", why)) return false;

    if (fs::exists(fs::symlink_status(published))) {
        // Counts files of the old mirror that the new one lacks, leaving out the index files (any
        // path starting "package/index.json") and the login test file. An error quietly ends the
        // walk through ec.
        for (const auto& e : fs::recursive_directory_iterator(published, ec))
            if (e.is_regular_file() && !mirrored.count(fs::relative(e.path(), published).generic_string()) &&
                fs::relative(e.path(), published).generic_string().rfind("package/index.json", 0) != 0 &&
                fs::relative(e.path(), published).generic_string() != tool_common::login_test_path)
                ++summary.removed;
        // One step: readers see the old folder or the new one, never neither.
        if (::renameat2(AT_FDCWD, staging.path.c_str(), AT_FDCWD, published.c_str(), RENAME_EXCHANGE) != 0) {
            if (why) *why = "cannot put the new mirror in place of " + published.string() + ": " + std::strerror(errno);
            return false;
        }
    } else if (::rename(staging.path.c_str(), published.c_str()) != 0) {
        if (why) *why = "cannot put the new mirror at " + published.string() + ": " + std::strerror(errno);
        return false;
    }
    // staging.path now holds the previous mirror and goes with the scope.
    summary.restricted = restricted.size();
    // The narrowed list drops archives that only the old mirror had. If this write fails, the
    // wider list stays, and it still names every restricted archive now served.
    return write_list(list_file, restricted, why);
}

}  // namespace repo_tool
