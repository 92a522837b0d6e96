// The package index as the server sends it, through the same reader the
// refresh uses (server_requests::read_index): an array gives one record per
// element, anything else no catalogue. Every text of a record is UTF-8,
// whatever the encoding of the index. Each record must then survive the local
// database's two forms: its record file (JSON, read back equal) and its index
// line (id and date read back equal).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/record_equality.h"
#include "network/server_requests.h"
#include "packages/index_line.h"
#include "packages/package_info.h"
#include "text/utf8.h"

namespace {

bool texts_are_utf8(const package_info::package& p) {
    for (const auto* text : {&p.name, &p.description, &p.version, &p.homepage, &p.url})
        if (text->has_value() && !utf8::is_valid(**text)) return false;
    for (const auto* list : {&p.tags, &p.languages, &p.platforms})
        if (list->has_value())
            for (const auto& entry : **list)
                if (!utf8::is_valid(entry)) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    const auto records = server_requests::read_index(body);
    if (!records) return 0;
    for (const auto& p : *records) {
        FUZZ_CHECK(texts_are_utf8(p), "an index record's texts are UTF-8");
        const auto again = package_info::package_from_json_text(package_info::package_to_json(p));
        FUZZ_CHECK(fuzz_support::with_texts_set(p) == fuzz_support::with_texts_set(again),
                   "an index record survives its record file");
        const auto line = local_database::parse_available_line(local_database::format_index_line(p));
        FUZZ_CHECK(line.has_value(), "an index record's line reads back");
        FUZZ_CHECK(line->id == p.id && line->date == p.date, "an index record's line keeps its id and date");
    }
    return 0;
}
