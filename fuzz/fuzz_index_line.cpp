// The reader of one line of "available.csv" / "installed.csv", and of a whole
// index file. A line that reads back must write out as a line that reads back
// as the same entry, unless writing has to change it: a line end inside the
// version becomes a blank, and a line longer than the reader's 80 characters
// is cut.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "packages/index_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto entry = local_database::parse_available_line(text)) {
        FUZZ_CHECK(entry->version.has_value(), "a parsed line has a version");
        const std::string_view version = *entry->version;
        FUZZ_CHECK(version.find(',') == std::string_view::npos, "the version is the text after the last comma");
        FUZZ_CHECK(version.empty() || (version.front() != ' ' && version.back() != ' '),
                   "the version has no surrounding blanks");
        const std::string line = local_database::format_index_line(*entry);
        const bool writable = version.find_first_of("\r\n") == std::string_view::npos &&
                              line.size() <= local_database::index_line_read_width;
        if (writable) {
            const auto again = local_database::parse_available_line(line);
            FUZZ_CHECK(again.has_value(), "a written line reads back");
            FUZZ_CHECK(*again == *entry, "a written line reads back as the same entry");
        }
    }

    // A whole file: every entry it yields is written as one line, and the
    // written file reads back with the same number of entries.
    const auto entries = local_database::parse_index_text(text);
    const std::string file = local_database::index_text(entries);
    FUZZ_CHECK(local_database::count_lines(file) == entries.size(), "one line per entry");
    FUZZ_CHECK(local_database::parse_index_text(file).size() == entries.size(), "every written line reads back");
    return 0;
}
