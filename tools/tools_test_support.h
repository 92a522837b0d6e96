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

// What a server did with a request whose header block is too big to keep.
struct flood_answer {
    bool sent_all = false;    // every line (and the blank line after them) went out
    bool hung_up = false;     // the server closed or reset the connection
    std::string answer;       // what came back before that, if anything
};

// Sends "GET path" to 127.0.0.1:port with `count` copies of `line` (which
// ends in "\r\n") as header lines, then reads until the server hangs up.
// Sending stops as soon as the server hangs up; nothing waits more than 20 s.
flood_answer send_header_lines(int port, const std::string& path, const std::string& line,
                               std::size_t count);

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
