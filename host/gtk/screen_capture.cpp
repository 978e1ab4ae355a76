#include "screen_capture.hpp"

#include <cstdlib>
#include <string>
#include <utility>

#include "../core/i18n.hpp"
#include "../glib/main_loop.hpp"
#include "global_shortcut.hpp"
#include "picture_encoding.hpp"
#include "screenshot_portal.hpp"
#include "x11_screen.hpp"

namespace mireo::host::gtk {
namespace {

constexpr std::string_view busy_text = N_("A picture of the screen is already being taken.");
constexpr std::string_view too_slow_text =
    N_("Taking the picture of the screen took longer than 5 s and was given up. Nothing was attached.");
constexpr std::string_view no_picture_text = N_("The X server gave no picture of the screen. Nothing was attached.");

// After the window is gone: time for the windows it covered, or the compositor, to draw that part again.
constexpr std::chrono::milliseconds settle_time{60};
constexpr std::chrono::milliseconds gone_poll{5};
// The web view hands its key events to the page one at a time; hidden while some are still on their way, it lost
// the next key typed after it showed again (measured: the first key after a shortcut pressed in the window). So
// the window waits for the keys to be let go and for this long after the last one it got.
constexpr std::chrono::milliseconds keys_quiet{150};
constexpr std::chrono::milliseconds keys_poll{10};

GdkRectangle scaled(const GdkRectangle& r, int scale) {
    return {r.x * scale, r.y * scale, r.width * scale, r.height * scale};
}

}  // namespace

CaptureMethod capture_method() { return wayland_session() ? CaptureMethod::portal : CaptureMethod::x11; }

std::string_view method_name(CaptureMethod method) { return method == CaptureMethod::portal ? "portal" : "x11"; }

// One capture, from the press to the answer. Whatever of it is still pending goes with it.
struct ScreenCapture::Run {
    std::function<void(Result<ScreenPicture>)> done;
    CaptureMethod method = CaptureMethod::x11;
    GdkRectangle area{};  // the monitor, in the root window's logical coordinates
    int scale = 1;
    int root_width = 0, root_height = 0;  // device pixels
    XWindowId frame = 0;
    bool finished = false, stepped_back = false;
    glib::Source deadline, timer;
    std::shared_ptr<PortalScreenshot> portal;  // while the portal is asked
};

ScreenCapture::ScreenCapture(GtkWindow* window, Hooks hooks) : window_(window), hooks_(std::move(hooks)) {
    const auto note = +[](GtkWidget*, GdkEventKey*, gpointer self) -> gboolean {
        static_cast<ScreenCapture*>(self)->last_key_ = g_get_monotonic_time();
        return FALSE;
    };
    key_pressed_ = {window_, g_signal_connect(window_, "key-press-event", G_CALLBACK(note), this)};
    key_released_ = {window_, g_signal_connect(window_, "key-release-event", G_CALLBACK(note), this)};
}

void ScreenCapture::capture(std::function<void(Result<ScreenPicture>)> done) {
    if (running_) {
        glib::post_to_main([done = std::move(done)] { done(failure(tr(busy_text))); });
        return;
    }
    auto run = std::make_shared<Run>();
    run->done = std::move(done);
    run->method = capture_method();
    running_ = run;

    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor) {
        gdk_monitor_get_geometry(monitor, &run->area);
        run->scale = gdk_monitor_get_scale_factor(monitor);
    }
    GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
    const int root_scale = gdk_window_get_scale_factor(root);
    run->root_width = gdk_window_get_width(root) * root_scale;
    run->root_height = gdk_window_get_height(root) * root_scale;
    if (!monitor) run->area = {0, 0, gdk_window_get_width(root), gdk_window_get_height(root)};

    run->deadline = glib::run_after(capture_time_limit, [this, weak = std::weak_ptr(run)] {
        if (auto r = weak.lock()) finish(r, failure(tr(too_slow_text)));
    });
    wait_for_quiet_keys(run);
}

