#pragma once
// A picture of the screen for the agent, taken as the user asked: the monitor the main window is on, without the
// window itself. The window waits for the keys to be let go, steps aside, and once it is gone the picture comes
// from the X server (x11_screen), or in a Wayland session, where the X server sees only the windows of X11
// programs, from the desktop's screenshot portal (screenshot_portal); it is scaled and encoded on a thread
// (picture_encoding), and the window comes back. Mireo writes nothing of it to disk. Main thread only.

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include <mireo/result.hpp>

#include "../core/platform.hpp"
#include "../glib/handles.hpp"

namespace mireo::host::gtk {

// From the press until the X server or the portal has handed over the screen: past this the capture is given up
// and said so. Scaling and encoding what was handed over is not cut short (a bounded piece of work: the largest
// screen taken is 8K), so a busy machine still gets its picture.
inline constexpr std::chrono::milliseconds capture_time_limit{5000};

enum class CaptureMethod { x11, portal };

// How this session takes pictures: through the portal in a Wayland session, else from the X server.
CaptureMethod capture_method();
// As the page is told: "x11" or "portal".
std::string_view method_name(CaptureMethod method);

class ScreenCapture {
public:
    struct Hooks {
        // Takes the window off the screen for the picture.
        std::function<void()> step_aside;
        // Shows the window again, raised: after every capture, so that its picture, or why there is none, shows.
        std::function<void()> step_back;
    };
    // What is in flight when it goes is dropped; its answer rejects by itself.
    ScreenCapture(GtkWindow* window, Hooks hooks);
    ScreenCapture(const ScreenCapture&) = delete;
    ScreenCapture& operator=(const ScreenCapture&) = delete;

    // Takes one picture; `done` is called once, on a later turn of the main loop. One capture at a time.
    void capture(std::function<void(Result<ScreenPicture>)> done);

private:
    struct Run;
    void wait_for_quiet_keys(const std::shared_ptr<Run>& run);
    void wait_until_gone(const std::shared_ptr<Run>& run);
    void grab_from_x_server(const std::shared_ptr<Run>& run);
    void ask_portal(const std::shared_ptr<Run>& run);
    void step_back(Run& run);
    void finish(const std::shared_ptr<Run>& run, Result<ScreenPicture> picture);

    GtkWindow* window_;
    Hooks hooks_;
    gint64 last_key_ = 0;  // monotonic time of the last key the window got, in microseconds
    glib::SignalHandler key_pressed_, key_released_;
    std::shared_ptr<Run> running_;
};

}  // namespace mireo::host::gtk
