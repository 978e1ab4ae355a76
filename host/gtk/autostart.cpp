/*
 * Turns starting with the session on or off through one desktop entry in the user's autostart
 * folder, and reads back whether it is on. The entry on disk is the only state kept, so every
 * query loads it afresh and sees what other programs changed. Turning on copies the installed
 * entry, or builds one for the running executable, clears what would disable it and saves it;
 * turning off deletes the file.
 */
#include "autostart.hpp"

#include <gio/gio.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "../core/i18n.hpp"
#include "../core/identity.hpp"

namespace mireo::host::gtk {
namespace {

constexpr const char* entry_name = "mireo.desktop";
constexpr const char* desktop_group = G_KEY_FILE_DESKTOP_GROUP;
constexpr const char* enabled_key = "X-GNOME-Autostart-enabled";

// The installed entry, where the data folders have one (a package puts it in /usr/share/applications).
GKeyFile* installed_entry() {
    // The user's own data folder comes first, so an entry kept there wins over a system one; the
    // first file that loads and has the desktop group is returned, and the caller must free it.
    std::vector<std::string> dirs{g_get_user_data_dir()};
    for (const char* const* d = g_get_system_data_dirs(); *d; ++d) dirs.emplace_back(*d);
    for (const auto& dir : dirs) {
        g_autofree char* path = g_build_filename(dir.c_str(), "applications", entry_name, nullptr);
        GKeyFile* file = g_key_file_new();
        // The copy is written back out later: without these flags it would lose its comments and
        // the translations for other languages.
        if (g_key_file_load_from_file(file, path, GKeyFileFlags(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS),
                                      nullptr) &&
            g_key_file_has_group(file, desktop_group))
            return file;
        g_key_file_free(file);
    }
    return nullptr;
}

// Quotes an Exec argument the way desktop entries expect, when it needs quoting at all.
std::string exec_quote(const std::string& arg) {
    // A plain path stays as it is, while "/opt/my app/mireo" comes back inside double quotes.
    if (arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`") == std::string::npos) return arg;
    std::string out = "\"";
    for (char c : arg) {
        // These four keep a special meaning even inside double quotes, so "a$b" becomes "a\$b"
        // within them.
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Run from a build tree there is no installed entry: start this very executable.
GKeyFile* entry_for_this_executable() {
    GKeyFile* file = g_key_file_new();
    g_autofree char* self = g_file_read_link("/proc/self/exe", nullptr);
    const std::string name(product_name), comment(description);
    g_key_file_set_string(file, desktop_group, "Type", "Application");
    g_key_file_set_string(file, desktop_group, "Name", name.c_str());
    g_key_file_set_string(file, desktop_group, "Comment", comment.c_str());
    // When the link cannot be read, the entry falls back to the bare command name, which is looked
    // up in PATH. The quoted string is a temporary that lives until this call has returned.
    g_key_file_set_string(file, desktop_group, "Exec", self ? exec_quote(self).c_str() : "mireo");
    g_key_file_set_string(file, desktop_group, "Icon", "mireo");
    g_key_file_set_boolean(file, desktop_group, "Terminal", FALSE);
    return file;
}

}  // namespace

std::string autostart_entry_path() {
    g_autofree char* path = g_build_filename(g_get_user_config_dir(), "autostart", entry_name, nullptr);
    return path;
}

bool start_at_login_enabled() {
    g_autoptr(GKeyFile) file = g_key_file_new();
    if (!g_key_file_load_from_file(file, autostart_entry_path().c_str(), G_KEY_FILE_NONE, nullptr)) return false;
    if (!g_key_file_has_group(file, desktop_group)) return false;
    // A missing key reads as false here, so only an explicit true hides the entry.
    if (g_key_file_get_boolean(file, desktop_group, G_KEY_FILE_DESKTOP_KEY_HIDDEN, nullptr)) return false;
    g_autoptr(GError) error = nullptr;
    const gboolean enabled = g_key_file_get_boolean(file, desktop_group, enabled_key, &error);
    return error ? true : enabled;  // a missing key means enabled
}

Result<void> set_start_at_login(bool on) {
    const std::string path = autostart_entry_path();
    if (!on) {
        // A file that is already gone is the wanted outcome, so turning off twice succeeds both
        // times.
        if (g_unlink(path.c_str()) != 0 && errno != ENOENT)
            return failure(
                fill(tr("Cannot remove {file}: {error}"), {{"file", path}, {"error", std::strerror(errno)}}));
        return {};
    }
    g_autoptr(GKeyFile) entry = installed_entry();
    if (!entry) entry = entry_for_this_executable();
    // An installed entry may carry either key itself; a copy still marked hidden would be ignored
    // at login.
    g_key_file_remove_key(entry, desktop_group, G_KEY_FILE_DESKTOP_KEY_HIDDEN, nullptr);
    g_key_file_set_boolean(entry, desktop_group, enabled_key, TRUE);
    g_autofree char* dir = g_path_get_dirname(path.c_str());
    // A new account may have no autostart folder yet; one that already exists is no error.
    if (g_mkdir_with_parents(dir, 0700) != 0)
        return failure(fill(tr("Cannot create {folder}: {error}"), {{"folder", dir}, {"error", std::strerror(errno)}}));
    g_autoptr(GError) error = nullptr;
    if (!g_key_file_save_to_file(entry, path.c_str(), &error))
        return failure(fill(tr("Cannot write {file}: {error}"), {{"file", path}, {"error", error->message}}));
    return {};
}

}  // namespace mireo::host::gtk
