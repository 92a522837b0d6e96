#pragma once
// What is wrong with the installed set, as the user's builds would meet it:
// a package needs one that is not installed, a file its list names is gone,
// a registry entry has no file list, or the catalogue no longer has it.
#include <string>
#include <vector>

#include "operations/report.h"

namespace operations {

struct installed_problem {
    std::string package;  // the installed package's name ("#ID" without a record)
    std::string kind;     // "missing_dependency", "missing_file", "no_file_list", "not_in_catalogue"
    std::string subject;  // the dependency's name or the file's path; empty otherwise
    std::string message;  // the line that says it
};

// Every problem, package by package in registry order. Reads only.
std::vector<installed_problem> check_installed();

// Finishes or undoes an operation that a crash interrupted, when the
// database lock can be had at once (the status line of the recovery goes to
// report). False when another client holds the lock: its operation is still
// running and is left alone.
bool settle_interrupted(const report_fn& report);

// A line for read-only commands when a journal shows an operation in
// progress or interrupted ("an installation of NAME is in progress or was
// interrupted; ..."); empty when there is none.
std::string interrupted_operation_note();

}  // namespace operations
