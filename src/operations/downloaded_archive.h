#pragma once
// A package archive downloaded into the private downloads folder. Its owner
// deletes it when it goes, whatever path the operation took; the journal only
// names it (with its SHA-256) for as long as a step may need to finish from it.
#include <string>
#include <utility>

namespace package_installer {

class downloaded_archive {
public:
    downloaded_archive(std::string path, std::string sha256) : path_(std::move(path)), sha256_(std::move(sha256)) {}
    ~downloaded_archive();
    downloaded_archive(downloaded_archive&& other) noexcept
        : path_(std::exchange(other.path_, {})), sha256_(std::exchange(other.sha256_, {})) {}
    downloaded_archive& operator=(downloaded_archive&& other) noexcept;
    downloaded_archive(const downloaded_archive&) = delete;
    downloaded_archive& operator=(const downloaded_archive&) = delete;

    const std::string& path() const { return path_; }
    // Deletes the archive now rather than when its owner goes.
    void discard();
    const std::string& sha256() const { return sha256_; }

private:
    std::string path_;  // empty once moved from
    std::string sha256_;
};

}  // namespace package_installer
