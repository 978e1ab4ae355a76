#include "window_place.hpp"

#include <glib/gstdio.h>

#include "../glib/main_loop.hpp"

namespace mireo::host::gtk {
namespace {

// The full window's geometry, the mode and the hidden state are in [Window] (where files from before the avatar
// alone keep the one geometry there was); the avatar alone's geometry is in a group of its own.
constexpr const char* window_group = "Window";
constexpr const char* compact_group = "Compact";
constexpr const char* compact_mode_name = "compact";
constexpr std::chrono::milliseconds save_delay{500};  // a drag sends dozens of moves; write once it has come to rest
constexpr int top_edge_middle = 16;  // pixels below the top edge: the title bar, or the avatar's drag edge
constexpr int smallest = 50, largest = 32768;

std::optional<Geometry> read_geometry(GKeyFile* file, const char* group) {
    Geometry g;
    g_autoptr(GError) error = nullptr;
    const auto integer = [&](const char* key, int* out) {
        if (error) return;
        *out = g_key_file_get_integer(file, group, key, &error);
    };
    integer("X", &g.x);
    integer("Y", &g.y);
    integer("Width", &g.width);
    integer("Height", &g.height);
    if (error) return std::nullopt;
    if (g.width < smallest || g.height < smallest || g.width > largest || g.height > largest) return std::nullopt;
    if (g.x < -largest || g.y < -largest || g.x > largest || g.y > largest) return std::nullopt;
    return g;
}

void write_geometry(GKeyFile* file, const char* group, const Geometry& g) {
    g_key_file_set_integer(file, group, "X", g.x);
    g_key_file_set_integer(file, group, "Y", g.y);
    g_key_file_set_integer(file, group, "Width", g.width);
    g_key_file_set_integer(file, group, "Height", g.height);
}

}  // namespace

std::optional<Place> read_place(const std::string& path) {
    g_autoptr(GKeyFile) file = g_key_file_new();
    if (!g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr)) return std::nullopt;
    Place p;
    p.full = read_geometry(file, window_group);
    p.compact = read_geometry(file, compact_group);
    p.hidden = g_key_file_get_boolean(file, window_group, "Hidden", nullptr);
    g_autofree char* mode = g_key_file_get_string(file, window_group, "Mode", nullptr);
    if (mode && std::string_view(mode) == compact_mode_name) p.mode = WindowMode::compact;
    return p;
}

std::string write_place(const std::string& path, const Place& place) {
    g_autoptr(GKeyFile) file = g_key_file_new();
    if (place.full) write_geometry(file, window_group, *place.full);
    g_key_file_set_boolean(file, window_group, "Hidden", place.hidden);
    g_key_file_set_string(file, window_group, "Mode", place.mode == WindowMode::compact ? compact_mode_name : "full");
    if (place.compact) write_geometry(file, compact_group, *place.compact);
    g_autofree char* dir = g_path_get_dirname(path.c_str());
    if (g_mkdir_with_parents(dir, 0700) != 0) return std::string("cannot create ") + dir;
    g_autoptr(GError) error = nullptr;
    // Written to a temporary file and renamed, so a crash never leaves half a file behind.
    if (!g_key_file_save_to_file(file, path.c_str(), &error)) return error->message;
    return {};
}

bool on_a_monitor(const Geometry& geometry) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return false;
    const int x = geometry.x + geometry.width / 2, y = geometry.y + top_edge_middle;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        GdkRectangle area;
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
        if (x >= area.x && x < area.x + area.width && y >= area.y && y < area.y + area.height) return true;
    }
    return false;
}

WindowPlace::WindowPlace(GtkWindow* window, std::string path) : window_(window), path_(std::move(path)) {
    const auto on_configure = +[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
        auto* place = static_cast<WindowPlace*>(self);
        place->remember_geometry();
        place->schedule_save();
        return FALSE;
    };
    configure_handler_ = {window_, g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this)};
}

WindowPlace::~WindowPlace() {
    // The last move may not have been reported yet when the app ends right after it: ask the window itself.
    remember_geometry();
    save_now();
}

bool WindowPlace::restore() {
    const auto saved = read_place(path_);
    if (!saved) return false;  // missing or broken: opens as always, and the next save replaces the file
    place_ = *saved;
    // A place that is no longer on any screen is forgotten: the window opens as always and is kept where it goes.
    for (auto* g : {&place_.full, &place_.compact})
        if (*g && !on_a_monitor(**g)) g->reset();
    if (const auto& g = current()) {
        gtk_window_set_default_size(window_, g->width, g->height);
        gtk_window_move(window_, g->x, g->y);
    }
    return place_.hidden;
}

std::optional<Geometry> WindowPlace::switch_mode(WindowMode mode) {
    if (mode == place_.mode) return current();
    remember_geometry();
    place_.mode = mode;
    schedule_save();
    const auto& g = current();
    if (g && !on_a_monitor(*g)) return std::nullopt;
    return g;
}

void WindowPlace::set_hidden(bool hidden) {
    if (hidden && gtk_widget_get_visible(GTK_WIDGET(window_))) remember_geometry();
    place_.hidden = hidden;
    schedule_save();
}

void WindowPlace::put_back() {
    if (const auto& g = current()) gtk_window_move(window_, g->x, g->y);
}

void WindowPlace::remember_geometry() {
    if (!gtk_widget_get_visible(GTK_WIDGET(window_))) return;
    // A maximized or full-screen window keeps the place it returns to.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    if (gdk && (gdk_window_get_state(gdk) & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN))) return;
    Geometry g;
    gtk_window_get_position(window_, &g.x, &g.y);
    gtk_window_get_size(window_, &g.width, &g.height);
    current() = g;
}

void WindowPlace::schedule_save() {
    save_timer_ = glib::run_after(save_delay, [this] { save_now(); });
}

void WindowPlace::save_now() {
    // Nothing real to save yet (a hidden start from a file whose place was off-screen): the file stays as it is.
    if (!place_.full && !place_.compact) return;
    const std::string failure = write_place(path_, place_);
    if (!failure.empty()) g_warning("cannot save the window's place in %s: %s", path_.c_str(), failure.c_str());
}

}  // namespace mireo::host::gtk