void ScreenCapture::wait_for_quiet_keys(const std::shared_ptr<Run>& run) {
    if (run->finished) return;
    const auto since_key = std::chrono::microseconds(g_get_monotonic_time() - last_key_);
    if (keys_held(window_) || since_key < keys_quiet) {
        run->timer = glib::run_after(keys_poll, [this, weak = std::weak_ptr(run)] {
            if (auto r = weak.lock()) wait_for_quiet_keys(r);
        });
        return;
    }
    // Found while the window shows: once it is withdrawn the window manager may destroy its frame.
    run->frame = toplevel_frame(window_);
    hooks_.step_aside();
    wait_until_gone(run);
}

void ScreenCapture::wait_until_gone(const std::shared_ptr<Run>& run) {
    if (run->finished) return;
    if (x_window_viewable(window_, run->frame)) {
        run->timer = glib::run_after(gone_poll, [this, weak = std::weak_ptr(run)] {
            if (auto r = weak.lock()) wait_until_gone(r);
        });
        return;
    }
    if (run->method == CaptureMethod::portal) return ask_portal(run);
    run->timer = glib::run_after(settle_time, [this, weak = std::weak_ptr(run)] {
        if (auto r = weak.lock()) grab_from_x_server(r);
    });
}

void ScreenCapture::grab_from_x_server(const std::shared_ptr<Run>& run) {
    if (run->finished) return;
    if (auto fits = check_screen_size(run->area.width * run->scale, run->area.height * run->scale); !fits)
        return finish(run, fits.error());
    std::shared_ptr<RootPixels> pixels = RootPixels::grab(window_, scaled(run->area, run->scale));
    std::shared_ptr<GdkPixbuf> shot;
    if (!pixels) {
        // Another pixel layout: GDK reads them all.
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
        GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
        shot = glib::Owned<GdkPixbuf>(
            gdk_pixbuf_get_from_window(root, run->area.x, run->area.y, run->area.width, run->area.height));
    }
    step_back(*run);
    if (!pixels && !shot) return finish(run, failure(tr(no_picture_text)));
    // The screen is read: what is left is our own scaling and encoding, bounded by the largest screen taken.
    run->deadline.reset();
    // The thread reads the pixels; they are let go of here on the main thread once it is done.
    const PixelView view = pixels ? pixels->view() : PixelView{};
    encode_elsewhere([view, shot] { return shot ? encode_picture(shot.get()) : encode_pixels(view); },
                     [this, weak = std::weak_ptr(run), pixels](Result<ScreenPicture> picture) mutable {
                         pixels.reset();
                         if (auto r = weak.lock()) finish(r, std::move(picture));
                     });
}

void ScreenCapture::ask_portal(const std::shared_ptr<Run>& run) {
    run->portal = PortalScreenshot::take(capture_time_limit, [this, weak = std::weak_ptr(run)](Result<std::string> file) {
        const auto r = weak.lock();
        if (!r || r->finished) return;
        if (!file) return finish(r, std::move(file).error());
        step_back(*r);
        r->deadline.reset();
        encode_elsewhere(
            [file = std::move(file).value(), monitor = scaled(r->area, r->scale), width = r->root_width,
             height = r->root_height] { return encode_portal_file(file, monitor, width, height); },
            [this, weak](Result<ScreenPicture> picture) {
                if (auto rr = weak.lock()) finish(rr, std::move(picture));
            });
    });
}

void ScreenCapture::step_back(Run& run) {
    run.stepped_back = true;
    hooks_.step_back();
}

void ScreenCapture::finish(const std::shared_ptr<Run>& run, Result<ScreenPicture> picture) {
    if (run->finished) return;
    run->finished = true;
    // Nothing of it runs any more: no timer, and a request the portal has not answered is closed.
    run->deadline.reset();
    run->timer.reset();
    run->portal.reset();
    if (!run->stepped_back) step_back(*run);
    if (running_ == run) running_.reset();
    run->done(std::move(picture));
}

}  // namespace mireo::host::gtk
