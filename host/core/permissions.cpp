#include "permissions.hpp"

#include <algorithm>

#include "identity.hpp"

namespace mireo::host {
namespace {

// Built at compile time; nothing is denied explicitly, anything absent is not permitted.
constexpr std::string_view permission_table[] = {
    // application
    "app.name", "app.version", "app.identifier", "app.shell_version", "app.bundle_type", "app.listen", "app.unlisten",
    // events
    "event.emit", "event.emit_to", "event.listen", "event.unlisten",
    // images
    "image.new", "image.from_bytes", "image.from_path", "image.rgba", "image.size",
    // menus
    "menu.new", "menu.default", "menu.append", "menu.prepend", "menu.insert", "menu.remove", "menu.remove_at",
    "menu.items", "menu.get", "menu.popup", "menu.text", "menu.set_text", "menu.is_enabled", "menu.set_enabled",
    "menu.is_checked", "menu.set_checked", "menu.set_accelerator", "menu.set_icon", "menu.set_as_app_menu",
    "menu.set_as_window_menu", "menu.set_as_windows_menu_for_nsapp", "menu.set_as_help_menu_for_nsapp",
    // paths
    "path.resolve_directory", "path.resolve", "path.normalize", "path.join", "path.dirname", "path.extname",
    "path.basename", "path.is_absolute",
    // resources
    "resources.close",
    // tray
    "tray.new", "tray.get_by_id", "tray.remove_by_id", "tray.set_icon", "tray.set_icon_as_template", "tray.set_menu",
    "tray.set_show_menu_on_left_click", "tray.set_temp_dir_path", "tray.set_title", "tray.set_tooltip",
    "tray.set_visible",
    // web views
    "webview.get_all_webviews", "webview.webview_position", "webview.webview_size", "webview.internal_toggle_devtools",
    // windows, read
    "window.get_all_windows", "window.scale_factor", "window.inner_position", "window.outer_position",
    "window.inner_size", "window.outer_size", "window.is_fullscreen", "window.is_minimized", "window.is_maximized",
    "window.is_focused", "window.is_decorated", "window.is_resizable", "window.is_maximizable",
    "window.is_minimizable", "window.is_closable", "window.is_visible", "window.is_enabled", "window.is_always_on_top",
    "window.title", "window.theme", "window.current_monitor", "window.primary_monitor", "window.monitor_from_point",
    "window.available_monitors", "window.cursor_position", "window.internal_toggle_maximize",
    // windows, change
    "window.center", "window.set_always_on_top", "window.set_fullscreen", "window.set_size", "window.set_title",
    // links
    "opener.open_url",
    // desktop: the tray, the summon shortcut, start at login
    "desktop.facts", "desktop.set_summon_shortcut", "desktop.set_start_at_login", "desktop.set_muted",
};

}  // namespace

bool permitted(std::string_view operation, std::string_view window_label, std::string_view document_origin) {
    if (operation.empty() || window_label != main_window_label || document_origin != origin) return false;
    return std::ranges::find(permission_table, operation) != std::end(permission_table);
}

}  // namespace mireo::host
