#include "tools/server/faults.h"

#include <array>
#include <utility>

namespace package_server {

namespace {

constexpr std::array<std::pair<std::string_view, fault>, 17> names = {{
    {"none", fault::none},
    {"status", fault::status},
    {"status401", fault::status401},
    {"status404", fault::status404},
    {"status500", fault::status500},
    {"cut_body", fault::cut_body},
    {"truncated_chunked", fault::truncated_chunked},
    {"idle", fault::idle},
    {"slow_drip", fault::slow_drip},
    {"endless", fault::endless},
    {"redirect_loop", fault::redirect_loop},
    {"redirect_to_http", fault::redirect_to_http},
    {"not_zip", fault::not_zip},
    {"index_object", fault::index_object},
    {"index_numbers", fault::index_numbers},
    {"index_not_json", fault::index_not_json},
    {"echo_headers", fault::echo_headers},
}};

}  // namespace

std::optional<fault> fault_from_name(std::string_view name) {
    for (const auto& [n, f] : names)
        if (n == name) return f;
    return std::nullopt;
}

std::vector<std::string> fault_names() {
    std::vector<std::string> out;
    for (const auto& [n, f] : names) out.emplace_back(n);
    return out;
}

}  // namespace package_server
