#pragma once
// What a picture of the screen reads from the X server: the window manager's frame around the main window and
// whether it still shows, whether keys are held down, and the root window's pixels. Xlib's own header stays out of
// this one (its macros, None and Status among them, collide with names elsewhere). Main thread only, except where a
// function says otherwise.

#include <gtk/gtk.h>

#include <memory>

#include "picture_encoding.hpp"

namespace mireo::host::gtk {

// An X window's id (Xlib's Window).
using XWindowId = unsigned long;

// The window's outermost ancestor below the root: the window manager's frame, or the window itself without one;
// 0 when it is no X11 window.
XWindowId toplevel_frame(GtkWindow* window);
// Whether the user holds any key down now (a shortcut's modifiers, say).
bool keys_held(GtkWindow* window);
// Whether the X server shows that window now (a destroyed one is not shown).
bool x_window_viewable(GtkWindow* window, XWindowId xid);

// The root window's pixels in an area (device pixels), straight from the X server: through shared memory where the
// server offers it (a screen is tens of megabytes, slow through the socket), else through the socket. Read only in
// the layout read here, 32 bits a pixel with blue in the lowest byte, as the X servers of today's desktops give
// them. Made and let go of on the main thread (it talks to the X server); its pixels may be read on any thread.
class RootPixels {
public:
    // Null when the server gave no pixels, or none in that layout.
    static std::unique_ptr<RootPixels> grab(GtkWindow* window, const GdkRectangle& area);
    ~RootPixels();
    RootPixels(const RootPixels&) = delete;
    RootPixels& operator=(const RootPixels&) = delete;

    PixelView view() const;

private:
    struct Image;
    explicit RootPixels(std::unique_ptr<Image> image);
    std::unique_ptr<Image> image_;
};

}  // namespace mireo::host::gtk
