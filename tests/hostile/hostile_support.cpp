/*
 * Implements the helpers of the hostile tests. fingerprint walks a tree without following links
 * and maps each relative path to a text describing it. forgive_bookkeeping drops from a later
 * fingerprint the new entries that are only an exact flags journal marker or an empty data
 * subfolder, and describe_difference lists what remains different. run_bounded forks: the child
 * runs the operation and writes its report as JSON into scratch, while the parent polls every 10
 * ms, kills the child at the deadline and reads the report back. make_bad_certificates derives
 * three refused certificates from the test CA with openssl commands.
 */
#include "tests/hostile/hostile_support.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "operations/operations.h"
#include "testing/temp_env.h"
#include "testing/test_server.h"

namespace hostile {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::write_file;

tree_fingerprint fingerprint(const fs::path& root, const std::vector<std::string>& skip) {
    tree_fingerprint out;
    std::error_code ec;
    // A missing root gives an empty fingerprint, so a folder that appears later shows up wholly as
    // new.
    if (!fs::exists(fs::symlink_status(root, ec))) return out;
    // The iterator does not follow folder links by default, so a link to outside is recorded as a
    // link and never walked.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string key = it->path().lexically_relative(root).string();
        bool skipped = false;
        // A match is either exact or followed by "/": skipping "work" also skips "work/x", but not
        // "workshop".
        for (const auto& s : skip) skipped = skipped || key == s || key.starts_with(s + "/");
        if (skipped) {
            // Stops descent below a skipped real folder, and links are never descended anyway.
            if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
            continue;
        }
        const auto status = it->symlink_status();
        if (fs::is_symlink(status)) {
            out[key] = "link -> " + fs::read_symlink(it->path()).string();
        } else if (fs::is_directory(status)) {
            out[key] = "folder";
        } else if (fs::is_regular_file(status)) {
            // The link count is part of the text, so a new hard link to an existing file changes
            // that file's entry. std::hash only has to agree within one process, and both
            // fingerprints are taken in the same one.
            const std::string content = read_file(it->path());
            out[key] = "file of " + std::to_string(content.size()) + " bytes, hash " +
                       std::to_string(std::hash<std::string>{}(content)) + ", links " +
                       std::to_string(fs::hard_link_count(it->path()));
        } else {
            // Devices, pipes and sockets all land here.
            out[key] = "other";
        }
    }
    return out;
}

void forgive_bookkeeping(const fs::path& root, const tree_fingerprint& before, tree_fingerprint& after) {
    for (auto it = after.begin(); it != after.end();) {
        const fs::path path(it->first);
        // Only entries absent from before can be forgiven, so a changed or replaced existing entry
        // always stays.
        const bool is_new = !before.count(it->first);
        // The file must be named journal.json, sit directly in a folder named data and hold
        // exactly this text.
        const bool flags_marker = path.filename() == "journal.json" && path.parent_path().filename() == "data" &&
                                  read_file(root / path) == R"({"step":"flags"})";
        // The list folder and the private downloads and staging folders, made
        // on first use.
        const bool empty_own_folder = (path.filename() == "files" || path.filename() == "downloads" ||
                                       path.filename() == "staging") &&
                                      path.parent_path().filename() == "data" && it->second.rfind("folder", 0) == 0 &&
                                      fs::is_empty(root / path);
        // erase returns the next iterator, so the loop advances only when nothing is removed.
        if (is_new && (flags_marker || empty_own_folder)) it = after.erase(it);
        else ++it;
    }
}

// Lists removed entries as "-> gone", changed ones with both texts, and new ones with "new".
std::string describe_difference(const tree_fingerprint& before, const tree_fingerprint& after) {
    std::string text;
    for (const auto& [path, what] : before) {
        auto it = after.find(path);
        if (it == after.end()) text += "- " + path + ": " + what + " -> gone\n";
        else if (it->second != what) text += "- " + path + ": " + what + " -> " + it->second + "\n";
    }
    for (const auto& [path, what] : after)
        if (!before.count(path)) text += "- " + path + ": new " + what + "\n";
    return text;
}

