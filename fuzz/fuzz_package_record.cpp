// The record reader and writer: a record file or an index element is read,
// written back as the local record file holds it, and read again. The two
// records must be equal.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "fuzz/record_equality.h"
#include "packages/package_info.h"
#include "text/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const package_info::package first = package_info::package_from_json_text(text);
    const std::string written = package_info::package_to_json(first);
    const package_info::package second = package_info::package_from_json_text(written);
    FUZZ_CHECK(fuzz_support::with_texts_set(first) == fuzz_support::with_texts_set(second),
               "a record read back from its JSON text is the same record");
    // The other readers of a record must take any record.
    FUZZ_CHECK(utf8::is_valid(package_info::package_to_multiline_string(first)),
               "the information text is UTF-8, cut between characters");
    (void)package_info::package_date_string(first);
    return 0;
}
