#include "operations/old_copy.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "config/config.h"
#include "config/futil.h"
#include "packages/confined_path.h"
#include "packages/local_database.h"

namespace old_copy {

namespace fs = std::filesystem;

namespace {

fs::path root() { return local_database::canonical_package_root(); }

// made: the folders this set-aside has already made, so that a package's
// files, most of them in a few folders, cost one look per folder.
bool move(const fs::path& from, const fs::path& to, std::set<fs::path>* made = nullptr) {
    std::error_code ec;
    const fs::path folder = to.parent_path();
    if (!made || !made->contains(folder)) {
        fs::create_directories(folder, ec);
        if (made && !ec) made->insert(folder);
    }
    return std::rename(from.c_str(), to.c_str()) == 0;
}

void remove_empty_parents(fs::path folder, const fs::path& stop) {
    std::error_code ec;
    while (folder != stop && folder.string().size() > stop.string().size()) {
        if (!fs::remove(folder, ec) || ec) break;
        folder = folder.parent_path();
    }
}

// Where a set-aside file goes back to: its folder, links resolved, must still
// lie inside the package directory (a link made there meanwhile could point
// anywhere).
std::optional<fs::path> confined_destination(const fs::path& base, const fs::path& rel) {
    const fs::path to = (base / rel).lexically_normal();
    std::error_code ec;
    const fs::path folder = fs::weakly_canonical(to.parent_path(), ec);
    if (ec) return std::nullopt;
    const fs::path inside = folder.lexically_relative(base);
    if (inside.empty() || *inside.begin() == ".." || *inside.begin() == "data") return std::nullopt;
    return folder / to.filename();
}

}  // namespace

bool set_aside(std::int32_t id, const std::string& backup_rel) {
    const fs::path base = root();
    if (base.empty()) return false;
    const fs::path backup = base / backup_rel;
    std::error_code ec;
    fs::create_directories(backup / "files", ec);
    const std::string list = config::get_installed_files_list(id);
    // Files that another installed package also lists stay where they are:
    // that package still needs them.
    const auto owners = local_database::file_owners::of_installed();
    local_database::confined_files confined(base);
    std::set<std::string> left_folders;
    std::set<fs::path> made;
    for (const auto& listed : local_database::get_installed_files_for_package(id)) {
        if (owners.other_owner(listed, id) >= 0) continue;
        const auto from = confined.file(listed);
        if (!from) continue;
        const fs::path rel = from->lexically_relative(base);
        if (!move(*from, backup / "files" / rel, &made)) {
            put_back(id, backup_rel);
            return false;
        }
        left_folders.insert(from->parent_path().string());
    }
    // An old copy without a list still leaves one (empty) behind: its
    // presence tells recovery that the set-aside was finished.
    const bool list_moved = futil::file_exists(list) ? move(list, backup / "list.lst")
                                                     : futil::write_new_file((backup / "list.lst").string(), "");
    if (!list_moved) {
        put_back(id, backup_rel);
        return false;
    }
    for (const auto& folder : left_folders) remove_empty_parents(folder, base);
    return true;
}

bool set_aside_complete(const std::string& backup_rel) {
    const fs::path base = root();
    return !base.empty() && futil::file_exists((base / backup_rel / "list.lst").string());
}

void put_back(std::int32_t id, const std::string& backup_rel) {
    const fs::path base = root();
    if (base.empty()) return;
    const fs::path backup = base / backup_rel;
    std::error_code ec;
    if (!fs::exists(backup, ec)) return;
    const fs::path files = backup / "files";
    if (fs::exists(files, ec)) {
        for (auto it = fs::recursive_directory_iterator(files, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec)) continue;
            if (const auto to = confined_destination(base, it->path().lexically_relative(files)))
                move(it->path(), *to);
        }
    }
    if (fs::exists(backup / "list.lst", ec)) move(backup / "list.lst", config::get_installed_files_list(id));
    discard(backup_rel);
}

void discard(const std::string& backup_rel) {
    const fs::path base = root();
    if (base.empty()) return;
    std::error_code ec;
    futil::remove_tree((base / backup_rel).string());
    // data/backup itself, once the last old copy has gone.
    fs::remove((base / backup_rel).parent_path(), ec);
}

struct discard_thread::state {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<fs::path> folders;
    fs::path parent;  // data/backup, removed on closing when empty
    bool closing = false;
    std::jthread worker;
};

namespace {

thread_local discard_thread::state* t_open = nullptr;

void discard_queued(discard_thread::state& s) {
    for (;;) {
        fs::path folder;
        {
            std::unique_lock lock(s.mutex);
            s.wake.wait(lock, [&] { return s.closing || !s.folders.empty(); });
            if (s.folders.empty()) return;
            folder = std::move(s.folders.front());
            s.folders.pop_front();
        }
        futil::remove_tree(folder.string());
    }
}

}  // namespace

discard_thread::discard_thread() : state_(std::make_unique<state>()) {
    // Nested scopes would split one operation's folders between two threads.
    if (t_open) return;
    state_->worker = std::jthread([s = state_.get()] { discard_queued(*s); });
    t_open = state_.get();
}

discard_thread::~discard_thread() {
    if (t_open != state_.get()) return;
    t_open = nullptr;
    {
        std::lock_guard lock(state_->mutex);
        state_->closing = true;
    }
    state_->wake.notify_one();
    state_->worker.join();
    std::error_code ec;
    if (!state_->parent.empty()) fs::remove(state_->parent, ec);  // only when empty
}

void discard_committed(const std::string& backup_rel) {
    if (!t_open) {
        discard(backup_rel);
        return;
    }
    const fs::path base = root();
    if (base.empty()) return;
    {
        std::lock_guard lock(t_open->mutex);
        t_open->folders.push_back(base / backup_rel);
        t_open->parent = (base / backup_rel).parent_path();
    }
    t_open->wake.notify_one();
}

}  // namespace old_copy
