#pragma once
// A mirror of a remote repository: the same published folder as
// `cvpm-repo build` writes (tools/common/repository_layout.h), made from
// what a server serves.
//
// The whole catalogue keeps the publisher's index and its signature byte for
// byte; a mirror of some packages holds only their closures' records. Every
// archive is checked against its record's sha256 as it arrives. Archives the
// server serves only with an account are fetched with the account given, if
// any, and listed in the mirror's restricted.json, so nginx with
// deploy/nginx.conf guards them as the publisher does; without an account
// they are left out. A second run downloads only archives whose digest
// changed and drops those that left. The new folder is written beside the
// old one and exchanged with it in one rename, so an interrupted run leaves
// the previous mirror whole.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/common/signing_key.h"

namespace repo_tool {

struct mirror_account {
    std::string email;
    std::string password;
};

struct mirror_summary {
    std::size_t fetched = 0;    // archives downloaded this run
    std::size_t kept = 0;       // archives unchanged since the last run
    std::size_t removed = 0;    // archives of the last run no longer mirrored
    std::size_t restricted = 0; // archives listed in restricted.json
    std::vector<std::string> left_out;  // names whose archive needs an account we do not have
};

// False, with the reason in why, when the mirror could not be made; the
// previous mirror in out is then as it was. site_key, for a mirror of some
// packages (whose index is rewritten, so the publisher's signature cannot
// come along): the rewritten index is signed with it.
bool mirror_repository(const std::string& url, const std::filesystem::path& out, const std::vector<std::string>& names,
                       const std::optional<mirror_account>& account, mirror_summary& summary,
                       const tool_common::signing_key* site_key = nullptr, std::string* why = nullptr);

}  // namespace repo_tool
