#include "config/settings_store.h"

#include <cstdlib>
#include <filesystem>

#include "config/futil.h"

namespace config::store {

namespace {
std::string config_home() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return xdg;
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.config";
}
}  // namespace

std::string store_path() { return config_home() + "/Brennick/Corvane/Addons.json"; }

std::optional<std::string> read_store() {
    auto text = futil::read_file_limited(store_path(), max_store_bytes);
    if (!text) return std::nullopt;
    // The stored text ends at its first NUL: what follows it is never a
    // setting, and the JSON reader would refuse the whole text for it.
    if (auto nul = text->find('\0'); nul != std::string::npos) text->resize(nul);
    return text;
}

std::optional<std::string> too_large(std::size_t text_bytes) {
    if (text_bytes <= max_store_bytes) return std::nullopt;
    return "the settings would take " + std::to_string(text_bytes) + " bytes, and the settings file is read up to " +
           std::to_string(max_store_bytes) + " bytes only";
}

bool write_store(const std::string& text, std::string* why) {
    if (auto refused = too_large(text.size())) {
        if (why) *why = *refused;
        return false;
    }
    const std::filesystem::path path(store_path());
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    return futil::atomic_write_file(path.string(), text, 0600);
}

}  // namespace config::store
