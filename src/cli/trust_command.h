#pragma once
// "cvpm trust": the publishers' keys with which catalogues must be signed.
#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace cli {

class trust_subcommands {
public:
    // Adds "trust" and its commands to app, whose parser then fills this
    // object; it must stay where it is until the parse is over.
    explicit trust_subcommands(CLI::App& app);
    trust_subcommands(const trust_subcommands&) = delete;
    trust_subcommands& operator=(const trust_subcommands&) = delete;

    // The exit status when "trust" was on the command line; nothing otherwise.
    std::optional<int> run() const;

private:
    CLI::App* trust_ = nullptr;
    CLI::App* add_ = nullptr;
    CLI::App* list_ = nullptr;
    CLI::App* remove_ = nullptr;
    std::string file_, id_;
};

}  // namespace cli
