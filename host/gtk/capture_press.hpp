#pragma once
// The presses that let the host take a picture of the screen. The page asks for the picture, but what it asks is not
// the user's word: the host itself must have seen the press, a real mouse press on the window's page or one of the
// keys that press a focused button (Return, Enter, space), or its own global shortcut, just before. Each press
// lets one picture be taken. Main thread only.

#include <gtk/gtk.h>

#include <chrono>

#include "../glib/handles.hpp"

namespace mireo::host::gtk {

// How long after the press the page's ask is taken as its answer.
inline constexpr std::chrono::milliseconds capture_press_fresh{1000};

class CapturePress {
public:
    // Watches the key presses on `window` and the mouse presses on `page` (the web view in it).
    CapturePress(GtkWindow* window, GtkWidget* page);
    CapturePress(const CapturePress&) = delete;
    CapturePress& operator=(const CapturePress&) = delete;

    // A press the host saw by other means: its global shortcut.
    void pressed() { pressed_at_ = g_get_monotonic_time(); }
    // True once per press, and only within capture_press_fresh of it.
    bool take();

private:
    gint64 pressed_at_ = 0;  // monotonic microseconds; 0 once taken
    glib::SignalHandler key_, button_;
};

}  // namespace mireo::host::gtk
