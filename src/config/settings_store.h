#pragma once
// The per-user store that holds the settings text: one small JSON document in
// $XDG_CONFIG_HOME/Brennick/Corvane/Addons.json (default ~/.config). It holds
// the account digest, so it is private to the user (mode 0600) and always
// rewritten atomically.
#include <optional>
#include <string>

namespace config::store {

// At most this many bytes are read; a larger store counts as no store.
inline constexpr std::size_t max_store_bytes = 32768;

std::string store_path();
// The stored text, or nothing when there is none or it is too large.
std::optional<std::string> read_store();
bool write_store(const std::string& text);

}  // namespace config::store