bounded_run run_bounded(operations::op_code op, const std::optional<std::string>& name, std::chrono::seconds deadline,
                        const fs::path& scratch) {
    // The counter gives each call in this process its own report name, so an older report is never
    // read by mistake.
    static int counter = 0;
    const fs::path report_file = scratch / ("report-" + std::to_string(++counter) + ".json");
    fs::create_directories(scratch);
    // Flushes every C stream before the fork, so output buffered earlier is not emitted a second
    // time by the child.
    std::fflush(nullptr);

    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child must never return into the test framework or run the
        // parent's destructors (they would remove the temporary home).
        testing_support::recorded_report report;
        // The report is passed through std::ref, and its lines are read right after perform
        // returns.
        operations::perform(op, std::ref(report), name);
        nlohmann::json lines = nlohmann::json::array();
        for (const auto& [kind, text] : report.lines) lines.push_back({kind, text});
        // The replace handler substitutes invalid UTF-8 instead of throwing, so a hostile text
        // cannot stop the report from being written.
        write_file(report_file, lines.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        ::_exit(0);
    }

    bounded_run run;
    // A failed fork counts as a crash that never finished.
    if (pid < 0) {
        run.crashed = true;
        run.how_it_ended = "could not fork";
        return run;
    }
    int status = 0;
    for (;;) {
        // With WNOHANG, waitpid returns 0 while the child still runs.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            run.finished = true;
            break;
        }
        // The blocking waitpid after SIGKILL reaps the child. finished stays false and crashed
        // stays false, and how_it_ended tells why.
        if (std::chrono::steady_clock::now() - start > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            run.how_it_ended = "still running after " + std::to_string(deadline.count()) + " s, killed";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (run.finished) {
        if (WIFSIGNALED(status)) {
            run.crashed = true;
            run.how_it_ended = "killed by signal " + std::to_string(WTERMSIG(status));
        } else if (WEXITSTATUS(status) != 0) {
            run.crashed = true;
            run.how_it_ended = "exit code " + std::to_string(WEXITSTATUS(status));
        } else {
            run.how_it_ended = "finished";
        }
    }
    std::error_code ec;
    // The report is trusted only from a clean exit. parse with exceptions off returns a discarded
    // value on bad JSON, which fails is_array, and each element is [kind, text].
    if (run.finished && !run.crashed && fs::exists(report_file, ec)) {
        const auto lines = nlohmann::json::parse(read_file(report_file), nullptr, false);
        if (lines.is_array())
            for (const auto& line : lines) run.report.lines.emplace_back(line[0].get<int>(), line[1].get<std::string>());
    }
    // The report is removed whatever happened, and the error_code overload tolerates a missing
    // file.
    fs::remove(report_file, ec);
    return run;
}

std::optional<bad_certificates> make_bad_certificates(const fs::path& dir) {
    auto good = testing_support::make_test_certificates(dir);
    // Without the CA from make_test_certificates nothing can be signed, so the whole set is
    // absent.
    if (!good) return std::nullopt;
    bad_certificates c;
    c.ca_cert = good->ca_cert;
    c.good_cert = good->server_cert;
    c.good_key = good->server_key;
    c.self_signed_cert = dir / "self.pem";
    c.self_signed_key = dir / "self.key";
    c.expired_cert = dir / "expired.pem";
    c.expired_key = dir / "expired.key";
    c.wrong_host_cert = dir / "wrong-host.pem";
    c.wrong_host_key = dir / "wrong-host.key";

    const fs::path ext = dir / "hostile-ext.cnf";
    write_file(ext,
               "[right_host]\n"
               "basicConstraints = critical,CA:FALSE\n"
               "keyUsage = critical,digitalSignature,keyEncipherment\n"
               "extendedKeyUsage = serverAuth\n"
               "subjectAltName = IP:127.0.0.1,DNS:localhost\n"
               "[wrong_host]\n"
               "basicConstraints = critical,CA:FALSE\n"
               "keyUsage = critical,digitalSignature,keyEncipherment\n"
               "extendedKeyUsage = serverAuth\n"
               "subjectAltName = DNS:wrong.example.com\n");
    const std::string ca_key = (dir / "ca.key").string();
    // Each call yields two commands: a new key and request, then signing by the CA for days with
    // the given extension section.
    auto signed_by_ca = [&](const fs::path& cert, const fs::path& key, const std::string& days,
                            const std::string& section) -> std::vector<std::vector<std::string>> {
        const std::string csr = cert.string() + ".csr";
        return {
            {"openssl", "req", "-new", "-subj", "/CN=cvpm hostile test", "-newkey", "ec", "-pkeyopt",
             "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key.string(), "-out", csr},
            // A negative validity ends the certificate before it begins: expired.
            {"openssl", "x509", "-req", "-in", csr, "-CA", c.ca_cert.string(), "-CAkey", ca_key,
             "-CAcreateserial", "-days", days, "-extfile", ext.string(), "-extensions", section, "-out",
             cert.string()},
        };
    };
    std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
         "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         c.self_signed_key.string(), "-out", c.self_signed_cert.string(), "-days", "2"},
    };
    for (auto& s : signed_by_ca(c.expired_cert, c.expired_key, "-1", "right_host")) steps.push_back(s);
    for (auto& s : signed_by_ca(c.wrong_host_cert, c.wrong_host_key, "2", "wrong_host")) steps.push_back(s);
    // The steps run in order, and the first failing one prints openssl's error and gives nullopt.
    // Files made by earlier steps stay in dir.
    for (const auto& step : steps) {
        const auto r = run_program(step);
        if (r.exit_code != 0) {
            std::fprintf(stderr, "make_bad_certificates: %s\n", r.err.c_str());
            return std::nullopt;
        }
    }
    return c;
}

// endl flushes, so the line is out even if a later test crashes the program.
void print_figure(const std::string& text) { std::cout << "[figures] " << text << std::endl; }

}  // namespace hostile
