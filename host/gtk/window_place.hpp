#pragma once
// Remembers where the main window was: position, size and whether it was hidden to the tray, in a small key
// file that is rewritten shortly after each change. Main thread only.

#include <gtk/gtk.h>

#include <optional>
#include <string>

#include "../glib/handles.hpp"

namespace mireo::host::gtk {

struct Place {
    int x = 0, y = 0, width = 0, height = 0;  // as gtk_window_get_position / gtk_window_get_size give them
    bool hidden = false;
};

// The saved place, or nullopt when the file is missing, unreadable or not a place.
std::optional<Place> read_place(const std::string& path);
// Returns an error text, or "" on success.
std::string write_place(const std::string& path, const Place& place);
// Whether the window would be reachable there: its title bar's middle lies on a connected monitor.
bool on_a_monitor(const Place& place);

class WindowPlace {
public:
    WindowPlace(GtkWindow* window, std::string path);
    ~WindowPlace();  // writes a change still waiting
    WindowPlace(const WindowPlace&) = delete;
    WindowPlace& operator=(const WindowPlace&) = delete;

    // Before the window is first shown: moves and sizes it to the saved place when that is still on a monitor
    // (otherwise it opens as it always did). Returns whether it was hidden to the tray when last saved.
    bool restore();
    // The window is about to be hidden or was shown again.
    void set_hidden(bool hidden);
    // Puts a hidden window back where it was before it is shown again.
    void put_back();

private:
    void remember_geometry();
    void schedule_save();
    void save_now();

    GtkWindow* window_;
    std::string path_;
    Place place_;
    bool known_ = false;  // place_ holds a real geometry
    glib::Source save_timer_;
    glib::SignalHandler configure_handler_;
};

}  // namespace mireo::host::gtk
