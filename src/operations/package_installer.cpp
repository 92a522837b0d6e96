#include "operations/package_installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <chrono>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "archive/unzip.h"
#include "config/config.h"
#include "config/futil.h"
#include "config/unique_fd.h"
#include "network/networking.h"
#include "network/server_requests.h"
#include "operations/journal.h"
#include "operations/old_copy.h"
#include "operations/plan_settle.h"
#include "packages/confined_path.h"
#include "packages/local_database.h"
#include "text/string_helpers.h"

namespace package_installer {

namespace {

using operations::report_kind;

// Archives fetched at once: enough to keep a fast link busy and hide each
// transfer's start-up, few enough not to crowd a slow server.
constexpr std::size_t max_parallel_downloads = 4;

std::string name_of(const package& pkg) { return std::string(package_info::text_of(pkg.name)); }
// The name in a report line: the catalogue's text, escaped.
std::string shown_name(const package& pkg) { return string_helpers::shown_text(package_info::text_of(pkg.name)); }

void send(const operations::report_fn& report, operations::report_kind kind, const std::string& text) {
    if (report) report(kind, text);
}

void report_failure(const package& pkg, const operations::report_fn& report) {
    send(report, report_kind::error, "Could not install " + shown_name(pkg) + ".  Try testing login first.");
}

// The closures worked out so far in one call, and the ids being expanded.
struct closure_work {
    std::unordered_map<std::int32_t, std::optional<std::vector<std::int32_t>>> done;
    std::set<std::int32_t> expanding;
};

std::optional<std::vector<std::int32_t>> closure_of(const package& pkg, closure_work& work,
                                                    local_database::record_cache& records) {
    if (!pkg.depends) return std::nullopt;
    std::vector<std::int32_t> p = *pkg.depends;
    std::unordered_set<std::int32_t> listed(p.begin(), p.end());
    work.expanding.insert(pkg.id);
    for (const std::int32_t dep_id : *pkg.depends) {
        if (work.expanding.count(dep_id)) continue;
        auto known = work.done.find(dep_id);
        if (known == work.done.end())
            known = work.done.emplace(dep_id, closure_of(records.get(dep_id), work, records)).first;
        const auto& subs = known->second;
        if (!subs) continue;
        // Entries are judged against the list as it was before this step, so
        // an entry repeated in subs is collected each time.
        std::vector<std::int32_t> collected;
        for (const std::int32_t s : *subs)
            if (!listed.count(s)) collected.push_back(s);
        p.insert(p.end(), collected.begin(), collected.end());
        listed.insert(collected.begin(), collected.end());
    }
    work.expanding.erase(pkg.id);
    return p;
}

std::string installed_registry_path() { return config::get_package_data_directory() + "installed.csv"; }

}  // namespace

std::optional<std::vector<std::int32_t>> calculate_dependencies(const package& pkg) {
    local_database::record_cache records;
    return calculate_dependencies(pkg, records);
}

std::optional<std::vector<std::int32_t>> calculate_dependencies(const package& pkg,
                                                                local_database::record_cache& records) {
    closure_work work;
    return closure_of(pkg, work, records);
}

std::string archive_url(const package& pkg) {
    return std::string(string_helpers::trim_right(config::current().base_url.value_or(""))) +
           std::string(package_info::text_of(pkg.url)) + "?" + server_requests::auth_query_string();
}

namespace {

// What the download thread hands to the thread that checks the archives.
struct fetch_exchange {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::pair<std::size_t, networking::download_outcome>> arrived;
    std::optional<networking::combined_progress> progress;
    bool finished = false;  // download_many has returned
    bool stop = false;      // the checking side wants no more transfers

