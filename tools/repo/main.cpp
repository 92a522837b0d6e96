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
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/common/signing_key.h"
#include "tools/repo/index_signature.h"
#include "tools/repo/mirror.h"
#include "tools/repo/repository_builder.h"
#include "tools/repo/synth.h"

namespace {

// Each subcommand's options, filled by CLI11; command says whether it ran.
struct build_args {
    // Set by add_build_command; main asks parsed() on it to learn whether build was the subcommand
    // given.
    CLI::App* command = nullptr;
    // sign_keyfile stays empty unless --sign was given, and empty means no signing.
    std::string source, out, sign_keyfile;
};

struct keygen_args {
    CLI::App* command = nullptr;
    std::string keyfile;
};

struct synth_args {
    CLI::App* command = nullptr;
    std::string out;
    // Filled in place by CLI11 through references taken in add_synth_command. The large,
    // large_size and seed fields keep their defaults when their options are left out.
    repo_tool::synth_options options;
};

struct mirror_args {
    CLI::App* command = nullptr;
    std::string url, out;
    std::vector<std::string> names;
    bool account_stdin = false;
    // Empty unless --sign was given; main refuses it when names is empty.
    std::string keyfile;
};

// Each add_*_command registers a subcommand and binds its options to fields of a, so a must
// outlive parsing; main keeps all four on its stack.
void add_build_command(CLI::App& app, build_args& a) {
    a.command = app.add_subcommand("build", "Build a repository from package sources");
    a.command->add_option("SOURCE_DIR", a.source, "One sub-folder per package")->required();
    a.command->add_option("OUT_DIR", a.out, "Repository folder to write")->required();
    a.command->add_option("--sign", a.sign_keyfile,
                          "Sign the index with this private key (from 'cvpm-repo keygen'): package/index.json.sig");
}

void add_keygen_command(CLI::App& app, keygen_args& a) {
    a.command = app.add_subcommand("keygen", "Make an Ed25519 key pair for signing the index: KEYFILE (private, "
                                             "mode 0600) and KEYFILE.pub (for 'cvpm trust add')");
    a.command->add_option("KEYFILE", a.keyfile, "Private key file to create (never overwritten)")->required();
}

void add_synth_command(CLI::App& app, synth_args& a) {
    repo_tool::synth_options& so = a.options;
    auto* synth = a.command = app.add_subcommand("synth", "Generate a synthetic repository");
    synth->add_option("OUT_DIR", a.out, "Repository folder to write")->required();
    synth->add_option("--packages", so.packages, "Number of packages")->required();
    synth->add_option("--closure", so.closure,
                      "Packages in the dependency closure of closure-root")
        ->required();
    synth->add_option("--files", so.files, "Files per closure and large archive")->required();
    synth->add_option("--file-size", so.file_size, "Bytes per closure archive")->required();
    synth->add_option("--large", so.large, "Number of large archives");
    synth->add_option("--large-size", so.large_size, "Bytes per large archive");
    synth->add_option("--seed", so.seed, "Seed of the generator");
}

void add_mirror_command(CLI::App& app, mirror_args& a) {
    auto* mirror = a.command =
        app.add_subcommand("mirror", "Make or bring up to date a mirror of a remote repository");
    mirror->add_option("URL", a.url, "The repository's base URL (http, https or file://)")->required();
    mirror->add_option("OUT_DIR", a.out, "Mirror folder to write (its public/ is what to serve)")->required();
    // Not required: with no names the whole catalogue is mirrored.
    mirror->add_option("NAMES", a.names, "Only these packages with everything they need (default: all)");
    mirror->add_flag("--account-stdin", a.account_stdin,
                     "Read an e-mail address and a password (one line each) from standard input, to fetch "
                     "the archives that need an account");
    mirror->add_option("--sign", a.keyfile,
                       "Sign the rewritten index of a mirror of some packages with this private key");
}

// Exit code 1 with the reason when generate_key_pair refuses, for example when KEYFILE already
// exists; otherwise prints the new key's id.
int run_keygen(const keygen_args& a) {
    std::string err;
    const auto id = tool_common::generate_key_pair(a.keyfile, &err);
    if (!id) {
        std::cerr << "cvpm-repo: " << err << "\n";
        return 1;
    }
    std::cout << "key " << *id << ": private key in " << a.keyfile << ", public key in " << a.keyfile << ".pub\n";
    return 0;
}

// An e-mail address and a password, one line each, as a terminal or a
// Windows-made file gives them.
repo_tool::mirror_account read_account(std::istream& in) {
    repo_tool::mirror_account a;
    // A missing line leaves its field empty, so an empty standard input gives an empty account.
    std::getline(in, a.email);
    std::getline(in, a.password);
    // Drops one trailing carriage return, so "me@host\r" becomes "me@host".
    for (auto* s : {&a.email, &a.password})
        if (!s->empty() && s->back() == '\r') s->pop_back();
    return a;
}

// Standard input is read only with --account-stdin, and before any download starts. The totals go
// to standard error, followed by one line for each package left out.
bool run_mirror(const mirror_args& a, const tool_common::signing_key* key, std::string* err) {
    std::optional<repo_tool::mirror_account> account;
    if (a.account_stdin) account = read_account(std::cin);
    repo_tool::mirror_summary summary;
    if (!repo_tool::mirror_repository(a.url, a.out, a.names, account, summary, key, err)) return false;
    std::cerr << "cvpm-repo: " << summary.fetched << " archives fetched, " << summary.kept << " unchanged, "
              << summary.removed << " removed; " << summary.restricted
              << " listed in restricted.json\n";
    // left_out names packages whose archive answered 401 or 403; their records are still in the
    // index.
    for (const auto& name : summary.left_out)
        std::cerr << "cvpm-repo: left out " << name << ": its archive needs an account"
                  << (account ? " that the server did not accept" : " (see --account-stdin)") << "\n";
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Builds package repositories for cvpm-server"};
    // Exactly one subcommand must be given, so exactly one of the four command pointers reports
    // parsed().
    app.require_subcommand(1);
    build_args build;
    keygen_args keygen;
    synth_args synth;
    mirror_args mirror;
    add_build_command(app, build);
    add_keygen_command(app, keygen);
    add_synth_command(app, synth);
    add_mirror_command(app, mirror);
    // On --help or bad arguments, CLI11_PARSE returns from main with CLI11's exit code.
    CLI11_PARSE(app, argc, argv);

    // keygen returns before any key is loaded, since it makes keys instead of using one.
    if (keygen.command->parsed()) return run_keygen(keygen);
    const bool mirroring = mirror.command->parsed();
    // Exit code 2 marks a usage error, apart from 1 for a failure while running.
    if (mirroring && !mirror.keyfile.empty() && mirror.names.empty()) {
        std::cerr << "cvpm-repo: a mirror of the whole catalogue keeps the publisher's index and signature; "
                     "--sign is for a mirror of some packages, whose index is rewritten\n";
        return 2;
    }
    // The key is read before anything is built, so that a wrong key file
    // never leaves a new index without its signature.
    std::string err;
    std::optional<tool_common::signing_key> key;
    // Both fields always exist, and the chosen command's field is read. For synth neither command
    // is parsed, so the test below skips loading.
    const std::string& keyfile_to_load = mirroring ? mirror.keyfile : build.sign_keyfile;
    if ((build.command->parsed() || mirroring) && !keyfile_to_load.empty()) {
        key = tool_common::signing_key::load(keyfile_to_load, &err);
        if (!key) {
            std::cerr << "cvpm-repo: " << err << "\n";
            return 1;
        }
    }
    // Null means unsigned: write_index_signature then removes an old signature, and a mirror
    // writes no signature of its own.
    const tool_common::signing_key* signer = key ? &*key : nullptr;
    bool ok = false;
    // The last branch is synth, the only subcommand left after keygen, mirror and build.
    if (mirroring)
        ok = run_mirror(mirror, signer, &err);
    else if (build.command->parsed())
        ok = repo_tool::build_repository(build.source, build.out, &err) &&
             repo_tool::write_index_signature(build.out, signer, &err);
    else
        ok = repo_tool::synth_repository(synth.out, synth.options, &err);
    if (!ok) {
        std::cerr << "cvpm-repo: " << err << "\n";
        return 1;
    }
    return 0;
}
