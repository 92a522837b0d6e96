/*
 * Decides, under one mutex, whether a published file needs an account. The constructor and reload
 * both go through reload_locked, which records the list file's stat signature, parses it with
 * read_restricted_list and, on success, replaces two sets: the canonical restricted paths, and the
 * (device, inode) ids of the regular files found under the root. needs_account stats the file and
 * the list outside the lock. It reads the list again when the list's signature has changed or the
 * file's id was not seen at the last good read, then looks up the canonical path. A failed read
 * leaves both sets as they were.
 */
#include "tools/server/restricted_list.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tools/common/relative_path.h"

namespace package_server {

namespace fs = std::filesystem;

// Parses into a local set and assigns out only at the end, so a bad entry anywhere leaves out
// untouched. Duplicates collapse, and an empty array is a valid, empty list. parse runs with
// exceptions off, so malformed or half-written text becomes a discarded value rather than a throw.
bool read_restricted_list(const fs::path& file, std::set<std::string>& out, std::string* why) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        if (why) *why = file.string() + ": cannot read";
        return false;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    nlohmann::json doc = nlohmann::json::parse(ss.str(), nullptr, false);
    if (doc.is_discarded() || !doc.is_array()) {
        if (why) *why = file.string() + ": not a JSON array";
        return false;
    }
    std::set<std::string> paths;
    for (const auto& v : doc) {
        // is_string is tested first, so get<std::string> never runs on a number or an object; the
        // offending entry's dump goes into the reason.
        if (!v.is_string() || !tool_common::is_safe_relative_path(v.get<std::string>())) {
            if (why) *why = file.string() + ": " + v.dump() + " is not a path inside the repository";
            return false;
        }
        paths.insert(v.get<std::string>());
    }
    out = std::move(paths);
    return true;
}

bool restricted_list::signature::operator==(const signature& o) const {
    auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    if (exists != o.exists) return false;
    // Two absent files compare equal whatever their other fields hold, so a list that stays absent
    // never causes a re-read.
    return !exists || (dev == o.dev && ino == o.ino && size == o.size && same(mtime, o.mtime) &&
                       same(ctime, o.ctime));
}

restricted_list::restricted_list(fs::path list_file, fs::path root, std::function<void(const std::string&)> warn)
    : list_file_(std::move(list_file)), root_(std::move(root)), warn_(std::move(warn)) {
    std::lock_guard<std::mutex> lock(mutex_);
    reload_locked(nullptr);
}

restricted_list::signature restricted_list::current_signature() const {
    signature sig;
    struct stat st{};
    if (::stat(list_file_.c_str(), &st) != 0) return sig;
    sig.exists = true;
    sig.dev = st.st_dev;
    sig.ino = st.st_ino;
    sig.size = st.st_size;
    sig.mtime = st.st_mtim;
    sig.ctime = st.st_ctim;
    return sig;
}

bool restricted_list::reload(std::string* why) {
    std::lock_guard<std::mutex> lock(mutex_);
    return reload_locked(why);
}

bool restricted_list::reload_locked(std::string* why) {
    // Taken before reading, so that a change made while we read is seen as
    // a change at the next request.
    seen_ = current_signature();
    std::set<std::string> paths;
    std::string err;
    bool ok;
    // A list that was never there is not a failure, and nothing is restricted. Once a list has
    // been read, its disappearance fails like a malformed list and keeps the old sets.
    if (!seen_.exists) {
        ok = !had_list_;
        if (!ok) err = list_file_.string() + ": gone";
    } else {
        ok = read_restricted_list(list_file_, paths, &err);
    }
    if (!ok) {
        current_ = false;
        err += "; files published since the last good read need an account until it can be read";
        if (why) *why = err;
        // Passed on only when the text differs from the last warning, so a list that stays broken
        // is reported once rather than on every request; success clears it, so the same fault
        // later is reported again.
        if (warn_ && err != last_warning_) warn_(err);
        last_warning_ = err;
        return false;
    }
    had_list_ = had_list_ || seen_.exists;
    current_ = true;
    last_warning_.clear();
    restricted_.clear();
    for (const auto& url : paths) {
        std::error_code ec;
        // weakly_canonical gives a listed archive that does not exist yet the same canonical form
        // that file_resolver will give it once it is published; entries that fail to resolve are
        // dropped.
        fs::path real = fs::weakly_canonical(root_ / url, ec);
        if (!ec) restricted_.insert(real);
    }
    // What is there now is known from here on; anything that turns up later
    // makes the list be read again before it is judged.
    known_.clear();
    std::error_code ec;
    // Directory links are not entered, and the walk ends at the first error; any regular file it
    // did not reach counts as new in needs_account. stat follows links, so a link to a file
    // records its target's id.
    for (fs::recursive_directory_iterator it(root_, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        struct stat st{};
        if (::stat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) known_.insert({st.st_dev, st.st_ino});
    }
    return true;
}

bool restricted_list::needs_account(const fs::path& real_file) {
    struct stat st{};
    // A file that cannot be stat'ed is judged to need an account.
    if (::stat(real_file.c_str(), &st) != 0) return true;
    const file_id id{st.st_dev, st.st_ino};
    const signature now = current_signature();
    std::lock_guard<std::mutex> lock(mutex_);
    // If the first read here fails, the old sets still judge known files; an unknown file then
    // tries again below, fails again, and needs an account.
    if (!(now == seen_)) reload_locked(nullptr);
    if (!known_.count(id)) {
        if (!reload_locked(nullptr)) return true;
        // Reached only through a linked folder, which the walk does not
        // enter: known now, since the list has just been read.
        known_.insert(id);
    }
    return restricted_.count(real_file) > 0;
}

}  // namespace package_server
