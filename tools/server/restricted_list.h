#pragma once
// Which published files need an account, judged against the restricted list
// as it stands now rather than as it stood when the server started: a new
// restricted release is published while the server runs, and a file the
// server took for public would be handed to anyone (and cached for a year by
// whatever sits in front).
//
// A file is public only when the list, read successfully, does not name it
// and the file was already there at that read. The list is read again when
// its file changes (another inode, size, modification or change time), when
// reload is called (SIGHUP), and before answering for a file that was not
// there at the last read: modification times cannot be trusted (rsync -a
// keeps the build machine's) and a network file system may show stale
// attributes, but an archive that is new to the server always makes it look.
// While the list cannot be read (half written, malformed, gone), the list
// read before still judges the files it knew, and every other file needs an
// account.
#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace package_server {

// Reads a restricted list: a JSON array of paths relative to the published
// folder. False, with the reason in why and out as it was, when it cannot be
// read or is malformed.
bool read_restricted_list(const std::filesystem::path& file, std::set<std::string>& out,
                          std::string* why = nullptr);

class restricted_list {
public:
    // list_file need not exist: then nothing is restricted until it appears.
    // root is the published folder, canonical. warn hears why a re-read
    // failed (once for each new reason); it may be empty.
    restricted_list(std::filesystem::path list_file, std::filesystem::path root,
                    std::function<void(const std::string&)> warn);

    // For a regular file inside root, by its canonical path (file_resolver's
    // answer). Safe to call from several threads.
    bool needs_account(const std::filesystem::path& real_file);

    // Reads the list now. False, with why set, when it cannot be read; the
    // list read before stays in force as described above.
    bool reload(std::string* why);

private:
    struct signature {
        bool exists = false;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        timespec mtime{};
        timespec ctime{};
        bool operator==(const signature& o) const;
    };
    using file_id = std::pair<dev_t, ino_t>;

    signature current_signature() const;
    bool reload_locked(std::string* why);

    const std::filesystem::path list_file_;
    const std::filesystem::path root_;
    const std::function<void(const std::string&)> warn_;
    std::mutex mutex_;
    signature seen_;            // the list file as the last read found it
    bool had_list_ = false;     // a list was read once: its loss is a failure
    bool current_ = false;      // the last read succeeded
    std::string last_warning_;
    std::set<std::filesystem::path> restricted_;  // canonical paths, from the last good read
    std::set<file_id> known_;   // regular files present at the last good read
};

}  // namespace package_server
