#pragma once
// One writer at a time for the local database.
//
// The graphical and the command-line client may run at once, and each change
// to the database is a read-modify-write of whole files. An operation that
// changes the database holds a db_lock for its whole run; readers need none,
// because every file is replaced by an atomic rename.
//
// The lock is an advisory lock (flock) on the file "lock/database.lock" in the
// data folder, mode 0600 in a folder of mode 0700 that must be ours: a lock
// file that other users can open, they can lock, and so hold every install,
// removal and update up for as long as they like. The kernel drops the lock
// when the holder's process ends, however it ends, so a crashed client never
// leaves the database locked. The file older releases lock, "database.lock"
// in the data folder, is locked too while they may still run, except when
// only another user's processes hold it. Locks are held
// per db_lock object: a second db_lock in the same process waits like one in
// another process.
//
// The lock file is empty while nobody holds it: a holder writes its process id
// into it on taking the lock and empties it on letting go. A holder that ended
// without letting go (killed, crashed, the power lost) leaves its mark, and
// the next holder learns that half-written files of that run may be lying
// about; otherwise it need not look for any.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace local_database {

inline constexpr std::chrono::milliseconds default_lock_wait = std::chrono::seconds(60);

class db_lock {
public:
    using status_callback = std::function<void(const std::string&)>;

    // Takes the lock, waiting up to max_wait while another writer holds it.
    // status, when given, receives one line the first time the lock turns out
    // to be busy. Check held() afterwards; error() says why it is not.
    explicit db_lock(const status_callback& status = {},
                     std::chrono::milliseconds max_wait = default_lock_wait);
    ~db_lock();

    db_lock(db_lock&& other) noexcept;
    db_lock& operator=(db_lock&& other) noexcept;
    db_lock(const db_lock&) = delete;
    db_lock& operator=(const db_lock&) = delete;

    bool held() const { return fd_ >= 0; }
    explicit operator bool() const { return held(); }
    // Empty while held.
    const std::string& error() const { return error_; }
    // Whether the previous holder ended while it held the lock.
    bool previous_holder_interrupted() const { return interrupted_; }

    // <data folder>/lock/database.lock
    static std::string lock_file_path();
    // <data folder>/database.lock, the file older releases lock.
    static std::string old_lock_file_path();

private:
    void release() noexcept;

    void mark_held(int fd);

    int fd_ = -1;
    int old_fd_ = -1;
    bool interrupted_ = false;
    bool marked_ = false;
    std::string error_;
};

}  // namespace local_database
