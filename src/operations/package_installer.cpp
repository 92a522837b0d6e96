#include "operations/package_installer.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>

#include "archive/unzip.h"
#include "config/config.h"
#include "network/networking.h"
#include "operations/journal.h"
#include "network/server_requests.h"
#include "packages/local_database.h"
#include "text/string_helpers.h"

namespace package_installer {

namespace {

using operations::report_kind;

std::string name_of(const package& pkg) { return std::string(package_info::text_of(pkg.name)); }

void send(const operations::report_fn& report, int kind, const std::string& text) {
    if (report) report(kind, text);
}

std::optional<std::vector<std::int32_t>> closure_of(const package& pkg, std::set<std::int32_t>& expanding) {
    if (!pkg.depends) return std::nullopt;
    std::vector<std::int32_t> p = *pkg.depends;
    expanding.insert(pkg.id);
    for (const std::int32_t dep_id : *pkg.depends) {
        if (expanding.count(dep_id)) continue;
        const auto subs = closure_of(local_database::load_one_package(dep_id), expanding);
        if (!subs) continue;
        // Entries are judged against the list as it was before this step.
        const std::size_t before = p.size();
        for (const std::int32_t s : *subs)
            if (std::find(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(before), s) ==
                p.begin() + static_cast<std::ptrdiff_t>(before))
                p.push_back(s);
    }
    expanding.erase(pkg.id);
    return p;
}

// Turns transfer progress into kind 5 reports, at most a few per second, and
// carries the user's request to stop back to the transfer.
networking::progress_observer progress_reporter(const std::string& name, const operations::report_fn& report) {
    using clock = std::chrono::steady_clock;
    auto last = std::make_shared<clock::time_point>();
    return [name, report, last](const networking::download_progress& p) {
        if (operations::cancel_requested()) return false;
        const auto now = clock::now();
        const bool done = p.expected && p.received == *p.expected;
        if (report && (done || now - *last >= std::chrono::milliseconds(100))) {
            *last = now;
            report(report_kind::progress, operations::progress_text({"Downloading " + name, p.received, p.expected}));
        }
        return true;
    };
}

}  // namespace

std::optional<std::vector<std::int32_t>> calculate_dependencies(const package& pkg) {
    std::set<std::int32_t> expanding;
    return closure_of(pkg, expanding);
}

std::string archive_url(const package& pkg) {
    return std::string(string_helpers::trim_right(config::current().base_url.value_or(""))) +
           std::string(package_info::text_of(pkg.url)) + "?" + server_requests::auth_query_string();
}

std::optional<std::string> download_package(const package& pkg, const operations::report_fn& report) {
    return networking::get_url_to_tempfile(archive_url(pkg), progress_reporter(name_of(pkg), report));
}

int extract_package(const package& pkg, const std::string& dlfile) {
    const std::string root = config::get_base_directory();
    return m_unzip::unzip(dlfile, root, config::get_installed_files_list(pkg.id), config::get_package_data_directory());
}

int brute_install_single_package(const package& pkg, const operations::report_fn& report,
                                 std::optional<std::string> prefetched, bool journaled) {
    const std::string name = name_of(pkg);
    // A prefetched archive was announced when it was fetched.
    if (!prefetched) send(report, report_kind::status, "Downloading " + name);
    const auto dlfile = prefetched ? prefetched : download_package(pkg, report);
    if (!dlfile) return 0;
    send(report, report_kind::status, "Extracting " + name);
    // Recorded before any file is touched, so that a crash from here on is
    // finished or undone by the next operation.
    bool may_extract = !operations::cancel_requested();
    if (may_extract && !journaled)
        may_extract = journal::begin({journal::step_kind::install, name, pkg, *dlfile,
                                      m_unzip::list_entries(*dlfile).value_or(std::vector<std::string>{})});
    int result = may_extract ? extract_package(pkg, *dlfile) : 0;
    send(report, report_kind::status, "Cleaning up installation of " + name);
    ::unlink(dlfile->c_str());
    // A package whose files did not all arrive is not installed: the
    // extraction has already taken away what it wrote.
    if (result == 1) {
        send(report, report_kind::status, "Marking " + name + " as installed");
        if (!local_database::mark_installed(pkg)) {
            local_database::delete_installed_files_for_package(pkg.id);
            result = 0;
        }
    }
    if (may_extract && !journaled) journal::finish();
    return result;
}

int install_packages(const std::vector<std::int32_t>& package_ids, const operations::report_fn& report,
                     prefetched_archives prefetched) {
    int result = 1;
    for (const std::int32_t id : package_ids) {
        const package pkg = local_database::load_one_package(id);
        std::optional<std::string> archive;
        if (auto it = prefetched.find(id); it != prefetched.end()) {
            archive = it->second;
            prefetched.erase(it);
        }
        result = brute_install_single_package(pkg, report, archive);
        if (result != 1) {
            send(report, report_kind::error, "Could not install " + name_of(pkg) + ".  Try testing login first.");
            break;
        }
    }
    // Archives fetched ahead for packages that were never reached.
    for (auto& [id, path] : prefetched) ::unlink(path.c_str());
    return result;
}

void remove_package(const package& pkg) {
    journal::begin({journal::step_kind::remove, name_of(pkg), pkg});
    local_database::delete_installed_files_for_package(pkg.id);
    local_database::remove_from_installed(pkg.id);
    journal::finish();
}

}  // namespace package_installer
