#pragma once
// Pictures of the screen for the agent: the monitor the main window is on, without the window itself, scaled so
// that its long side is at most 1,600 pixels and encoded as JPEG (or PNG where that is smaller), within what the
// gateway takes for one image. On X11 the picture comes from the X server; in a Wayland session, where the X
// server sees only the windows of X11 programs, through the desktop's screenshot portal, which may ask the user
// first. Mireo writes nothing of it to disk. Main thread only, except where a function says otherwise.

#include <gtk/gtk.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <mireo/result.hpp>

#include "../core/platform.hpp"

namespace mireo::host::gtk {

inline constexpr int picture_longest_side = 1600;
// The gateway takes 6 MB for one image over its live link and 10 MB over HTTP: a picture within 6 MB goes by both.
inline constexpr std::size_t picture_max_bytes = 6 * 1024 * 1024;
// Screens up to 8K are pictured; below the smallest side a picture shows nothing worth asking about.
inline constexpr int largest_screen_width = 7680, largest_screen_height = 4320;
inline constexpr int smallest_screen_side = 16;
// From the press to the picture: past this the capture is given up and said so.
inline constexpr std::chrono::milliseconds capture_time_limit{5000};

enum class CaptureMethod { x11, portal };

// How this session takes pictures: through the portal in a Wayland session, else from the X server.
CaptureMethod capture_method();
// As the page is told: "x11" or "portal".
std::string_view method_name(CaptureMethod method);

// Whether a screen of width x height device pixels is pictured; the reason, for the user, when it is not.
Result<void> check_screen_size(int width, int height);

// Scales a shot of the screen and encodes it within max_bytes. Any thread.
Result<ScreenPicture> encode_picture(GdkPixbuf* shot, std::size_t max_bytes = picture_max_bytes);

class ScreenCapture {
public:
    struct Hooks {
        // Takes the window off the screen for the picture.
        std::function<void()> step_aside;
        // Shows the window again, raised: after every capture, so that its picture, or why there is none, shows.
        std::function<void()> step_back;
    };
    ScreenCapture(GtkWindow* window, Hooks hooks);
    ~ScreenCapture();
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
    void listen_for_response(const std::shared_ptr<Run>& run);
    void on_portal_response(const std::shared_ptr<Run>& run, guint32 response, GVariant* results);
    void read_portal_file(const std::shared_ptr<Run>& run, const std::string& uri);
    void finish(const std::shared_ptr<Run>& run, Result<ScreenPicture> picture);

    GtkWindow* window_;
    Hooks hooks_;
    std::shared_ptr<Run> running_;
    gint64 last_key_ = 0;  // monotonic time of the last key the window got, in microseconds
    gulong key_handlers_[2] = {};
};

}  // namespace mireo::host::gtk
