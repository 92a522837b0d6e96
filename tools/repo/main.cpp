// cvpm-repo: builds package repositories: a published folder (OUT_DIR/public)
// that cvpm-server or any static web server serves, and beside it the
// accounts and the restricted list (see tools/common/repository_layout.h).
//
//   cvpm-repo build SOURCE_DIR OUT_DIR [--sign KEYFILE]
//   cvpm-repo keygen KEYFILE
//   cvpm-repo mirror URL OUT_DIR [NAME...] [--account-stdin] [--sign KEYFILE]
//   cvpm-repo synth OUT_DIR --packages N --closure K --files F --file-size BYTES
//                   [--large M --large-size BYTES] [--seed S]
#include <iostream>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "tools/common/signing_key.h"
#include "tools/repo/index_signature.h"
#include "tools/repo/mirror.h"
#include "tools/repo/repository_builder.h"
#include "tools/repo/synth.h"

int main(int argc, char** argv) {
    CLI::App app{"Builds package repositories for cvpm-server"};
    app.require_subcommand(1);

    std::string source, out;
    auto* build = app.add_subcommand("build", "Build a repository from package sources");
    build->add_option("SOURCE_DIR", source, "One sub-folder per package")->required();
    build->add_option("OUT_DIR", out, "Repository folder to write")->required();
    std::string sign_keyfile;
    build->add_option("--sign", sign_keyfile,
                      "Sign the index with this private key (from 'cvpm-repo keygen'): package/index.json.sig");

    std::string keyfile;
    auto* keygen = app.add_subcommand("keygen", "Make an Ed25519 key pair for signing the index: KEYFILE (private, "
                                                "mode 0600) and KEYFILE.pub (for 'cvpm trust add')");
    keygen->add_option("KEYFILE", keyfile, "Private key file to create (never overwritten)")->required();

    repo_tool::synth_options so;
    std::string synth_out;
    auto* synth = app.add_subcommand("synth", "Generate a synthetic repository");
    synth->add_option("OUT_DIR", synth_out, "Repository folder to write")->required();
    synth->add_option("--packages", so.packages, "Number of packages")->required();
    synth->add_option("--closure", so.closure,
                      "Packages in the dependency closure of closure-root")
        ->required();
    synth->add_option("--files", so.files, "Files per closure and large archive")->required();
    synth->add_option("--file-size", so.file_size, "Bytes per closure archive")->required();
    synth->add_option("--large", so.large, "Number of large archives");
    synth->add_option("--large-size", so.large_size, "Bytes per large archive");
    synth->add_option("--seed", so.seed, "Seed of the generator");

    std::string mirror_url, mirror_out;
    std::vector<std::string> mirror_names;
    bool account_stdin = false;
    auto* mirror = app.add_subcommand("mirror", "Make or bring up to date a mirror of a remote repository");
    mirror->add_option("URL", mirror_url, "The repository's base URL (http, https or file://)")->required();
    mirror->add_option("OUT_DIR", mirror_out, "Mirror folder to write (its public/ is what to serve)")->required();
    mirror->add_option("NAMES", mirror_names, "Only these packages with everything they need (default: all)");
    mirror->add_flag("--account-stdin", account_stdin,
                     "Read an e-mail address and a password (one line each) from standard input, to fetch "
                     "the archives that need an account");
    std::string mirror_keyfile;
    mirror->add_option("--sign", mirror_keyfile,
                       "Sign the rewritten index of a mirror of some packages with this private key");

    CLI11_PARSE(app, argc, argv);

    std::string err;
    if (keygen->parsed()) {
        const auto id = tool_common::generate_key_pair(keyfile, &err);
        if (!id) {
            std::cerr << "cvpm-repo: " << err << "\n";
            return 1;
        }
        std::cout << "key " << *id << ": private key in " << keyfile << ", public key in " << keyfile << ".pub\n";
        return 0;
    }
    // The key is read before anything is built, so that a wrong key file
    // never leaves a new index without its signature.
    std::optional<tool_common::signing_key> key;
    if (mirror->parsed() && !mirror_keyfile.empty() && mirror_names.empty()) {
        std::cerr << "cvpm-repo: a mirror of the whole catalogue keeps the publisher's index and signature; "
                     "--sign is for a mirror of some packages, whose index is rewritten\n";
        return 2;
    }
    const std::string& keyfile_to_load = mirror->parsed() ? mirror_keyfile : sign_keyfile;
    if ((build->parsed() || mirror->parsed()) && !keyfile_to_load.empty()) {
        key = tool_common::signing_key::load(keyfile_to_load, &err);
        if (!key) {
            std::cerr << "cvpm-repo: " << err << "\n";
            return 1;
        }
    }
    bool ok = false;
    if (mirror->parsed()) {
        std::optional<repo_tool::mirror_account> account;
        if (account_stdin) {
            repo_tool::mirror_account a;
            std::getline(std::cin, a.email);
            std::getline(std::cin, a.password);
            for (auto* s : {&a.email, &a.password})
                if (!s->empty() && s->back() == '\r') s->pop_back();
            account = a;
        }
        repo_tool::mirror_summary summary;
        ok = repo_tool::mirror_repository(mirror_url, mirror_out, mirror_names, account, summary,
                                          key ? &*key : nullptr, &err);
        if (ok) {
            std::cerr << "cvpm-repo: " << summary.fetched << " archives fetched, " << summary.kept << " unchanged, "
                      << summary.removed << " removed; " << summary.restricted
                      << " listed in restricted.json\n";
            for (const auto& name : summary.left_out)
                std::cerr << "cvpm-repo: left out " << name << ": its archive needs an account"
                          << (account ? " that the server did not accept" : " (see --account-stdin)") << "\n";
        }
    } else {
        ok = build->parsed() ? repo_tool::build_repository(source, out, &err) &&
                                   repo_tool::write_index_signature(out, key ? &*key : nullptr, &err)
                             : repo_tool::synth_repository(synth_out, so, &err);
    }
    if (!ok) {
        std::cerr << "cvpm-repo: " << err << "\n";
        return 1;
    }
    return 0;
}
