#include "window_modes.hpp"

#include "../core/i18n.hpp"
#include "../core/identity.hpp"

namespace mireo::host::gtk {
namespace {

// The avatar alone may be resized from three quarters of its size to twice its size, always in its proportion.
constexpr int compact_smallest_width = compact_width * 3 / 4, compact_largest_width = compact_width * 2;

// How long after a change of mode a size the window manager sends of its own is still asked back, and how often.
constexpr gint64 settle_time_us = 2 * G_USEC_PER_SEC;
constexpr int most_asked_again = 4;

constexpr const char* no_input_shapes_text =
    N_("This desktop cannot let clicks pass through a window (its display has no input shapes).");

}  // namespace

WindowModes::WindowModes(GtkWindow* window, WebKitWebView* web_view) : window_(window) {
    // Ahead of the web view's own handler, which would give the press to the page.
    const auto on_press = +[](GtkWidget*, GdkEventButton* event, gpointer self) -> gboolean {
        return static_cast<WindowModes*>(self)->on_press(event);
    };
    press_handler_ = {web_view, g_signal_connect(web_view, "button-press-event", G_CALLBACK(on_press), this)};
    const auto on_configure = +[](GtkWidget*, GdkEventConfigure* event, gpointer self) -> gboolean {
        static_cast<WindowModes*>(self)->on_configure(event);
        return FALSE;
    };
    configure_handler_ = {window, g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), this)};
}

void WindowModes::set_compact(bool on, const std::optional<Geometry>& place) {
    compact_ = on;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    if (state & GDK_WINDOW_STATE_FULLSCREEN) gtk_window_unfullscreen(window_);
    if (state & GDK_WINDOW_STATE_MAXIMIZED) gtk_window_unmaximize(window_);
    gtk_window_set_decorated(window_, !on);
    if (on) {
        GdkGeometry hints{};
        hints.min_width = compact_smallest_width;
        hints.min_height = compact_smallest_width * compact_height / compact_width;
        hints.max_width = compact_largest_width;
        hints.max_height = compact_largest_width * compact_height / compact_width;
        hints.min_aspect = hints.max_aspect = double(compact_width) / compact_height;
        gtk_window_set_geometry_hints(window_, nullptr, &hints,
                                      GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE | GDK_HINT_ASPECT));
    } else {
        gtk_window_set_geometry_hints(window_, nullptr, nullptr, GdkWindowHints(0));
    }
    const int width = place ? place->width : on ? compact_width : main_window_width;
    const int height = place ? place->height : on ? compact_height : main_window_height;
    if (!gtk_widget_get_visible(GTK_WIDGET(window_))) gtk_window_set_default_size(window_, width, height);
    settling_ = Settling{width, height, place ? std::optional<std::pair<int, int>>({place->x, place->y}) : std::nullopt,
                         g_get_monotonic_time() + settle_time_us, 0};
    apply_settling();
}

void WindowModes::apply_settling() {
    gtk_window_resize(window_, settling_->width, settling_->height);
    if (settling_->place) gtk_window_move(window_, settling_->place->first, settling_->place->second);
}

void WindowModes::on_configure(const GdkEventConfigure* event) {
    if (!settling_) return;
    // The window manager may answer the change of decorations and size limits late, with a size it worked out
    // from the window's old one; such a size, coming after ours, is asked back a few times.
    if (g_get_monotonic_time() > settling_->until || settling_->asked_again >= most_asked_again) {
        settling_.reset();
        return;
    }
    if (event->width == settling_->width && event->height == settling_->height) return;
    ++settling_->asked_again;
    apply_settling();
}

void WindowModes::set_ghost(bool on) {
    ghost_ = on;
    if (on) {
        // An empty input shape: the X server hands the pointer and every click to whatever is below.
        cairo_region_t* nothing = cairo_region_create();
        gtk_widget_input_shape_combine_region(GTK_WIDGET(window_), nothing);
        cairo_region_destroy(nothing);
    } else {
        gtk_widget_input_shape_combine_region(GTK_WIDGET(window_), nullptr);
    }
    gtk_widget_set_opacity(GTK_WIDGET(window_), on ? ghost_opacity : 1.0);
    // Nothing can be clicked in a ghost, so it does not take the keyboard either.
    gtk_window_set_accept_focus(window_, !on);
}

std::string WindowModes::ghost_unavailable() const {
    if (!gdk_display_supports_input_shapes(gtk_widget_get_display(GTK_WIDGET(window_))))
        return tr(no_input_shapes_text);
    return {};
}

bool WindowModes::composited() const { return gdk_screen_is_composited(gtk_widget_get_screen(GTK_WIDGET(window_))); }

bool WindowModes::on_press(GdkEventButton* event) {
    if (!compact_ || event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return false;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!gdk) return false;
    int origin_x = 0, origin_y = 0;
    gdk_window_get_origin(gdk, &origin_x, &origin_y);
    const int x = int(event->x_root) - origin_x, y = int(event->y_root) - origin_y;
    const int width = gtk_widget_get_allocated_width(GTK_WIDGET(window_));
    const int height = gtk_widget_get_allocated_height(GTK_WIDGET(window_));
    const bool on_edge = x < compact_edge || y < compact_edge || x >= width - compact_edge || y >= height - compact_edge;
    if (!on_edge) return false;
    // The press's own time and place: the window manager takes the drag over from the press the user is holding.
    settling_.reset();  // the user's own size or place from now on
    if (x >= width - 2 * compact_edge && y >= height - 2 * compact_edge)
        gtk_window_begin_resize_drag(window_, GDK_WINDOW_EDGE_SOUTH_EAST, int(event->button), int(event->x_root),
                                     int(event->y_root), event->time);
    else
        gtk_window_begin_move_drag(window_, int(event->button), int(event->x_root), int(event->y_root), event->time);
    return true;
}

}  // namespace mireo::host::gtk