    void halt() {
        std::lock_guard lock(mutex);
        stop = true;
    }
};

// One package of the closure on its way in.
struct fetch_slot {
    std::optional<downloaded_archive> archive;
    std::optional<m_unzip::staged_archive> staged;  // checked and extracted into its staging folder
    std::string failure;                            // why it did not arrive whole
    operations::failure_cause cause;                // what its transfer's failure was
    bool settled = false;                           // its transfer has ended, well or not
};

bool is_hex_digest(const std::string& s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// An archive swapped on a server, mirror or proxy is caught here, before any
// of it is extracted. Records without a digest (older servers) pass.
bool matches_catalogue_digest(const package& pkg, const downloaded_archive& archive, std::string& why) {
    if (!pkg.sha256) return true;
    const std::string& expected = *pkg.sha256;
    if (!is_hex_digest(expected)) {
        why = "the catalogue record of " + name_of(pkg) + " has a sha256 that is not 64 hexadecimal digits";
        return false;
    }
    std::string lower(expected);
    string_helpers::tolower(lower);
    if (lower != archive.sha256()) {
        why = "the archive of " + name_of(pkg) + " does not match its catalogue record's sha256";
        return false;
    }
    return true;
}

// Starts the writeback of each staged archive's files on a thread of its own
// while the other archives still download and stage: the installation's one
// flush (a syncfs, which writes everything unwritten on the file system) then
// finds most of it written. The archive itself only when it was fetched
// ahead for a later unit, whose flushes come after this unit's: otherwise it
// is deleted before the flush (install_closure), and one never written costs
// nothing to delete. Only a head start: sync_file_range starts writes, waits
// for none and commits nothing. The thread that stages only hands over the
// names: made by it, one call per small file cost it more than the flush
// saved (the closure of 20 archives of 50 files installs 16% faster this
// way, median of 8 interleaved rounds). Closing finishes the archive under
// way and drops the rest.
class staged_writeback {
public:
    staged_writeback() : worker_([this] { run(); }) {}
    ~staged_writeback() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        wake_.notify_one();
    }
    staged_writeback(const staged_writeback&) = delete;
    staged_writeback& operator=(const staged_writeback&) = delete;

    void start(const m_unzip::staged_archive& staged, bool with_archive) {
        std::vector<std::string> files;
        if (with_archive) files.push_back(staged.archive_path());
        for (std::size_t k = 0; k < staged.entries().size(); ++k)
            if (!staged.entries()[k].folder && !staged.entries()[k].link)
                files.push_back(staged.folder() + std::to_string(k));
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(files));
        }
        wake_.notify_one();
    }

private:
    void run() {
        for (;;) {
            std::vector<std::string> files;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return closing_ || !queue_.empty(); });
                if (closing_) return;
                files = std::move(queue_.front());
                queue_.pop_front();
            }
            for (const auto& f : files) {
                const futil::unique_fd fd(::open(f.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
                if (fd) ::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::vector<std::string>> queue_;
    bool closing_ = false;
    std::jthread worker_;  // last: joined before the members it uses go
};

// A downloaded archive that the extraction accepts whole, extracted into its
// staging folder; nothing, with the reason, otherwise.
std::optional<m_unzip::staged_archive> check_and_stage(const package& pkg, const downloaded_archive& archive,
                                                       const std::string& staging_dir, std::string& why) {
    // An answer that is no zip at all (an error or login page) is named as
    // such: that says more than a digest mismatch or a refusal would. Asked
    // only on failure: staging checks the zip's layout itself, and the check
    // read every entry's header.
    const auto not_a_zip = [&] {
        if (m_unzip::is_zip_file(archive.path())) return false;
        why = "the archive of " + name_of(pkg) + " is not a readable zip file";
        return true;
    };
    if (!matches_catalogue_digest(pkg, archive, why)) {
        not_a_zip();
        return std::nullopt;
    }
    std::error_code ec;
    std::filesystem::remove_all(staging_dir, ec);  // a dead process's, with our pid
    auto staged = m_unzip::stage(archive.path(), staging_dir, config::get_base_directory(),
                                 config::get_package_data_directory(), m_unzip::unzip_limits{}, &why);
    if (!staged && !not_a_zip()) why = "the archive of " + name_of(pkg) + " was refused: " + why;
    return staged;
}

// Extraction and placing are reported as a phase of their own: the bytes
// have all arrived by then, and a full download bar would look stuck.
void report_installing(const package& pkg, std::size_t position, std::size_t count) {
    operations::progress_info p;
    p.phase = operations::progress_phase::installing;
    p.package = shown_name(pkg);  // drawn as it is by the front ends
    p.message = "Installing " + p.package;
    p.position = position;
    p.count = count;
    operations::report_progress(p);
}

// The failure reported is that of the first package in closure order that
// failed, so the transfers stop only once no earlier package can still fail:
// otherwise which failure the user reads would depend on which answer came
// back first.
bool first_failure_is_certain(const std::vector<fetch_slot>& slots) {
    for (const auto& slot : slots) {
        if (!slot.settled) return false;
        if (!slot.staged) return true;
    }
    return false;
}

// The package whose failure the user reads, and why: the first in closure
// order that failed; when none failed but some did not arrive (the transfers
// were stopped), the first of those. Nothing when every package arrived.
std::optional<std::pair<std::size_t, std::string>> failure_to_report(const std::vector<fetch_slot>& slots,
                                                                     bool cancelled) {
    const bool any_failed =
        std::any_of(slots.begin(), slots.end(), [](const fetch_slot& s) { return !s.staged && !s.failure.empty(); });
    for (std::size_t k = 0; k < slots.size(); ++k) {
        if (slots[k].staged) continue;
        if (!slots[k].failure.empty()) return std::pair{k, slots[k].failure};
        if (!any_failed) return std::pair{k, std::string(cancelled ? "cancelled" : "not downloaded")};
    }
    return std::nullopt;
}

// A staging folder of this process's own: numbered across the whole
// operation, since archives fetched ahead wait in theirs while later fetches
// make more.
std::string new_staging_folder(const std::string& staging) {
    static std::atomic<std::uint64_t> next{0};
    return staging + std::to_string(::getpid()) + "-" + std::to_string(next++);
}

// A download of pkgs[k] has ended: its archive is checked and staged, or
// its slot keeps why not.
void settle_arrival(const std::vector<package>& pkgs, std::size_t k, networking::download_outcome outcome,
                    const std::string& staging, fetch_slot& slot, bool ahead) {
    slot.settled = true;
    if (!outcome.file) {
        if (operations::cancel_requested()) {
            slot.failure = "cancelled";
        } else {
            slot.failure = outcome.error;
            slot.cause = {.transfer = !outcome.facts.local, .http_status = outcome.facts.http_status,
                          .package = name_of(pkgs[k])};
        }
        return;
    }
    slot.archive.emplace(std::move(outcome.file->path), std::move(outcome.file->sha256));
    // Nothing is installed while archives are fetched ahead: the bar stays a
    // download bar.
    if (!ahead) report_installing(pkgs[k], k + 1, pkgs.size());
    slot.staged = check_and_stage(pkgs[k], *slot.archive, new_staging_folder(staging), slot.failure);
}

// Downloads every package's archive on a thread of its own and, on this
// thread, checks and stages each as it arrives while the others still
// download. Stops the transfers as soon as the failure to report is certain;
// ahead (fetching for later units), only when cancelled: each unit needs
// only its own packages.
void download_and_stage(const std::vector<package>& pkgs, const std::string& folder, const std::string& staging,
                        std::vector<fetch_slot>& slots, bool ahead = false) {
    std::vector<networking::download_request> requests;
    for (const auto& pkg : pkgs) requests.push_back({archive_url(pkg), folder});
    fetch_exchange exchange;
    // The downloads' thread asks the operation's token itself.
    const auto cancelled = operations::cancel_check();
    std::jthread downloader([&] {
        networking::download_many(
            requests, max_parallel_downloads,
            [&](const networking::combined_progress& p) {
                std::lock_guard lock(exchange.mutex);
                exchange.progress = p;
                exchange.changed.notify_one();
                return !exchange.stop && !cancelled();
            },
            [&](std::size_t k, networking::download_outcome outcome) {
                std::lock_guard lock(exchange.mutex);
                exchange.arrived.emplace_back(k, std::move(outcome));
                exchange.changed.notify_one();
                return !exchange.stop;
            });
        std::lock_guard lock(exchange.mutex);
        exchange.finished = true;
        exchange.changed.notify_one();
    });
    // Declared after the thread, so it runs first when this function leaves
    // early: the transfers stop, then the thread is joined.
    struct halt_on_exit {
        fetch_exchange& exchange;
        ~halt_on_exit() { exchange.halt(); }
    } stop_on_exit{exchange};

    staged_writeback writeback;
    std::optional<networking::combined_progress> shown;
    for (bool finished = false; !finished;) {
        std::unique_lock lock(exchange.mutex);
        exchange.changed.wait(
            lock, [&] { return exchange.finished || !exchange.arrived.empty() || exchange.progress != shown; });
        auto arrived = std::exchange(exchange.arrived, {});
        const auto progress = exchange.progress;
        finished = exchange.finished && arrived.empty();
        lock.unlock();

        // Reports go out on the operation's own thread only.
        if (progress != shown) {
            shown = progress;
            operations::report_progress({"Downloading " + shown_name(pkgs[progress->latest]), progress->received,
                                         progress->expected > 0 ? std::optional(progress->expected) : std::nullopt});
        }
        for (auto& [k, outcome] : arrived) {
            settle_arrival(pkgs, k, std::move(outcome), staging, slots[k], ahead);
            if (slots[k].staged) writeback.start(*slots[k].staged, /*with_archive=*/ahead);
        }
        if ((!ahead && first_failure_is_certain(slots)) || operations::cancel_requested()) exchange.halt();
    }
}

}  // namespace

prefetched_packages::prefetched_packages(const std::vector<package>& pkgs) {
    const auto folder = config::get_downloads_directory();
    const auto staging = config::get_staging_directory();
    if (pkgs.empty() || !folder || !staging) return;
    std::vector<fetch_slot> slots(pkgs.size());
    download_and_stage(pkgs, *folder, *staging, slots, /*ahead=*/true);
    for (std::size_t k = 0; k < pkgs.size(); ++k) {
        auto& slot = slots[k];
        if (slot.staged) ready_.push_back({pkgs[k], std::move(*slot.archive), std::move(*slot.staged)});
        // A transfer that ended in a failure is not made again by the unit:
        // a stalled server would make the upgrade wait for it twice.
        else if (slot.settled && !slot.failure.empty()) failed_.push_back({pkgs[k], slot.failure, slot.cause});
    }
}

std::optional<fetched_package> prefetched_packages::take(const package& pkg) {
    const auto it =
        std::find_if(ready_.begin(), ready_.end(), [&](const fetched_package& f) { return f.pkg == pkg; });
    if (it == ready_.end()) return std::nullopt;
    fetched_package out = std::move(*it);
    ready_.erase(it);
    return out;
}

const prefetched_packages::failure* prefetched_packages::failure_of(const package& pkg) const {
    const auto it = std::find_if(failed_.begin(), failed_.end(), [&](const failure& f) { return f.pkg == pkg; });
    return it == failed_.end() ? nullptr : &*it;
}

namespace {

// The fetch's end, for slots filled by any means: the failure of the first
// package in closure order, reported and noted, or every package fetched.
std::optional<std::vector<fetched_package>> fetched_or_failure(const std::vector<package>& pkgs,
                                                               std::vector<fetch_slot>& slots,
                                                               const operations::report_fn& report) {
    if (const auto failed = failure_to_report(slots, operations::cancel_requested())) {
        const auto& [k, why] = *failed;
        send(report, report_kind::status, "Downloading " + shown_name(pkgs[k]));
        report_failure(pkgs[k], report);
        operations::note_failure(why, slots[k].cause);
        return std::nullopt;
    }
    std::vector<fetched_package> fetched;
    fetched.reserve(pkgs.size());
    for (std::size_t k = 0; k < pkgs.size(); ++k)
        fetched.push_back({pkgs[k], std::move(*slots[k].archive), std::move(*slots[k].staged)});
    return fetched;
}

// Downloads and stages the packages of slots that have nothing yet.
void fetch_unsettled(const std::vector<package>& pkgs, std::vector<fetch_slot>& slots) {
    std::vector<package> missing;
    std::vector<std::size_t> at;
    for (std::size_t k = 0; k < pkgs.size(); ++k)
        if (!slots[k].settled) {
            missing.push_back(pkgs[k]);
            at.push_back(k);
        }
    if (missing.empty()) return;
    const auto folder = config::get_downloads_directory();
    const auto staging = config::get_staging_directory();
    if (!folder || !staging) {
        const std::string which = folder ? "staging" : "downloads";
        slots[at.front()].settled = true;
        slots[at.front()].failure = "the " + which + " folder " + config::get_package_data_directory() + which +
                                    " is not a private folder";
        return;
    }
    std::vector<fetch_slot> fresh(missing.size());
    download_and_stage(missing, *folder, *staging, fresh);
    for (std::size_t i = 0; i < missing.size(); ++i) slots[at[i]] = std::move(fresh[i]);
}

}  // namespace

std::optional<std::vector<fetched_package>> fetch_packages(const std::vector<package>& pkgs,
                                                           const operations::report_fn& report,
                                                           prefetched_packages& ahead) {
    std::vector<fetch_slot> slots(pkgs.size());
    for (std::size_t k = 0; k < pkgs.size(); ++k) {
        if (auto taken = ahead.take(pkgs[k])) {
            slots[k].archive.emplace(std::move(taken->archive));
            slots[k].staged.emplace(std::move(taken->staged));
            slots[k].settled = true;
        } else if (const auto* failed = ahead.failure_of(pkgs[k])) {
            slots[k].failure = failed->why;
            slots[k].cause = failed->cause;
            slots[k].settled = true;
        }
    }
    // Those settled ahead are known; the first failure in closure order is
    // decided over all of them once the others have been fetched.
    fetch_unsettled(pkgs, slots);
    return fetched_or_failure(pkgs, slots, report);
}

std::optional<std::vector<fetched_package>> fetch_packages(const std::vector<package>& pkgs,
                                                           const operations::report_fn& report) {
    if (pkgs.empty()) return std::vector<fetched_package>{};
    std::vector<fetch_slot> slots(pkgs.size());
    fetch_unsettled(pkgs, slots);
    return fetched_or_failure(pkgs, slots, report);
}

namespace {

enum class on_disk_as { nothing, folder, file };  // a link counts as a file

on_disk_as look_at(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return on_disk_as::nothing;
    return S_ISDIR(st.st_mode) ? on_disk_as::folder : on_disk_as::file;
}

// A file or link (a folder the extraction refuses by itself).
bool file_on_disk(const std::string& path) { return look_at(path) == on_disk_as::file; }

}  // namespace

bool check_file_clashes(std::vector<fetched_package>& fetched, const operations::report_fn& report, bool force) {
    const std::string root = config::get_base_directory();
    const auto owners = local_database::file_owners::of_installed();
    std::unordered_map<std::string, const fetched_package*> shipped;
    // A new package's files mostly go into folders that do not exist yet:
    // one look at such a folder answers for every file in it.
    std::unordered_map<std::string, bool> absent_folders;
    const auto in_absent_folder = [&](const std::string& rel) {
        const auto slash = rel.rfind('/');
        if (slash == std::string::npos) return false;
        const auto [it, fresh] = absent_folders.try_emplace(rel.substr(0, slash));
        if (fresh) it->second = look_at(root + it->first) == on_disk_as::nothing;
        return it->second;
    };
    for (auto& f : fetched) {
        f.kept.clear();
        f.present.emplace();
        for (const auto& rel : f.staged.paths()) {
            std::string why;
            const on_disk_as there = in_absent_folder(rel) ? on_disk_as::nothing : look_at(root + rel);
            if (there != on_disk_as::nothing) f.present->insert(rel);
            const std::int32_t owner = owners.other_owner(root + rel, f.pkg.id);
            if (owner >= 0) {
                why = "'" + rel + "' of " + name_of(f.pkg) + " is already installed by " +
                      local_database::get_package_names({owner}).front();
            } else if (auto [it, fresh] = shipped.emplace(rel, &f); !fresh && it->second->pkg.id != f.pkg.id) {
                why = "'" + rel + "' is shipped by both " + name_of(it->second->pkg) + " and " + name_of(f.pkg);
            } else if (!owners.listed(root + rel) && there == on_disk_as::file) {
                // The user's own file: replaced, it would be lost, and the
                // package's removal would delete what stood in its place.
                const std::string kept = journal::kept_name(rel);
                if (!force)
                    why = "'" + rel + "' is not a file of any package; move it away or use --force";
                else if (file_on_disk(root + kept) || std::filesystem::is_directory(root + kept))
                    why = "'" + rel + "' is not a file of any package, and '" + kept +
                          "' is in the way of keeping it; move one of them away";
                else
                    f.kept.push_back(rel);
            }
            if (!why.empty()) {
                report_failure(f.pkg, report);
                operations::note_failure_reason(why);
                return false;
            }
        }
    }
    return true;
}

int extract_package(const package& pkg, const std::string& dlfile, std::string* why) {
    const std::string root = config::get_base_directory();
    return m_unzip::unzip(dlfile, root, config::get_installed_files_list(pkg.id), config::get_package_data_directory(),
                          m_unzip::unzip_limits{}, why);
}

namespace {

// The journal's record of the closure: what each extraction will create, and
// where each package that is installed now has its old copy set aside.
journal::plan plan_of(const std::vector<fetched_package>& fetched, const std::string& name, bool upgrade) {
    const std::string root = config::get_base_directory();
    const auto installed = local_database::load_installed();
    journal::plan whole{name, upgrade, {}};
    for (const auto& f : fetched) {
        journal::plan_entry e{name_of(f.pkg), f.pkg, f.archive.path(), f.archive.sha256(), {}, std::nullopt, {},
                              f.staged.folder(), m_unzip::new_displaced_folder_name(), f.kept};
        // A kept file is moved away first, so the extraction creates its path.
        const std::set<std::string> kept(f.kept.begin(), f.kept.end());
        for (const auto& rel : f.staged.paths()) {
            const bool there = f.present ? f.present->count(rel) != 0 : look_at(root + rel) != on_disk_as::nothing;
            if (!there || kept.count(rel)) e.created.push_back(rel);
        }
        const auto old = local_database::get_installed_pkg(f.pkg.id, installed);
        if (old.id == f.pkg.id) {
            e.old_entry = old;
            e.backup = journal::backup_folder(f.pkg.id);
        }
        whole.packages.push_back(std::move(e));
    }
    return whole;
}

}  // namespace

int install_closure(std::vector<fetched_package>& fetched, const operations::report_fn& report, bool upgrade) {
    std::vector<package> closure;
    closure.reserve(fetched.size());
    for (const auto& f : fetched) closure.push_back(f.pkg);
    return install_closure(fetched, closure, report, upgrade);
}

namespace {

// The old copies stay until the new closure is complete: set aside, all of
// them, with the user's files that are kept, and flushed once. On a failure,
// the package at fault and why.
std::optional<std::pair<const package*, std::string>> clear_the_way(const std::vector<fetched_package>& fetched,
                                                                    const journal::plan& whole) {
    bool old_copies = false;
    for (std::size_t k = 0; k < fetched.size(); ++k) {
        const auto& e = whole.packages[k];
        if (!e.old_entry) continue;
        old_copies = true;
        if (!old_copy::set_aside(e.entry.id, e.backup))
            return std::pair{&fetched[k].pkg, "could not set the installed copy of " + e.name + " aside"};
    }
    const bool kept = std::any_of(fetched.begin(), fetched.end(), [](const fetched_package& f) { return !f.kept.empty(); });
    if (kept && !journal::keep_user_files(whole))
        return std::pair{&fetched.front().pkg, std::string("could not move the user's files out of the way")};
    if ((old_copies || kept) && !futil::sync_filesystem_of(config::get_base_directory() + "."))
        return std::pair{&fetched.front().pkg,
                         "could not flush the package directory " + config::get_base_directory()};
    return std::nullopt;
}

// Moves one staged package into place, unflushed (the closure is flushed
// once, when its plan is committed). Nothing but why when it did not.
std::optional<std::string> place_package(fetched_package& f, const std::string& displaced_folder) {
    if (operations::cancel_requested()) return "cancelled";
    m_unzip::unzip_limits deferred;
    deferred.durability = futil::durability::deferred;
    deferred.displaced_folder = displaced_folder;
    std::string why;
    const std::string list = config::get_installed_files_list(f.pkg.id);
    if (m_unzip::place(f.staged, config::get_base_directory(), list, config::get_package_data_directory(), deferred,
                       &why) == 1)
        return std::nullopt;
    return "could not extract " + shown_name(f.pkg) + ": " + why;
}

}  // namespace

int install_closure(std::vector<fetched_package>& fetched, const std::vector<package>& closure,
                    const operations::report_fn& report, bool upgrade) {
    const auto report_placing = [&](const package& pkg, std::size_t position) {
        report_installing(pkg, position, closure.size());
        send(report, report_kind::status, "Downloading " + shown_name(pkg));
        send(report, report_kind::status, "Extracting " + shown_name(pkg));
    };
    const auto report_cleaning_up = [&](const package& pkg) {
        send(report, report_kind::status, "Cleaning up installation of " + shown_name(pkg));
    };
    const auto report_marked = [&](const package& pkg) {
        send(report, report_kind::status, "Marking " + shown_name(pkg) + " as installed");
    };
    std::optional<journal::plan> whole;
    const auto give_up = [&](const package& at, const std::string& why) {
        // An undo that could not finish leaves the plan in the journal, for
        // the next operation to undo.
        if (whole && journal::undo_plan(*whole)) journal::finish();
        report_failure(at, report);
        operations::note_failure_reason(why);
        return 0;
    };
    if (!fetched.empty()) {
        // Recorded before any installed file is touched, so that a crash from
        // here on ends, at the next operation, with the closure whole or absent.
        auto plan = plan_of(fetched, name_of(closure.front()), upgrade);
        if (!journal::begin_plan(plan))
            return give_up(fetched.front().pkg, "could not write the journal in " + config::get_package_data_directory());
        whole = std::move(plan);
        if (const auto failed = clear_the_way(fetched, *whole)) return give_up(*failed->first, failed->second);
    }
    std::size_t k = 0;  // the next of fetched, which follows closure's order
    for (std::size_t position = 0; position < closure.size(); ++position) {
        const package& pkg = closure[position];
        report_placing(pkg, position + 1);
        if (k == fetched.size() || fetched[k].pkg.id != pkg.id) {
            // Placed earlier in this operation.
            report_cleaning_up(pkg);
            report_marked(pkg);
            continue;
        }
        const auto why = place_package(fetched[k], whole->packages[k].displaced_folder);
        report_cleaning_up(pkg);
        // The move has already taken away what it put in place.
        if (why) return give_up(pkg, *why);
        report_marked(pkg);
        ++k;
    }
    // Every package is in place, so the archives have done their part; they
    // go before the commit's flush rather than after it. Never written, they
    // cost that flush nothing, and deleting them frees no blocks: the flush
    // and the deletions took a sixth of a 20-archive installation when the
    // archives went after it. The price: a crash from here until the registry
    // is written undoes the installation, from the staging folders' lists,
    // where it could have extracted it again.
    for (auto& f : fetched) f.archive.discard();
    std::string why;
    if (whole && !journal::commit_plan(*whole, &why)) return give_up(fetched.front().pkg, why);
    // Committed: the staging folders go, together rather than one by one
    // (futil::remove_files says why).
    std::vector<std::string> staging;
    for (auto& f : fetched) staging.push_back(f.staged.take_folder());
    futil::remove_trees(staging);
    return 1;
}

int install_packages(const std::vector<std::int32_t>& package_ids, const operations::report_fn& report, bool force) {
    std::vector<package> pkgs;
    for (const std::int32_t id : package_ids) pkgs.push_back(local_database::load_one_package(id));
    auto fetched = fetch_packages(pkgs, report);
    if (!fetched) return 0;
    if (!check_file_clashes(*fetched, report, force)) return 0;
    return install_closure(*fetched, report);
}

int brute_install_single_package(const package& pkg, const operations::report_fn& report) {
    return install_packages({pkg.id}, report);
}

int remove_package(const package& pkg) { return remove_packages({pkg}); }

int remove_packages(const std::vector<package>& pkgs) {
    std::vector<journal::removed_package> removed;
    for (const auto& p : pkgs) removed.push_back({name_of(p), p});
    const std::string data = config::get_package_data_directory();
    if (!journal::begin_removal(removed)) {
        operations::note_failure_reason("could not write the journal in " + data);
        return 0;
    }
    // The registry first, in one write: when it cannot be written, no file
    // has gone yet and every package stays installed, whole. It is flushed
    // with the deletions, once, after them (by the flags rebuild that ends
    // the operation): until then the journal's flushed entry, which keeps
    // naming the removal, is what a crash leaves to recovery, and recovery
    // finishes the removal whatever part of it reached the disk.
    auto registry = local_database::load_installed();
    for (auto& entry : registry)
        if (std::any_of(pkgs.begin(), pkgs.end(), [&](const package& p) { return p.id == entry.id; })) entry.id = -1;
    if (!local_database::save_installed(registry, futil::durability::deferred)) {
        journal::finish();
        operations::note_failure_reason("could not write " + installed_registry_path());
        return 0;
    }
    std::vector<std::int32_t> ids;
    for (const auto& p : pkgs) ids.push_back(p.id);
    local_database::delete_installed_files_for_packages(ids);
    if (operations::owe_flush()) return 1;
    // Called outside an operation: the journal may stop naming the removal
    // only once it is on disk.
    if (!futil::sync_filesystem_of(installed_registry_path())) {
        operations::note_failure_reason("could not flush " + installed_registry_path());
        return 0;
    }
    // Not flushed: should the journal not be cleared, the next operation
    // finishes the removal again, which changes nothing.
    journal::finish(futil::durability::deferred);
    return 1;
}

}  // namespace package_installer
