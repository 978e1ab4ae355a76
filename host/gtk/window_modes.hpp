#pragma once
// The main window's two shapes and its ghost. The avatar alone: the window shrunk to the avatar, without
// decorations, resizable only in the avatar's proportion, moved by a press on the band along its border (the
// avatar's edge, which the page draws) and resized from that band's lower right corner. The ghost: pointer and
// clicks pass through the window to what is below (the window's input shape is empty, which X11 has and XWayland
// passes on) and the window fades where a compositor draws it. Which of them may be switched when is the
// desktop's business (desktop.hpp); this only carries them out. Main thread only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <utility>

#include "../glib/handles.hpp"
#include "window_place.hpp"

namespace mireo::host::gtk {

// The avatar alone opens at this size and keeps its proportion (width / height) when resized.
inline constexpr int compact_width = 240, compact_height = 320;
// The band along the avatar alone's border, in pixels, that moves the window when pressed.
inline constexpr int compact_edge = 10;
// How opaque a ghost is drawn.
inline constexpr double ghost_opacity = 0.4;

class WindowModes {
public:
    WindowModes(GtkWindow* window, WebKitWebView* web_view);
    WindowModes(const WindowModes&) = delete;
    WindowModes& operator=(const WindowModes&) = delete;

    bool compact() const { return compact_; }
    bool ghost() const { return ghost_; }

    // Shapes the window for the mode and puts it at `place` (a size of the mode's own when there is none).
    void set_compact(bool on, const std::optional<Geometry>& place);
    void set_ghost(bool on);

    // Why this desktop cannot let clicks pass through a window, or "".
    std::string ghost_unavailable() const;
    // Whether a compositor draws the window, so that a ghost is seen to fade.
    bool composited() const;

private:
    // The size (and place) a change of mode asked for, while the window manager may still answer with another.
    struct Settling {
        int width = 0, height = 0;
        std::optional<std::pair<int, int>> place;
        gint64 until = 0;  // monotonic time, in microseconds
        int asked_again = 0;
    };

    bool on_press(GdkEventButton* event);
    void on_configure(const GdkEventConfigure* event);
    void apply_settling();

    GtkWindow* window_;
    bool compact_ = false, ghost_ = false;
    std::optional<Settling> settling_;
    glib::SignalHandler press_handler_;
    glib::SignalHandler configure_handler_;
};

}  // namespace mireo::host::gtk
