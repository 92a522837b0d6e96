// The package index as the server sends it. The step from body text to
// records lives inside server_requests::get_all_packages, behind the network
// call, so it is repeated here line for line: parse without exceptions, an
// array gives one record per element, anything else no records. Each record
// must then survive the local database's two forms: its record file (JSON,
// read back equal) and its index line (id and date read back equal).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.h"
#include "fuzz/record_equality.h"
#include "packages/index_line.h"
#include "packages/package_info.h"

namespace {

std::vector<package_info::package> records_of(const std::string& body) {
    std::vector<package_info::package> list;
    const auto index = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!index.is_array()) return list;
    for (const auto& element : index) list.push_back(package_info::package_from_json(&element));
    return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    for (const auto& p : records_of(body)) {
        const auto again = package_info::package_from_json_text(package_info::package_to_json(p));
        FUZZ_CHECK(fuzz_support::with_texts_set(p) == fuzz_support::with_texts_set(again),
                   "an index record survives its record file");
        const auto line = local_database::parse_available_line(local_database::format_index_line(p));
        FUZZ_CHECK(line.has_value(), "an index record's line reads back");
        FUZZ_CHECK(line->id == p.id && line->date == p.date, "an index record's line keeps its id and date");
    }
    return 0;
}
