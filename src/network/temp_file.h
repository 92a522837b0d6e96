#pragma once
// A new file "cvpm_XXXXXX" in the user's temporary folder that deletes itself
// unless the caller keeps it. Private to the network layer.
#include <optional>
#include <string>
#include <string_view>

namespace networking {

class temp_file {
public:
    // Nothing when the file could not be made ($TMPDIR, default /tmp).
    static std::optional<temp_file> create();
    // The same in folder (ending in "/"), which must exist.
    static std::optional<temp_file> create_in(const std::string& folder);

    temp_file(temp_file&& other) noexcept;
    temp_file& operator=(temp_file&& other) noexcept;
    temp_file(const temp_file&) = delete;
    temp_file& operator=(const temp_file&) = delete;
    ~temp_file();

    const std::string& path() const { return path_; }
    // Writes all of data; false on any write error.
    bool write_all(std::string_view data) noexcept;
    // Flushes the data to disk.
    bool sync() noexcept;
    // Closes the descriptor; false when the last writes could not be completed.
    bool close() noexcept;
    // Why a write, flush or close failed, in a few words naming the file
    // ("no space left on the device holding PATH" for a full disk).
    std::string write_failure() const;
    // Gives the file to the caller: it is no longer deleted here.
    std::string keep() &&;

private:
    temp_file(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    void discard() noexcept;
    bool note(bool ok) noexcept;  // keeps errno of the first failure

    int fd_ = -1;
    std::string path_;  // empty once kept or discarded
    int error_ = 0;
};

}  // namespace networking
