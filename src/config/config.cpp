// Settings and the paths derived from them.
//
// The stored form is one JSON object with string members in this order:
// "Server", "Directory", then "Email" and "Password" only when an account is
// stored. The order is kept because the development environment shares the
// store and reads the same text.
#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include <nlohmann/json.hpp>

#include "config/settings_store.h"
#include "text/string_helpers.h"
#include "text/utf8.h"

namespace config {

namespace {

settings g_settings;

using string_helpers::trim_right;

bool is_blank(const std::optional<std::string>& s) {
    return s && string_helpers::trimmed_length(*s) == 0;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

std::string default_package_directory() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
        return std::string(string_helpers::trim(xdg)) + "/cvpm";
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.local/share/cvpm";
}

// JSON holds only UTF-8, but the store is shared with the development
// environment and can be edited by hand, so a path may arrive in Latin-1. One
// such byte must not cost every setting and the account: each byte that is not
// UTF-8 is read as an escaped NUL, which no setting can hold, and a member
// that then holds one falls back on its own (string_member). A byte right
// after an escaping backslash is left alone: that text is not JSON either way.
std::string with_foreign_bytes_marked(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t backslashes = 0;  // run of them just before the current byte
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t n = utf8::character_length(text, at);
        if (n == 0 && backslashes % 2 == 0) {
            out += "\\u0000";
            ++at;
            backslashes = 0;
            continue;
        }
        const std::size_t take = n == 0 ? 1 : n;
        out.append(text.substr(at, take));
        backslashes = text[at] == '\\' ? backslashes + 1 : 0;
        at += take;
    }
    return out;
}

std::optional<std::string> string_member(const nlohmann::json& doc, const char* key) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    const auto& value = it->get_ref<const std::string&>();
    if (value.find('\0') != std::string::npos) {
        std::fprintf(stderr, "warning: the setting \"%s\" in %s is not UTF-8 text; its default is used\n", key,
                     store::store_path().c_str());
        return std::nullopt;
    }
    return value;
}

// A list that is not an array of texts is dropped whole: half a list of
// mirrors would send transfers where the user did not say.
std::vector<std::string> string_list_member(const nlohmann::json& doc, const char* key) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_array()) return {};
    std::vector<std::string> out;
    for (const auto& e : *it) {
        if (!e.is_string() || e.get_ref<const std::string&>().find('\0') != std::string::npos) return {};
        out.push_back(e.get<std::string>());
    }
    return out;
}

}  // namespace

const settings& current() { return g_settings; }

std::string default_server_url() { return CVPM_DEFAULT_SERVER_URL; }

std::string settings_store_path() { return store::store_path(); }

void load_config() {
    g_settings = settings{};
    if (auto text = store::read_store()) {
        auto doc = nlohmann::json::parse(with_foreign_bytes_marked(*text), nullptr, /*allow_exceptions=*/false);
        if (doc.is_object()) {
            g_settings.base_url = string_member(doc, "Server");
            g_settings.directory = string_member(doc, "Directory");
            g_settings.username = string_member(doc, "Email");
            g_settings.password = string_member(doc, "Password");
            g_settings.mirrors = string_list_member(doc, "Mirrors");
        }
    }
    if (is_blank(g_settings.base_url)) g_settings.base_url.reset();
    if (is_blank(g_settings.directory)) g_settings.directory.reset();

    bool changed = false;
    if (!g_settings.base_url) {
        g_settings.base_url = default_server_url();
        changed = true;
    }
    if (!g_settings.directory) {
        g_settings.directory = default_package_directory();
        changed = true;
    }
    if (changed) save_config();

    // The default location's parents (~/.local/share) may not exist yet on a
    // fresh account, so the whole chain is created here.
    std::error_code ec;
    std::filesystem::create_directories(std::string(trim_right(*g_settings.directory)), ec);
}

namespace {
std::string settings_text(const nlohmann::ordered_json& doc) {
    try {
        return doc.dump();
    } catch (const nlohmann::json::exception&) {
        // Texts that are not UTF-8 cannot be stored as JSON.
        return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}

nlohmann::ordered_json document_of(const settings& s) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["Server"] = s.base_url.value_or("");
    doc["Directory"] = s.directory.value_or("");
    if (s.username) doc["Email"] = *s.username;
    if (s.password) doc["Password"] = *s.password;
    if (!s.mirrors.empty()) doc["Mirrors"] = s.mirrors;
    return doc;
}
}  // namespace

