#pragma once
// The client's settings (server URL, package directory, account) and every
// path derived below the package directory.
//
// The settings are process-wide state, loaded once by load_config() and
// changed only through set_auth() and the explicit setters used by the
// command-line client. Directory paths returned here always end in "/".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace config {

struct settings {
    std::optional<std::string> base_url;   // "Server"
    std::optional<std::string> directory;  // "Directory"
    std::optional<std::string> username;   // "Email"
    std::optional<std::string> password;   // "Password": hex MD5 of user name + password
    // "Mirrors": base URLs tried in order when the server cannot answer a
    // transfer. Stored only when there is one, so that a store without
    // mirrors keeps exactly the four members the environment knows.
    std::vector<std::string> mirrors;
};

// Current settings (empty until load_config()).
const settings& current();

// Reads the stored settings, fills in and persists defaults, creates the
// package directory.
void load_config();
// Writes the settings store atomically (mode 0600). False, with the reason in
// why, when it could not, or when the settings would not read back whole.
bool save_config(std::string* why = nullptr);
// Why these settings cannot be stored so that they read back whole (the
// store is read up to a fixed size); nothing when they can.
std::optional<std::string> unstorable(const settings& s);
// Writes only the account (e-mail and password digest) into the store as it
// is now on disk, keeping every other member, which another program (the
// command-line client's "config set") may have changed since load_config().
// Memory keeps its other settings until the next load_config(). False when
// it could not.
bool save_account();

// The built-in default server base URL (a build setting).
std::string default_server_url();
// $XDG_CONFIG_HOME/Brennick/Corvane/Addons.json
std::string settings_store_path();

// Replace one setting and save. Used by the command-line client's "config set".
// False, with the reason in why and the setting as it was, when the settings
// could not be saved.
bool set_base_url(const std::string& url, std::string* why = nullptr);
bool set_directory(const std::string& path, std::string* why = nullptr);
// Uses url as the server, with no mirrors, for this process only; the store
// is not changed.
void hold_server(const std::string& url);
// Replaces the whole list of mirrors (an empty list removes the member).
bool set_mirrors(const std::vector<std::string>& urls, std::string* why = nullptr);

// Paths below the package directory. Each directory path ends in "/".
std::string get_base_directory();
std::string get_base_subdirectory(std::string_view sub);  // creates it (one level)
std::string get_package_data_directory();                 // root + "data/"
std::string get_installed_files_list(std::int32_t id);    // root + "data/files/<id>.lst"
// The same path, for reading: no folder is made or looked at (a list that is
// not there reads as empty either way).
std::string installed_files_list_path(std::int32_t id);
std::string get_package_flags_data_file();                // root + "data/flags.dat"
// root + "data/downloads/": where archives are downloaded and wait for their
// extraction. Private (mode 0700, ours, not a link), because the journal may
// resume an installation from a file there after a crash. Nothing when it
// cannot be made so.
std::optional<std::string> get_downloads_directory();
// root + "data/staging/": where archives are extracted while the rest of
// their installation still downloads, before they are moved into place.
// Private like the downloads folder, and on the same file system as the
// package directory so that the move is a rename.
std::optional<std::string> get_staging_directory();

bool directory_exists(const std::string& path);
void make_directory(const std::string& path);  // one level; outcome ignored
// Folder of the running program, ending in "/".
std::string get_executable_directory();

// Start the desktop's opener without a shell and wait at most 2 s for its
// verdict: one still running then counts as opened. Only http and https URLs
// are opened; anything else opens nothing and answers false. False, with the
// reason in why, when the opener could not be started or failed.
bool open_url(const std::string& url, std::string* why = nullptr);
bool open_package_directory(std::string* why = nullptr);
bool open_forgot_password(std::string* why = nullptr);
// The page where the account's password can be reset.
std::string forgot_password_url();

// Credentials. The clear password is never stored: only hex-MD5(user + pass).
// Storing them changes only the account in the store (save_account).
void set_auth(const std::string& user, const std::string& pass);
// The same for this process only, so that an account can be tested before it
// is stored (save_config() then stores it).
void hold_auth(const std::string& user, const std::string& pass);
// Forgets the stored account. False when the settings could not be saved.
bool clear_auth();
bool get_auth(std::string& user_out, std::string& pass_out);
// pw := hex-MD5(trimmed pw + trimmed salt)
void salt_password(std::string& pw, std::string_view salt);
// 32 lower-case hex characters of the MD5 digest of data.
std::string calc_md5(std::string_view data);

}  // namespace config
