#pragma once
// "cvpm flags" and "cvpm pkg-config-path": the compiler-flags database and
// the flags for building programs against installed packages.
#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace cli {

// "cvpm: warning: " lines for the flags and folders of installed packages
// that builds are not given, because a shell would act on them: after every
// command that rebuilds the pkg-config files, and with printed flags.
void note_refused_flags_of_installed();

class flags_subcommands {
public:
    // Adds both subcommands to app, whose parser then fills this object; it
    // must therefore stay where it is until the parse is over.
    explicit flags_subcommands(CLI::App& app);
    flags_subcommands(const flags_subcommands&) = delete;
    flags_subcommands& operator=(const flags_subcommands&) = delete;

    // The exit status when one of the two was on the command line; nothing
    // otherwise.
    std::optional<int> run() const;
    // One of the two was asked for something that reads only (not a rebuild).
    bool reads_only() const;

private:
    int print_flags(const std::string& name) const;

    CLI::App* flags_ = nullptr;
    CLI::App* path_ = nullptr;
    std::optional<std::string> name_;
    bool fortran_ = false, c_ = false, link_ = false, pkg_config_ = false;
};

}  // namespace cli
