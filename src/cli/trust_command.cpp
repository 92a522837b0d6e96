/*
 * Registers "trust" and its add, list and remove subcommands on a CLI11 app, binding their
 * arguments to file_ and id_, then dispatches on whichever subcommand the parse selected. The
 * constructor must run before parsing and run() after it. Each branch calls the trust functions,
 * turns their reason text into a failure or prints a note unless quiet() holds, and returns an
 * exit status.
 */
#include "cli/trust_command.h"

#include <iostream>

#include <CLI/CLI.hpp>

#include "cli/diagnostics.h"
#include "config/trust.h"
#include "text/string_helpers.h"

namespace cli {

namespace {

// Every subcommand gets a footer showing one example invocation.
CLI::App* command(CLI::App& parent, const std::string& name, const std::string& what, const std::string& example) {
    auto* sub = parent.add_subcommand(name, what);
    sub->footer("Example: " + example);
    return sub;
}

// Prints one warning per entry in trusted.problems and does not change the exit status.
void warn_unusable(const trust::trusted_keys& trusted) {
    for (const auto& problem : trusted.problems)
        say("warning: " + string_helpers::shown_text(problem) +
            "; refreshes fail while it stands in a trusted folder");
}

int list_keys() {
    const auto trusted = trust::load_trusted_keys();
    for (const auto& key : trusted.keys)
        std::cout << key.id << "  " << (key.system ? "system" : "user  ") << "  " << string_helpers::shown_text(key.path)
                  << "\n";
    warn_unusable(trusted);
    // Only when no key makes signing required and output is not quiet; a listing with problems
    // still returns exit_ok.
    if (!trusted.required() && !quiet())
        say("no key is trusted: catalogues are not checked (add one with 'cvpm trust add FILE')");
    return exit_ok;
}

}  // namespace

trust_subcommands::trust_subcommands(CLI::App& app) {
    trust_ = command(app, "trust",
                     "The keys that must sign the catalogue: while any is trusted, a refresh whose index is not "
                     "signed by one of them fails and keeps the saved catalogue",
                     "cvpm trust add publisher.pub");
    add_ = command(*trust_, "add", "Trust the public key in FILE (written by 'cvpm-repo keygen' as KEYFILE.pub)",
                   "cvpm trust add publisher.pub");
    add_->add_option("FILE", file_, "Public key file")->required();
    list_ = command(*trust_, "list", "List the trusted keys: id, folder (system or user) and file",
                    "cvpm trust list");
    remove_ = command(*trust_, "remove", "Stop trusting the key with this id (a key of your own folder)",
                      "cvpm trust remove 3f2a9c0d41b7e865");
    remove_->add_option("ID", id_, "Key id, as 'cvpm trust list' shows it")->required();
    // The parser itself rejects a bare "cvpm trust" with no subcommand.
    trust_->require_subcommand(1);
}

std::optional<int> trust_subcommands::run() const {
    // Nothing when "trust" was not parsed, so the caller can go on to try other commands.
    if (!*trust_) return std::nullopt;
    std::string why;
    if (*add_) {
        trust::public_key key;
        if (!trust::add_trusted_key(file_, &key, &why)) return fail(string_helpers::shown_text(why));
        if (!quiet())
            say("key " + key.id + " is trusted: refreshes now need a catalogue signed by a trusted key");
        return exit_ok;
    }
    if (*list_) return list_keys();
    if (*remove_) {
        if (!trust::remove_trusted_key(id_, &why)) return fail(string_helpers::shown_text(why));
        if (!quiet()) {
            // Reloads the keys after removal to tell whether any trusted key remains.
            const auto left = trust::load_trusted_keys();
            say("key " + id_ + " is no longer trusted" +
                (left.required() ? "" : "; no key is trusted, so catalogues are no longer checked"));
        }
        return exit_ok;
    }
    // Reached when none of the three subcommands was selected.
    return exit_usage;
}

}  // namespace cli
