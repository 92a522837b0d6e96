#pragma once
// Helpers shared by the tools' tests: fetching with the curl command line
// and looking into zip files with unzip, both independent of our own code.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tools_test {

struct http_answer {
    int curl_exit = -1;  // curl's exit code: 0, or 18 for a cut transfer, ...
    int status = 0;      // 0 when no answer came
    std::string body;
    std::string content_type;
};

// GET url with curl; extra arguments go before the URL. The path is sent as
// written (--path-as-is), so ".." reaches the server.
http_answer fetch(const std::string& url, const std::vector<std::string>& extra = {});

// `unzip -t` accepts the archive.
bool unzip_accepts(const std::filesystem::path& zip);
// Entry names in archive order (`unzip -Z1`).
std::vector<std::string> zip_entries(const std::filesystem::path& zip);
// One entry's content (`unzip -p`).
std::string zip_entry(const std::filesystem::path& zip, const std::string& entry);

// A package source folder: dir/<folder>/package.json and files/<path> = content.
void write_package_source(const std::filesystem::path& dir, const std::string& folder,
                          const nlohmann::json& members,
                          const std::map<std::string, std::string>& files);

nlohmann::json read_json(const std::filesystem::path& file);

}  // namespace tools_test
