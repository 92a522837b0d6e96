#pragma once
// Writes one zip archive through libarchive. The archive is built in a
// sibling temporary file and renamed into place by finish(), so a reader never
// sees half an archive and a failed build leaves no archive behind.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct archive;

namespace repo_tool {

struct archive_deleter {
    void operator()(::archive* a) const;
};

class zip_writer {
public:
    enum class compression { deflate, store };

    // Nothing, with the reason in why, when the temporary file cannot be
    // created.
    static std::optional<zip_writer> create(const std::filesystem::path& target,
                                            compression method, std::string* why = nullptr);

    zip_writer(zip_writer&&) noexcept;
    zip_writer& operator=(zip_writer&&) = delete;
    ~zip_writer();  // an unfinished archive's temporary file is removed

    // Fills `buffer` with up to `size` bytes and returns how many it wrote
    // (0 ends the entry early, which is a failure).
    using byte_source = std::function<std::size_t(char* buffer, std::size_t size)>;

    // One regular file entry of exactly `size` bytes, mode 0644, owned by root.
    // Each of these is false, with the reason in why, when it fails; the
    // archive is then unusable and is never renamed into place.
    bool add_file(std::string_view entry_name, std::uint64_t size, std::time_t mtime,
                  const byte_source& source, std::string* why = nullptr);
    bool add_file(std::string_view entry_name, std::string_view content, std::time_t mtime,
                  std::string* why = nullptr);
    bool add_file_from_disk(std::string_view entry_name, const std::filesystem::path& source,
                            std::time_t mtime, std::string* why = nullptr);

    // Closes the archive (its central directory is written here, so the result
    // must be checked) and renames it to the target.
    bool finish(std::string* why = nullptr);

private:
    zip_writer(std::unique_ptr<::archive, archive_deleter> a,
               std::filesystem::path target, std::filesystem::path temp);

    std::unique_ptr<::archive, archive_deleter> archive_;
    std::filesystem::path target_;
    std::filesystem::path temp_;
    int fd_ = -1;
    bool finished_ = false;
};

}  // namespace repo_tool
