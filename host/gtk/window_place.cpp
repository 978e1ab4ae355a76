#include "window_place.hpp"

#include <glib/gstdio.h>

#include "../glib/main_loop.hpp"

namespace mireo::host::gtk {
namespace {

constexpr const char* group = "Window";
constexpr std::chrono::milliseconds save_delay{500};  // a drag sends dozens of moves; write once it has come to rest
constexpr int title_bar_middle = 16;  // pixels below the top edge
constexpr int smallest = 50, largest = 32768;

}  // namespace

std::optional<Place> read_place(const std::string& path) {
    g_autoptr(GKeyFile) file = g_key_file_new();
    if (!g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr)) return std::nullopt;
    Place p;
    g_autoptr(GError) error = nullptr;
    const auto integer = [&](const char* key, int* out) {
        if (error) return;
        *out = g_key_file_get_integer(file, group, key, &error);
    };
    integer("X", &p.x);
    integer("Y", &p.y);
    integer("Width", &p.width);
    integer("Height", &p.height);
    if (error) return std::nullopt;
    p.hidden = g_key_file_get_boolean(file, group, "Hidden", nullptr);
    if (p.width < smallest || p.height < smallest || p.width > largest || p.height > largest) return std::nullopt;
    if (p.x < -largest || p.y < -largest || p.x > largest || p.y > largest) return std::nullopt;
    return p;
}

std::string write_place(const std::string& path, const Place& place) {
    g_autoptr(GKeyFile) file = g_key_file_new();
    g_key_file_set_integer(file, group, "X", place.x);
    g_key_file_set_integer(file, group, "Y", place.y);
    g_key_file_set_integer(file, group, "Width", place.width);
    g_key_file_set_integer(file, group, "Height", place.height);
    g_key_file_set_boolean(file, group, "Hidden", place.hidden);
    g_autofree char* dir = g_path_get_dirname(path.c_str());
    if (g_mkdir_with_parents(dir, 0700) != 0) return std::string("cannot create ") + dir;
    g_autoptr(GError) error = nullptr;
    // Written to a temporary file and renamed, so a crash never leaves half a file behind.
    if (!g_key_file_save_to_file(file, path.c_str(), &error)) return error->message;
    return {};
}

bool on_a_monitor(const Place& place) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return false;
    const int x = place.x + place.width / 2, y = place.y + title_bar_middle;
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
    place_.hidden = saved->hidden;
    if (!on_a_monitor(*saved)) return saved->hidden;
    place_ = *saved;
    known_ = true;
    gtk_window_set_default_size(window_, saved->width, saved->height);
    gtk_window_move(window_, saved->x, saved->y);
    return saved->hidden;
}

void WindowPlace::set_hidden(bool hidden) {
    if (hidden && gtk_widget_get_visible(GTK_WIDGET(window_))) remember_geometry();
    place_.hidden = hidden;
    schedule_save();
}

void WindowPlace::put_back() {
    if (known_) gtk_window_move(window_, place_.x, place_.y);
}

void WindowPlace::remember_geometry() {
    if (!gtk_widget_get_visible(GTK_WIDGET(window_))) return;
    // A maximized or full-screen window keeps the place it returns to.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    if (gdk && (gdk_window_get_state(gdk) & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN))) return;
    gtk_window_get_position(window_, &place_.x, &place_.y);
    gtk_window_get_size(window_, &place_.width, &place_.height);
    known_ = true;
}

void WindowPlace::schedule_save() {
    save_timer_ = glib::run_after(save_delay, [this] { save_now(); });
}

void WindowPlace::save_now() {
    if (!known_) return;  // nothing real to save yet (a hidden start from a file whose place was off-screen)
    const std::string failure = write_place(path_, place_);
    if (!failure.empty()) g_warning("cannot save the window's place in %s: %s", path_.c_str(), failure.c_str());
}

}  // namespace mireo::host::gtk
