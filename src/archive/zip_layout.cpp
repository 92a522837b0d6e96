#include "archive/zip_layout.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace m_unzip::detail {

namespace {

// Record signatures and fixed sizes from the zip format (APPNOTE).
constexpr std::uint32_t end_signature = 0x06054b50;
constexpr std::uint32_t zip64_locator_signature = 0x07064b50;
constexpr std::uint32_t zip64_end_signature = 0x06064b50;
constexpr std::uint32_t central_signature = 0x02014b50;
constexpr std::uint32_t local_signature = 0x04034b50;
constexpr std::size_t end_size = 22;
constexpr std::size_t zip64_locator_size = 20;
constexpr std::size_t zip64_end_size = 56;
constexpr std::size_t central_size = 46;
constexpr std::size_t local_size = 30;
constexpr std::size_t max_comment = 0xffff;
constexpr std::uint16_t zip64_extra_id = 0x0001;

std::uint64_t le(const unsigned char* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

bool read_at(int fd, std::uint64_t offset, std::size_t size, std::vector<unsigned char>& out) {
    out.resize(size);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool fail(std::string* why, const char* text) {
    if (why) *why = text;
    return false;
}

std::nullopt_t none(std::string* why, const char* text) {
    fail(why, text);
    return std::nullopt;
}

struct directory_location {
    std::uint64_t entries = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    std::uint64_t end_record = 0;  // where the directory must have ended by
};

std::optional<directory_location> find_directory(int fd, std::uint64_t file_size, std::string* why) {
    if (file_size < end_size) return none(why, "too short for a zip");
    const std::uint64_t tail_size = std::min<std::uint64_t>(file_size, end_size + max_comment);
    const std::uint64_t tail_start = file_size - tail_size;
    std::vector<unsigned char> tail;
    if (!read_at(fd, tail_start, tail_size, tail)) return none(why, "cannot read the archive");

    for (std::size_t i = tail_size - end_size + 1; i-- > 0;) {
        const unsigned char* p = tail.data() + i;
        if (le(p, 4) != end_signature) continue;
        if (i + end_size + le(p + 20, 2) > tail_size) continue;  // comment runs past the end
        if (le(p + 4, 2) != 0 || le(p + 6, 2) != 0) return none(why, "multi-part zip");

        directory_location dir{le(p + 10, 2), le(p + 12, 4), le(p + 16, 4), tail_start + i};
        if (dir.end_record >= zip64_locator_size) {
            std::vector<unsigned char> loc;
            if (!read_at(fd, dir.end_record - zip64_locator_size, zip64_locator_size, loc))
                return none(why, "cannot read the archive");
            if (le(loc.data(), 4) == zip64_locator_signature) {
                const std::uint64_t at = le(loc.data() + 8, 8);
                std::vector<unsigned char> rec;
                if (at > dir.end_record || !read_at(fd, at, zip64_end_size, rec) ||
                    le(rec.data(), 4) != zip64_end_signature)
                    return none(why, "damaged zip64 end record");
                dir = {le(rec.data() + 32, 8), le(rec.data() + 40, 8), le(rec.data() + 48, 8), at};
            }
        }
        if (dir.offset > dir.end_record || dir.size > dir.end_record - dir.offset)
            return none(why, "central directory out of bounds");
        return dir;
    }
    return none(why, "no end of central directory record");
}

// The 64-bit values that replace saturated 32-bit fields, in their fixed order.
void apply_zip64_extra(const unsigned char* extra, std::size_t extra_len, std::uint64_t& uncompressed,
                       std::uint64_t& compressed, std::uint64_t& local_offset) {
    std::size_t i = 0;
    while (i + 4 <= extra_len) {
        const auto id = le(extra + i, 2);
        const std::size_t len = le(extra + i + 2, 2);
        if (i + 4 + len > extra_len) return;
        if (id == zip64_extra_id) {
            const unsigned char* f = extra + i + 4;
            std::size_t left = len;
            for (std::uint64_t* v : {&uncompressed, &compressed, &local_offset}) {
                if (*v != 0xffffffffu) continue;
                if (left < 8) return;
                *v = le(f, 8);
                f += 8;
                left -= 8;
            }
            return;
        }
        i += 4 + len;
    }
}

}  // namespace

bool check_zip_layout(int fd, std::string* why) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(why, "not a regular file");
    const auto file_size = static_cast<std::uint64_t>(st.st_size);

    const auto dir = find_directory(fd, file_size, why);
    if (!dir) return false;
    std::vector<unsigned char> cd;
    if (!read_at(fd, dir->offset, dir->size, cd)) return fail(why, "cannot read the central directory");

    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;  // [begin, end) of each entry
    std::vector<unsigned char> local;
    std::size_t pos = 0;
    for (std::uint64_t n = 0; n < dir->entries; ++n) {
        if (pos + central_size > cd.size() || le(cd.data() + pos, 4) != central_signature)
            return fail(why, "damaged central directory");
        const unsigned char* h = cd.data() + pos;
        const std::size_t name_len = le(h + 28, 2), extra_len = le(h + 30, 2), comment_len = le(h + 32, 2);
        if (pos + central_size + name_len + extra_len + comment_len > cd.size())
            return fail(why, "damaged central directory");
        const unsigned char* name = h + central_size;
        if (std::find(name, name + name_len, 0) != name + name_len) return fail(why, "NUL byte in an entry name");

        std::uint64_t uncompressed = le(h + 24, 4), compressed = le(h + 20, 4), offset = le(h + 42, 4);
        apply_zip64_extra(name + name_len, extra_len, uncompressed, compressed, offset);

        if (offset > dir->offset || !read_at(fd, offset, local_size, local) ||
            le(local.data(), 4) != local_signature)
            return fail(why, "entry points to no local header");
        const std::size_t local_name_len = le(local.data() + 26, 2), local_extra_len = le(local.data() + 28, 2);
        std::vector<unsigned char> local_name;
        if (!read_at(fd, offset + local_size, local_name_len, local_name))
            return fail(why, "cannot read a local header");
        if (std::find(local_name.begin(), local_name.end(), 0) != local_name.end()) return fail(why, "NUL byte in an entry name");

        const std::uint64_t data_start = offset + local_size + local_name_len + local_extra_len;
        if (data_start > dir->offset || compressed > dir->offset - data_start)
            return fail(why, "entry data runs into the central directory");
        spans.emplace_back(offset, data_start + compressed);
        pos += central_size + name_len + extra_len + comment_len;
    }

    std::sort(spans.begin(), spans.end());
    for (std::size_t i = 1; i < spans.size(); ++i)
        if (spans[i].first < spans[i - 1].second) return fail(why, "entries share data (overlapping entries)");
    return true;
}

}  // namespace m_unzip::detail
