#pragma once
// Remembers where the main window was: for each of its two modes (the full window and the avatar alone) a
// position and size, which mode it was in, and whether it was hidden to the tray, in a small key file that is
// rewritten shortly after each change. Main thread only.

#include <gtk/gtk.h>

#include <optional>
#include <string>

#include "../glib/handles.hpp"

namespace mireo::host::gtk {

enum class WindowMode { full, compact };

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;  // as gtk_window_get_position / gtk_window_get_size give them
};

struct Place {
    std::optional<Geometry> full, compact;  // missing: never seen in that mode, or what was kept is not a place
    WindowMode mode = WindowMode::full;
    bool hidden = false;
};

// The saved place, or nullopt when the file is missing or unreadable.
std::optional<Place> read_place(const std::string& path);
// Returns an error text, or "" on success.
std::string write_place(const std::string& path, const Place& place);
// Whether the window would be reachable there: its top edge's middle lies on a connected monitor.
bool on_a_monitor(const Geometry& geometry);

class WindowPlace {
public:
    WindowPlace(GtkWindow* window, std::string path);
    ~WindowPlace();  // writes a change still waiting
    WindowPlace(const WindowPlace&) = delete;
    WindowPlace& operator=(const WindowPlace&) = delete;

    // Before the window is first shown: reads the saved place and moves and sizes the window to the saved mode's
    // geometry when that is still on a monitor (otherwise it opens as it always did). Returns whether it was hidden
    // to the tray when last saved.
    bool restore();
    // The mode the window was in when last saved (after restore()), or switched to since, and the geometry kept
    // for it.
    WindowMode mode() const { return place_.mode; }
    const std::optional<Geometry>& geometry() const {
        return place_.mode == WindowMode::compact ? place_.compact : place_.full;
    }
    // The window changes mode: what it has now is kept for the mode it leaves. Returns the geometry kept for the
    // mode it enters, when there is one on a monitor; the caller applies it.
    std::optional<Geometry> switch_mode(WindowMode mode);
    // The window is about to be hidden or was shown again.
    void set_hidden(bool hidden);
    // Puts a hidden window back where it was before it is shown again.
    void put_back();

private:
    std::optional<Geometry>& current() { return place_.mode == WindowMode::compact ? place_.compact : place_.full; }
    void remember_geometry();
    void schedule_save();
    void save_now();

    GtkWindow* window_;
    std::string path_;
    Place place_;
    glib::Source save_timer_;
    glib::SignalHandler configure_handler_;
};

}  // namespace mireo::host::gtk