std::optional<std::string> unstorable(const settings& s) {
    return store::too_large(settings_text(document_of(s)).size());
}

bool save_config(std::string* why) {
    if (!g_settings.username) std::fputs("no username...\n", stderr);
    return store::write_store(settings_text(document_of(g_settings)), why);
}

bool save_account() {
    const auto text = store::read_store();
    auto doc = text ? nlohmann::ordered_json::parse(*text, nullptr, /*allow_exceptions=*/false)
                    : nlohmann::ordered_json();
    // A store that cannot be read as it stands is written whole from memory.
    if (!doc.is_object()) return save_config();
    const auto put = [&doc](const char* key, const std::optional<std::string>& value) {
        if (value) doc[key] = *value;
        else doc.erase(key);
    };
    put("Email", g_settings.username);
    put("Password", g_settings.password);
    return store::write_store(settings_text(doc));
}

namespace {
// Memory keeps the value that the store holds when the store cannot be written.
bool replace_setting(std::optional<std::string>& setting, const std::string& value, std::string* why) {
    auto previous = std::exchange(setting, value);
    if (save_config(why)) return true;
    setting = std::move(previous);
    return false;
}
}  // namespace

bool set_base_url(const std::string& url, std::string* why) { return replace_setting(g_settings.base_url, url, why); }

bool set_directory(const std::string& path, std::string* why) {
    if (auto refused = unstorable(settings{g_settings.base_url, path, g_settings.username, g_settings.password, g_settings.mirrors})) {
        if (why) *why = *refused;
        return false;
    }
    std::error_code ec;
    std::filesystem::create_directories(std::string(trim_right(path)), ec);
    return replace_setting(g_settings.directory, path, why);
}

void hold_server(const std::string& url) {
    g_settings.base_url = url;
    g_settings.mirrors.clear();
}

bool set_mirrors(const std::vector<std::string>& urls, std::string* why) {
    settings wanted = g_settings;
    wanted.mirrors = urls;
    if (auto refused = unstorable(wanted)) {
        if (why) *why = *refused;
        return false;
    }
    auto previous = std::exchange(g_settings.mirrors, urls);
    if (save_config(why)) return true;
    g_settings.mirrors = std::move(previous);
    return false;
}

std::string get_base_directory() {
    std::string out(trim_right(g_settings.directory.value_or("")));
    if (out.empty() || !is_separator(out.back())) out += '/';
    return out;
}

std::string get_base_subdirectory(std::string_view sub) {
    std::string out = get_base_directory();
    sub = trim_right(sub);
    if (!sub.empty() && is_separator(sub.front())) sub.remove_prefix(1);
    if (!sub.empty() && is_separator(sub.back())) sub.remove_suffix(1);
    out += sub;
    if (!directory_exists(out)) make_directory(out);
    out += '/';
    return out;
}

std::string get_package_data_directory() { return get_base_subdirectory("data"); }

std::string get_installed_files_list(std::int32_t id) {
    get_package_data_directory();  // "data/files" can only be made inside "data"
    return get_base_subdirectory("data/files") + std::to_string(id) + ".lst";
}

std::string installed_files_list_path(std::int32_t id) {
    return get_base_directory() + "data/files/" + std::to_string(id) + ".lst";
}

std::string get_package_flags_data_file() { return get_package_data_directory() + "flags.dat"; }

namespace {

// A folder of the data folder that only we can reach: made 0700, refused when
// it is a link or someone else's.
std::optional<std::string> private_data_folder(const char* name) {
    const std::string dir = get_package_data_directory() + name;
    ::mkdir(dir.c_str(), 0700);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return std::nullopt;
    return dir + "/";
}

}  // namespace

std::optional<std::string> get_downloads_directory() { return private_data_folder("downloads"); }

std::optional<std::string> get_staging_directory() { return private_data_folder("staging"); }

bool directory_exists(const std::string& path) {
    struct stat st {};
    const std::string p(trim_right(path));
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void make_directory(const std::string& path) {
    const std::string p(trim_right(path));
    ::mkdir(p.c_str(), 0755);
}

std::string get_executable_directory() {
    // The program's own file, wherever it was started from (argument 0 may be
    // a bare name found on PATH).
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "./";
    std::string dir = exe.parent_path().string();
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
}

}  // namespace config
