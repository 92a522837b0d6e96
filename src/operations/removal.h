#pragma once
// Removing packages as one unit, without leaving installed packages that
// need them broken unless asked to.
//
// Every name is resolved and checked before anything goes: a name that is
// not installed, or a package that an installed package staying behind
// needs, refuses the whole removal. An installed package is found by its
// kept record, so one that has left the catalogue can still be removed.
#include <string>
#include <vector>

#include "operations/report.h"
#include "packages/package_info.h"

namespace operations {

// What to do about installed packages that need a package being removed.
enum class dependents_rule {
    refuse,       // nothing is removed, and the reason names them
    remove_them,  // they are removed too, before the packages they need
    leave_them,   // they stay installed, without what they need
};

struct removal_plan {
    // In removal order: dependents added by remove_them first (each before
    // what it needs), then the named packages in the order named; each once.
    std::vector<package_info::package> packages;
    // The installed packages that need the named ones and are not named
    // themselves, by name, sorted: what remove_them adds, what leave_them
    // leaves broken.
    std::vector<std::string> dependents;
    // Not empty: nothing may be removed, and this is why.
    std::string refusal;
};

// Decides a removal without changing anything: the same plan that
// remove_packages carries out, and what a dry run shows.
removal_plan plan_removal(const std::vector<std::string>& names, dependents_rule rule);

// Removes the plan's packages as one unit: one journal record, one registry
// write, then their files. 1 on success; 0, with nothing removed, when the
// plan is refused or the journal or registry cannot be written. The caller
// holds the database lock and rebuilds the flags afterwards.
int remove_packages(const removal_plan& plan, const report_fn& report);

// The installed packages that need the installed package with this name,
// by name, sorted; empty when none does or it is not installed.
std::vector<std::string> installed_dependents(const std::string& name);

// The files the plan's removal would delete.
std::vector<std::string> plan_remove(const removal_plan& plan);

}  // namespace operations
