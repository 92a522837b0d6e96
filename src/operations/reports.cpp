// The read-only reports: the package list, one package's information, and the
// general summary. The list body is what the screens parse into rows:
//
//     (empty first line)
//      i NAME - INSTALLED[ (Available: VERSION)]
//        NAME - VERSION
//
// Names and versions come from the catalogue; they are shown with their
// control characters escaped, so that a line end in one cannot start a row of
// its own (nor an escape sequence reach a terminal).
#include <cstdio>
#include <unordered_set>

#include "config/config.h"
#include "config/futil.h"
#include "operations/operations.h"
#include "packages/local_database.h"
#include "text/string_helpers.h"
#include "text/utf8.h"

namespace operations {

namespace {

using package_info::text_of;
using string_helpers::trim_right;

// Right-aligned in 4 columns; a count that does not fit is written in full
// rather than as the asterisks of a Fortran "(i4)", which read as a fault.
std::string four_columns(std::int32_t n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%4d", n);
    return buf;
}

}  // namespace

std::optional<std::vector<list_row>> list_rows(bool only_installed, package_info::member_set wanted) {
    // No list at all (never refreshed) gives nothing; an empty one, no rows.
    if (!futil::file_exists(config::get_package_data_directory() + "available.csv")) return std::nullopt;
    namespace members = package_info::members;
    wanted |= members::name | members::version | members::id | members::date;
    // Read once for the whole list, not once per package.
    const auto installed = local_database::load_installed();
    std::unordered_set<std::int32_t> installed_ids;
    for (const auto& entry : installed) installed_ids.insert(entry.id);
    auto all = only_installed ? local_database::load_available_of(installed_ids, wanted)
                              : local_database::load_available(wanted);
    package_info::sort_alphabetically(all);
    std::vector<list_row> rows;
    rows.reserve(all.size());
    for (auto& q : all) {
        const auto entry = local_database::get_installed_pkg(q.id, installed);
        if (entry.id == -1 && only_installed) continue;
        list_row row;
        row.id = q.id;
        row.name = text_of(q.name);
        row.version = text_of(q.version);
        if (entry.id != -1) {
            row.installed_version = std::string(text_of(entry.version));
            row.upgradable = local_database::update_available(entry, q);
        }
        row.record = std::move(q);
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string list_row_text(const list_row& row, available_shown available) {
    using string_helpers::shown_text;
    if (!row.installed_version) return "   " + shown_text(row.name) + " - " + shown_text(row.version);
    // The full installed version: a cut one would never equal a long
    // available version and would always look upgradable.
    std::string text = " i " + shown_text(row.name) + " - " + shown_text(*row.installed_version);
    if (available == available_shown::always || *row.installed_version != row.version)
        text += " (Available: " + shown_text(row.version) + ")";
    return text;
}

void list(bool only_installed, const report_fn& report) {
    report(report_kind::title, only_installed ? "Installed Packages" : "All Packages");
    // Only what the rows need: each record file is read up to its date.
    const auto rows = list_rows(only_installed, package_info::members::name);
    if (!rows) return;
    std::string txt;
    for (const auto& row : *rows) txt += "\n" + list_row_text(row);
    report(report_kind::information, std::string(trim_right(txt)));
}

int info(const std::string& name, const report_fn& report) {
    const auto id = local_database::get_package_id(name);
    if (id < 0) return 0;
    const auto p = local_database::load_one_package(id);
    report(report_kind::title, string_helpers::shown_text(text_of(p.name)));
    const bool installed = local_database::is_package_installed_obj(p);
    report(report_kind::information, std::string(trim_right(package_info::package_to_multiline_string(p))) +
                                         (installed ? "\n\nCurrently Installed" : "\n\nNot Installed"));
    return 1;
}

void general_info(const report_fn& report) {
    const auto& s = config::current();
    std::string text = "Available packages: " + four_columns(local_database::get_available_count());
    text += "\nInstalled packages: " + four_columns(local_database::get_installed_count());
    text += "\n\nServer Address: ";
    text += string_helpers::shown_url(trim_right(s.base_url.value_or("")));
    if (s.username) text += "\nUser name: " + string_helpers::shown_text(*s.username);
    else text += "\nNo user name set!";
    // Held in 1024 bytes, cut between characters: the text is shown as UTF-8.
    text.resize(utf8::cut(text, 1024).size());
    report(report_kind::information, std::string(trim_right(text)));
}

}  // namespace operations
