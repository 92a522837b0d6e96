#pragma once
// The signature beside a repository's index (tools/common/signing_key.h).
#include <filesystem>
#include <optional>
#include <string>

#include "tools/common/signing_key.h"

namespace repo_tool {

// Signs the published index of out as it is on disk now, or, without a key,
// removes a signature left by an earlier build (it would not match the new
// index). False, with the reason in why, when that fails.
bool write_index_signature(const std::filesystem::path& out, const tool_common::signing_key* key,
                           std::string* why = nullptr);

}  // namespace repo_tool
