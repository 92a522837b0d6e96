#pragma once
// "cvpm modules", "cvpm module-path" and "cvpm env": the installed packages'
// environment, as Lmod modulefiles and as lines for a shell's eval.
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace cli {

class modules_subcommands {
public:
    // Adds the three commands to app, whose parser then fills this object; it
    // must stay where it is until the parse is over.
    explicit modules_subcommands(CLI::App& app);
    modules_subcommands(const modules_subcommands&) = delete;
    modules_subcommands& operator=(const modules_subcommands&) = delete;

    // The exit status when one of them was on the command line; nothing otherwise.
    std::optional<int> run() const;
    // One of them was asked for something that reads only.
    bool reads_only() const;

private:
    CLI::App* modules_ = nullptr;
    CLI::App* path_ = nullptr;
    CLI::App* env_ = nullptr;
    std::vector<std::string> names_;
    bool fish_ = false;
};

}  // namespace cli
