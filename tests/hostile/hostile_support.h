#pragma once
// Support for the hostile-input tests: a fingerprint of a folder tree, an
// operation run in a child process under a deadline, and throw-away
// certificates that a client must refuse.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/operations_fixture.h"

namespace hostile {

// Every entry below root, links not followed: relative path -> kind, size and
// a hash of the content (or the link target). Paths starting with one of
// `skip` (relative to root) are left out. Two equal fingerprints mean nothing
// was created, changed or removed.
using tree_fingerprint = std::map<std::string, std::string>;
tree_fingerprint fingerprint(const std::filesystem::path& root, const std::vector<std::string>& skip = {});

// What a failed install may leave, and only that: the journal saying that the
// flags file is due for a rebuild (earlier packages of the same run may have
// changed), and the empty "files" and "downloads" folders of the client's data
// folder, which asking for a package's list path or downloading creates. Both are dropped from after when
// they are exactly that, so the rest can be compared whole.
void forgive_bookkeeping(const std::filesystem::path& root, const tree_fingerprint& before,
                         tree_fingerprint& after);

// Lines of the form "- path: before -> after" for every difference.
std::string describe_difference(const tree_fingerprint& before, const tree_fingerprint& after);

struct bounded_run {
    bool finished = false;  // false: still running at the deadline, then killed
    bool crashed = false;   // ended by a signal or a non-zero exit
    std::string how_it_ended;
    double seconds = 0;
    testing_support::recorded_report report;
    std::string closing() const { return report.lines.empty() ? "" : report.lines.back().second; }
};

// Runs operations::perform(op, ..., name) in a forked child, so that a crash
// or a hang fails one check instead of the whole test program. The child sees
// the parent's settings and environment. scratch is a folder where the child
// leaves its report; it must lie outside any fingerprinted tree.
bounded_run run_bounded(operations::op_code op, const std::optional<std::string>& name, std::chrono::seconds deadline,
                        const std::filesystem::path& scratch);

// Server certificates for 127.0.0.1 that a client trusting ca_cert refuses,
// each for its own reason.
struct bad_certificates {
    std::filesystem::path ca_cert;             // trusted by the client
    std::filesystem::path good_cert, good_key;  // signed by the CA, valid for 127.0.0.1
    std::filesystem::path self_signed_cert, self_signed_key;
    std::filesystem::path expired_cert, expired_key;        // signed by the CA, out of date
    std::filesystem::path wrong_host_cert, wrong_host_key;  // signed by the CA, for another name
};
std::optional<bad_certificates> make_bad_certificates(const std::filesystem::path& dir);

// Appends one "[figures] ..." line to standard output; RELIABILITY.md quotes them.
void print_figure(const std::string& text);

}  // namespace hostile
