/*
 * Builds an offline bundle in stages. It fetches the index and its optional signature, then
 * resolves the named packages' dependency closures from the index records. Any record whose
 * archive path the repository check flags is refused. Every archive is then downloaded and
 * verified inside a private work folder, renamed to its record's path under the bundle folder, and
 * only then are the signature and index written. Helpers report trouble through a why string,
 * which write_bundle records via failed(). download_bundle wraps the run in an operation scope and
 * turns any exception into a failure reason.
 */
#include "operations/bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "archive/unzip.h"
#include "config/config.h"
#include "config/futil.h"
#include "network/networking.h"
#include "network/repository_sources.h"
#include "network/server_requests.h"
#include "operations/package_installer.h"
#include "packages/package_info.h"
#include "text/string_helpers.h"

namespace operations {

namespace {

namespace fs = std::filesystem;
using package_info::package;

std::string name_of(const package& p) { return std::string(package_info::text_of(p.name)); }

// Returns 0 so callers can write "return failed(...)"; download_bundle counts only 1 as success.
int failed(const std::string& why) {
    note_failure_reason(why);
    return 0;
}

// The named packages and everything they need, each once, named before what
// it needs. Nothing, with the reason, when a name or a dependency is not in
// the index.
std::optional<std::vector<const package*>> closures_of(const std::vector<std::string>& names,
                                                       const std::vector<package>& records, std::string& why) {
    // emplace does not overwrite, so of two records with one id the first is used.
    std::map<std::int32_t, const package*> by_id;
    for (const auto& r : records) by_id.emplace(r.id, &r);
    std::vector<const package*> out;
    // Shared by all names: a package reached from two names is listed once, under the first name
    // that reached it.
    std::set<std::int32_t> listed;
    std::vector<const package*> todo;
    for (const auto& name : names) {
        const package* found = nullptr;
        // The search does not stop at a match, so when several records match case-insensitively
        // the last one is used.
        for (const auto& r : records)
            if (string_helpers::compare_strings_insensitive(package_info::text_of(r.name), name)) found = &r;
        if (!found) {
            why = "no package named '" + name + "' in the server's catalogue";
            return std::nullopt;
        }
        todo.push_back(found);
        while (!todo.empty()) {
            const package* p = todo.front();
            todo.erase(todo.begin());
            if (!listed.insert(p->id).second) continue;
            out.push_back(p);
            // A record without a depends list has no dependencies.
            for (const std::int32_t dep : p->depends.value_or(std::vector<std::int32_t>{})) {
                const auto it = by_id.find(dep);
                if (it == by_id.end()) {
                    why = name_of(*p) + " needs package #" + std::to_string(dep) + ", which the catalogue does not have";
                    return std::nullopt;
                }
                todo.push_back(it->second);
            }
        }
    }
    return out;
}

// A folder of our own inside the bundle, so that the archives are renamed,
// not copied, into place; removed with whatever it still holds.
struct work_folder {
    std::string path;
    // dir already ends in '/', so "/b/" gives "/b/.cvpm-download-1234/", inside the bundle. That
    // keeps it on the bundle's filesystem for the later rename. Whatever an earlier run with the
    // same pid left there is removed first.
    explicit work_folder(const std::string& dir) : path(dir + ".cvpm-download-" + std::to_string(::getpid()) + "/") {
        std::error_code ec;
        fs::remove_all(path, ec);
        ::mkdir(path.c_str(), 0700);
    }
    // Errors are ignored so the destructor never throws.
    ~work_folder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    work_folder(const work_folder&) = delete;
    work_folder& operator=(const work_folder&) = delete;
};


// The catalogue as the server has it: the index's exact text, its records,
// and its signature when the server has one.
struct catalogue_copy {
    std::string index_text;
    std::vector<package> records;
    std::optional<std::string> signature;
};

std::optional<catalogue_copy> fetch_catalogue(const std::string& base, std::string& why) {
    auto index_text = networking::get_url(base + "package/index.json");
    if (!index_text) return why = networking::last_transfer_error(), std::nullopt;
    auto records = server_requests::read_index(*index_text);
    if (!records) return why = "the server's answer is not a package catalogue", std::nullopt;
    // Receives the HTTP status of the signature request, which decides below whether a missing
    // signature is tolerated.
    int sig_status = 0;
    auto signature = networking::get_url(base + "package/index.json.sig", &sig_status);
    // A server without a signature answers 404, nginx with deploy/nginx.conf 403.
    if (!signature && sig_status != 404 && sig_status != 403 && !networking::is_folder_url(base))
        return why = "could not download the catalogue's signature: " + networking::last_transfer_error(), std::nullopt;
    return catalogue_copy{std::move(*index_text), std::move(*records), std::move(signature)};
}

// Every archive of wanted downloaded into the work folder, several at once,
// and checked (a readable zip, the record's sha256); nothing when one is not.
std::optional<std::vector<networking::downloaded_file>> fetch_archives(const std::vector<const package*>& wanted,
                                                                       const std::string& folder, std::string& why) {
    std::vector<networking::download_request> requests;
    for (const package* p : wanted) requests.push_back({package_installer::archive_url(*p), folder});
    std::vector<std::optional<networking::download_outcome>> outcomes(requests.size());
    // Four downloads at a time. Each outcome is stored at its request's index k. The callback
    // answers false when that download produced no file. A slot never filled is reported below as
    // "stopped".
    networking::download_many(requests, 4, {}, [&](std::size_t k, networking::download_outcome o) {
        outcomes[k] = std::move(o);
        return outcomes[k]->file.has_value();
    });
    std::vector<networking::downloaded_file> files;
    for (std::size_t k = 0; k < wanted.size(); ++k) {
        const package& p = *wanted[k];
        const auto& o = outcomes[k];
        // Checked in closure order, so the first failing package in that order is the one named.
        if (!o || !o->file) return why = "could not download " + name_of(p) + ": " + (o ? o->error : "stopped"), std::nullopt;
        if (!m_unzip::is_zip_file(o->file->path))
            return why = "the archive of " + name_of(p) + " is not a readable zip file", std::nullopt;
        // The record's hash is lowercased before the comparison. A record without sha256 skips
        // only this check, not the zip check.
        std::string expected = p.sha256.value_or("");
        string_helpers::tolower(expected);
        if (p.sha256 && expected != o->file->sha256)
            return why = "the archive of " + name_of(p) + " does not match its catalogue record's sha256", std::nullopt;
        files.push_back(*o->file);
    }
    return files;
}

// The index last: it must not name an archive the bundle was meant to hold
// before that archive is there. A signature left from an earlier bundle
// would not match this index.
int write_catalogue(const std::string& dir, const catalogue_copy& catalogue) {
    // Errors here are ignored; a folder that could not be made shows up as a failed write below.
    std::error_code ec;
    fs::create_directories(dir + "package", ec);
    const std::string sig_path = dir + "package/index.json.sig";
    if (catalogue.signature) {
        if (!futil::atomic_write_file(sig_path, *catalogue.signature)) return failed("cannot write " + sig_path);
    } else {
        fs::remove(sig_path, ec);
    }
    if (!futil::atomic_write_file(dir + "package/index.json", catalogue.index_text))
        return failed("cannot write " + dir + "package/index.json");
    return 1;
}

int write_bundle(const std::vector<std::string>& names, const std::string& dir_in, const report_fn& report) {
    std::error_code ec;
    // A relative "out" in /home/u becomes "/home/u/out/". The trailing '/' lets later code append
    // "package/..." directly.
    std::string dir = fs::absolute(dir_in, ec).lexically_normal().string();
    if (ec) return failed("cannot make " + dir_in + " an absolute path: " + ec.message());
    if (dir.empty() || dir.back() != '/') dir += '/';
    fs::create_directories(dir, ec);
    if (!fs::is_directory(dir)) return failed("cannot make the folder " + dir);

    const std::string base(string_helpers::trim_right(config::current().base_url.value_or("")));
    if (report) report(report_kind::status, "Downloading the catalogue");
    std::string why;
    const auto catalogue = fetch_catalogue(base, why);
    if (!catalogue) return failed(why);
    const auto wanted = closures_of(names, catalogue->records, why);
    if (!wanted) return failed(why);
    // Refused before any download, so no archive is ever placed at a flagged path.
    for (const package* p : *wanted)
        if (const auto unsafe = networking::unsafe_repository_path(package_info::text_of(p->url)))
            return failed("the catalogue record of " + name_of(*p) + " names its archive " + *unsafe);

    // Declared after every check, so its destructor removes the folder, with any archive not yet
    // moved, on every return below.
    work_folder work(dir);
    const auto files = fetch_archives(*wanted, work.path, why);
    if (!files) return failed(why);
    // files is in wanted order, so index k pairs each archive with its record. If a rename fails
    // partway, the archives already moved stay, but no new index is written.
    for (std::size_t k = 0; k < wanted->size(); ++k) {
        const package& p = *(*wanted)[k];
        const fs::path target = fs::path(dir) / std::string(package_info::text_of(p.url));
        fs::create_directories(target.parent_path(), ec);
        fs::rename((*files)[k].path, target, ec);
        if (ec) return failed("cannot put the archive of " + name_of(p) + " at " + target.string() + ": " + ec.message());
        if (report) report(report_kind::status, "Bundled " + string_helpers::shown_text(name_of(p)));
    }
    return write_catalogue(dir, *catalogue);
}

}  // namespace

operation_result download_bundle(const std::vector<std::string>& names, const std::string& dir,
                                 const report_fn& report, const progress_fn& progress, const cancel_token* cancel) {
    // The scope collects the failure reason and cancel state that result_of reads.
    operation_scope scope(progress, cancel);
    bool ok = false;
    try {
        // Only exactly 1 is success.
        ok = write_bundle(names, dir, report) == 1;
    } catch (const std::exception& e) {
        note_failure_reason(e.what());
    }
    return result_of(scope, ok);
}

}  // namespace operations
