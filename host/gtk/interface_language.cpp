/*
 * Starts gettext for the interface and keeps the user's language choice in a key file. The
 * desktop's locale is read first, then the catalogs are bound and the kept choice is applied;
 * building the lasting object for the host goes through the same start, so the order holds
 * whichever function is called first.
 */
#include "interface_language.hpp"

#include <glib.h>

#include <string_view>

namespace mireo::host::gtk {

namespace {

constexpr const char* settings_name = "language.ini";
constexpr const char* settings_group = "Interface";
constexpr const char* settings_key = "Language";

std::string settings_path() {
    g_autofree char* path = g_build_filename(g_get_user_config_dir(), "mireo", settings_name, nullptr);
    return path;
}

// A program run from the build tree uses the catalogs built there; an installed one, those of its package.
std::string locale_dir() {
    g_autofree char* self = g_file_read_link("/proc/self/exe", nullptr);
    // The closing slash keeps a sibling folder from matching: with /src/build, a program in
    // /src/build2 is not taken for a build-tree one. An unreadable link also means the installed
    // catalogs.
    const std::string_view build_dir = MIREO_BUILD_DIR "/";
    if (self && std::string_view(self).starts_with(build_dir)) return MIREO_BUILD_LOCALEDIR;
    return MIREO_INSTALL_LOCALEDIR;
}

// The desktop's locale as it was before Mireo set gettext's language itself.
const LocaleEnvironment& desktop_locale() {
    // Read at the first call and fixed from then on, so later changes to the environment do not
    // show here.
    static const LocaleEnvironment locale = LocaleEnvironment::of_process();
    return locale;
}

std::string kept_setting() {
    g_autoptr(GKeyFile) file = g_key_file_new();
    // A missing file and a missing key both come back as the empty setting.
    if (!g_key_file_load_from_file(file, settings_path().c_str(), G_KEY_FILE_NONE, nullptr)) return {};
    g_autofree char* value = g_key_file_get_string(file, settings_group, settings_key, nullptr);
    return value ? value : "";
}

Result<void> keep_setting(const std::string& setting) {
    const std::string path = settings_path();
    g_autofree char* dir = g_path_get_dirname(path.c_str());
    if (g_mkdir_with_parents(dir, 0700) != 0) return failure("the folder " + std::string(dir) + " cannot be made");
    // Starts from an empty key file, so saving replaces whatever the old file held.
    g_autoptr(GKeyFile) file = g_key_file_new();
    g_key_file_set_string(file, settings_group, settings_key, setting.c_str());
    g_autoptr(GError) error = nullptr;
    if (!g_key_file_save_to_file(file, path.c_str(), &error)) return failure(error->message);
    return {};
}

}  // namespace

void start_interface_language() {
    static bool started = false;
    if (started) return;
    started = true;
    (void)desktop_locale();  // read before LANGUAGE is Mireo's own
    start_message_catalogs(locale_dir());
    // A temporary, made for the effect of putting the language in force; it gets no function for
    // storing.
    InterfaceLanguage(desktop_locale(), kept_setting(), nullptr);
}

std::unique_ptr<InterfaceLanguage> make_interface_language() {
    start_interface_language();
    return std::make_unique<InterfaceLanguage>(desktop_locale(), kept_setting(), keep_setting);
}

}  // namespace mireo::host::gtk
