#include "tools/tools_test_support.h"

#include <sstream>

#include "testing/temp_env.h"
#include "testing/test_server.h"

namespace tools_test {

namespace fs = std::filesystem;
using testing_support::run_program;

http_answer fetch(const std::string& url, const std::vector<std::string>& extra) {
    testing_support::scoped_temp_dir dir;
    const fs::path body = dir.path() / "body";
    std::vector<std::string> argv = {"curl", "-sS", "--path-as-is", "--max-time", "20",
                                     "-o", body.string(), "-w", "%{http_code} %{content_type}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    auto r = run_program(argv);
    http_answer a;
    a.curl_exit = r.exit_code;
    std::istringstream meta(r.out);
    meta >> a.status;
    std::getline(meta >> std::ws, a.content_type);
    a.body = testing_support::read_file(body);
    return a;
}

bool unzip_accepts(const fs::path& zip) {
    return run_program({"unzip", "-tq", zip.string()}).exit_code == 0;
}

std::vector<std::string> zip_entries(const fs::path& zip) {
    auto r = run_program({"unzip", "-Z1", zip.string()});
    std::vector<std::string> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

std::string zip_entry(const fs::path& zip, const std::string& entry) {
    return run_program({"unzip", "-p", zip.string(), entry}).out;
}

void write_package_source(const fs::path& dir, const std::string& folder,
                          const nlohmann::json& members,
                          const std::map<std::string, std::string>& files) {
    testing_support::write_file(dir / folder / "package.json", members.dump(2));
    for (const auto& [path, content] : files)
        testing_support::write_file(dir / folder / "files" / path, content);
}

nlohmann::json read_json(const fs::path& file) {
    return nlohmann::json::parse(testing_support::read_file(file), nullptr, false);
}

}  // namespace tools_test
