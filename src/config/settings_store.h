#pragma once
// The per-user store that holds the settings text: one small JSON document in
// $XDG_CONFIG_HOME/Brennick/Corvane/Addons.json (default ~/.config). It holds
// the account digest, so it is private to the user (mode 0600) and always
// rewritten atomically.
#include <optional>
#include <string>

namespace config::store {

// At most this many bytes are read (the development environment reads the
// same text into a buffer of this size); a larger store counts as no store.
inline constexpr std::size_t max_store_bytes = 32768;

std::string store_path();
// The stored text, or nothing when there is none or it is too large.
std::optional<std::string> read_store();
// Refuses, with the reason in why, a text larger than max_store_bytes: it
// would be reported saved, and the next start would find no settings at all.
// A write that fails leaves why as it was.
bool write_store(const std::string& text, std::string* why = nullptr);
// Why a text of this size cannot be stored; nothing when it can.
std::optional<std::string> too_large(std::size_t text_bytes);

}  // namespace config::store
