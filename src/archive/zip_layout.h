#pragma once
// A check of the raw zip structure, for the faults that libarchive hides.
//
// libarchive cuts an entry name at its first NUL byte, so "a\0/../../x" reaches
// us as the harmless "a" and a name that other unpackers read differently
// would pass. And entries whose compressed data overlap (several directory
// records pointing into the same bytes) let a small file expand to any size
// ("overlapping zip bomb"). Both are visible only in the raw headers: this
// walks the end record (zip64 included), every central directory record and
// every local header it points to.
//
// A file without an intact end record and central directory is not a whole
// zip and fails here too, which also catches a download cut short. Archives
// with data in front of the first entry (self-extracting stubs) fail, as their
// offsets do not match; packages are plain zips.
#include <string>

namespace m_unzip::detail {

// True when the structure is sound; otherwise false with the reason in *why.
// Reads with pread, so the file offset of fd is left alone.
bool check_zip_layout(int fd, std::string* why);

}  // namespace m_unzip::detail
