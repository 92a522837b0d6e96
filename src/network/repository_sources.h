#pragma once
// Where a repository's files come from: the server of the settings, a folder
// ("file:///srv/cvpm/public/"), and the mirrors tried in order when the
// server cannot answer.
//
// A mirror is asked for the same path as the server, without the account
// query: a query sent to a mirror could be replayed at the server by whoever
// runs the mirror, so mirrors serve public files only.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network/networking.h"

namespace networking {

// A file:// URL: a repository in a folder, read without network or account.
bool is_folder_url(std::string_view url);

// Why rel cannot name a file inside a repository folder (an absolute path, a
// "." or ".." step, an empty step, a backslash, a %-escape that a reader
// would decode, a query, a control character); nothing when it can. Used
// before a file named by an index is written below a folder.
std::optional<std::string> unsafe_repository_path(std::string_view rel);

// For a file:// url below the folder root_url: why reading it would leave
// that folder once links are followed; nothing when it stays inside (or the
// file does not exist, which the read itself reports).
std::optional<std::string> leaves_folder(const std::string& root_url, const std::string& url);

// One place to ask for a file.
struct source_attempt {
    std::string url;
    std::string root;     // the base URL the attempt is built on; "" when unknown
    bool mirror = false;  // one of the settings' mirrors
};
// The places to ask for url, in order: url itself, then, when it is built on
// the settings' server and is not an account request, the same path on each
// mirror with the query left off.
std::vector<source_attempt> attempts_for(const std::string& url);

// A failure that another source may not have: no answer at all, or a 5xx.
bool worth_another_source(const failure_facts& facts, const std::string& error);

// Told when a mirror answered for the server.
struct mirror_notice {
    std::string path;            // what was fetched, relative to the repository
    std::string mirror;          // the mirror's base URL, as shown to users
    std::string server_failure;  // why the server did not answer
};
using mirror_observer = std::function<void(const mirror_notice&)>;
// Makes observer hear of every answer a mirror gives in this process while the
// scope lasts. It may be called on a download thread.
class scoped_mirror_observer {
public:
    explicit scoped_mirror_observer(mirror_observer observer);
    ~scoped_mirror_observer();
    scoped_mirror_observer(const scoped_mirror_observer&) = delete;
    scoped_mirror_observer& operator=(const scoped_mirror_observer&) = delete;

private:
    mirror_observer previous_;
};
// Sends a notice to the observer, if there is one.
void tell_mirror_answered(const mirror_notice& notice);

// The reason after every source failed: the server's, then each mirror's.
// A mirror that refused the file is said to serve public files only.
std::string all_sources_failed(const std::vector<source_attempt>& tried, const std::vector<std::string>& errors,
                               const std::vector<failure_facts>& facts);

}  // namespace networking
