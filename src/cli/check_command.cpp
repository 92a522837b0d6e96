// "cvpm check": what is wrong with the installed set, and the note that
// read-only commands give when an operation is in progress or was interrupted.
#include <iostream>

#include "cli/commands.h"
#include "cli/console_report.h"
#include "cli/package_json.h"
#include "operations/check.h"

namespace cli {

void note_interrupted_operation() {
    if (const auto note = operations::interrupted_operation_note(); !note.empty()) say(note);
}

int check_command(bool as_json) {
    // A journal left by a crash is settled first, so that what follows
    // describes the installed set as it now is; another client's running
    // operation is left alone and said.
    console_report out;
    if (!operations::settle_interrupted(std::ref(out))) note_interrupted_operation();
    const auto problems = operations::check_installed();
    if (as_json) {
        auto doc = json::array();
        for (const auto& p : problems)
            doc.push_back({{"package", p.package}, {"problem", p.kind}, {"subject", p.subject}, {"message", p.message}});
        print_json(doc);
    } else {
        for (const auto& p : problems) std::cout << p.message << "\n";
    }
    return problems.empty() ? exit_ok : exit_failed;
}

}  // namespace cli
