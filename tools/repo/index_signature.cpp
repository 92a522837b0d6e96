/*
 * Signs the published index with the publisher's key after a build, or removes an old signature
 * when there is no key. The signature file is written whole through replace_file.
 */
#include "tools/repo/index_signature.h"

#include <fstream>
#include <sstream>

#include "tools/common/output_file.h"
#include "tools/common/repository_layout.h"
#include "tools/repo/repository_builder.h"

namespace repo_tool {

namespace fs = std::filesystem;

bool write_index_signature(const fs::path& out, const tool_common::signing_key* key, std::string* why) {
    const fs::path published = published_dir(out);
    const fs::path signature = published / tool_common::index_signature_path;
    if (!key) {
        std::error_code ec;
        // A missing file is no error: remove then just returns false and leaves ec clear, so an
        // unsigned first build succeeds.
        fs::remove(signature, ec);
        if (ec && why) *why = signature.string() + ": " + ec.message();
        return !ec;
    }
    // The bytes on disk, as clients will receive them.
    std::ifstream in(published / tool_common::index_path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // Only a failed open shows on in. An empty index reads as no bytes and is still signed.
    if (!in) {
        if (why) *why = (published / tool_common::index_path).string() + ": cannot be read";
        return false;
    }
    // signature_text fills why itself when it fails, so no reason is added here.
    const auto text = key->signature_text(bytes.str(), why);
    return text && tool_common::replace_file(signature, *text, why);
}

}  // namespace repo_tool
