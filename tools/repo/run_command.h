#pragma once
// Runs a program of the build machine (a compiler, ar) and waits for it.
#include <filesystem>
#include <string>
#include <vector>

namespace repo_tool {

struct command_result {
    bool started = false;
    int exit_code = -1;  // -1 when it did not start or ended by a signal
    std::string output;  // standard output and standard error together
};

// argv[0] is looked up in PATH; the program runs in folder cwd.
command_result run_command(const std::vector<std::string>& argv, const std::filesystem::path& cwd);

}  // namespace repo_tool
