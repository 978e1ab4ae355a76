#include "screen_capture.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "../glib/main_loop.hpp"
// Last: Xlib's macros (None, Status, Bool) collide with names in the headers above.
#include <gdk/gdkx.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <X11/extensions/XShm.h>

namespace mireo::host::gtk {
namespace {

constexpr std::string_view busy_text = "A picture of the screen is already being taken.";
constexpr std::string_view too_slow_text =
    "Taking the picture of the screen took longer than 5 s and was given up. Nothing was attached.";
constexpr std::string_view no_picture_text = "The X server gave no picture of the screen. Nothing was attached.";
constexpr std::string_view portal_refused_text =
    "The desktop did not allow a picture of the screen. Nothing was attached.";
constexpr std::string_view portal_failed_text =
    "The desktop could not take a picture of the screen. Nothing was attached.";
constexpr std::string_view portal_missing_text = "The desktop's screenshot portal does not answer: ";
constexpr std::string_view unreadable_text = "The desktop's picture of the screen could not be read: ";
constexpr std::string_view nothing_attached_text = ". Nothing was attached.";

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
// A picture file larger than this is no screen up to 8K, whatever its format.
constexpr goffset largest_portal_file = 256 * 1024 * 1024;
// After the window is gone: time for the windows it covered, or the compositor, to draw that part again.
constexpr std::chrono::milliseconds settle_time{60};
constexpr std::chrono::milliseconds gone_poll{5};
// The web view hands its key events to the page one at a time; hidden while some are still on their way, it lost
// the next key typed after it showed again (measured: the first key after a shortcut pressed in the window). So
// the window waits for the keys to be let go and for this long after the last one it got.
constexpr std::chrono::milliseconds keys_quiet{150};
constexpr std::chrono::milliseconds keys_poll{10};
// Qualities tried in turn until the picture fits; text on the screen stays readable at the first.
constexpr int jpeg_qualities[] = {85, 60, 40};

struct PixbufUnref {
    void operator()(GdkPixbuf* p) const { g_object_unref(p); }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, PixbufUnref>;

using glib::post_to_main;
using glib::run_after;

std::string size_text(int width, int height) { return std::to_string(width) + " x " + std::to_string(height); }

std::string megabytes(std::size_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

// A picture's pixels as they lie in memory: `pixel_bytes` bytes a pixel, with red, green and blue at these offsets.
struct PixelView {
    const guchar* data = nullptr;
    int width = 0, height = 0, stride = 0, pixel_bytes = 3;
    int red = 0, green = 1, blue = 2;
};

PixelView view_of(GdkPixbuf* pixbuf) {
    return {gdk_pixbuf_read_pixels(pixbuf), gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf),
            gdk_pixbuf_get_rowstride(pixbuf), gdk_pixbuf_get_n_channels(pixbuf), 0, 1, 2};
}

// For each pixel of a side `to` long: the first pixel of the side `from` long that it covers, and the share of
// each one it covers, in 1/65536, together 65536. Each new pixel is the average of the area it covers, so small
// text blurs rather than breaks up.
struct Taps {
    std::vector<int> first;
    std::vector<int> count;
    std::vector<std::uint32_t> weights;  // count[i] of them for pixel i, one after the other
    std::vector<std::size_t> at;         // where pixel i's weights start
};

Taps area_taps(int from, int to) {
    Taps taps;
    const double step = static_cast<double>(from) / to;
    for (int i = 0; i < to; ++i) {
        const double start = i * step, end = std::min<double>(from, (i + 1) * step);
        const int first = std::min(from - 1, static_cast<int>(start));
        const int last = std::max(first, std::min(from - 1, static_cast<int>(std::ceil(end)) - 1));
        taps.first.push_back(first);
        taps.count.push_back(last - first + 1);
        taps.at.push_back(taps.weights.size());
        std::uint32_t sum = 0;
        std::size_t largest = taps.weights.size();
        for (int k = first; k <= last; ++k) {
            const double cover = std::min<double>(end, k + 1) - std::max<double>(start, k);
            const auto w = static_cast<std::uint32_t>(std::lround(std::max(0.0, cover) / (end - start) * 65536.0));
            taps.weights.push_back(w);
            if (w > taps.weights[largest]) largest = taps.weights.size() - 1;
            sum += w;
        }
        taps.weights[largest] += 65536 - sum;  // what rounding lost or added goes to the largest share
    }
    return taps;
}

// The picture as opaque RGB, `width` x `height` (at most its own size): a screen is opaque, and JPEG has none.
PixbufPtr opaque_rgb(const PixelView& from, int width, int height) {
    PixbufPtr out(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height));
    if (!out) return nullptr;
    guchar* to = gdk_pixbuf_get_pixels(out.get());
    const int to_stride = gdk_pixbuf_get_rowstride(out.get());
    const int channel[3] = {from.red, from.green, from.blue};
    if (width == from.width && height == from.height) {
        for (int y = 0; y < height; ++y) {
            const guchar* row = from.data + static_cast<std::size_t>(y) * from.stride;
            guchar* line = to + static_cast<std::size_t>(y) * to_stride;
            for (int x = 0; x < width; ++x)
                for (int c = 0; c < 3; ++c) line[x * 3 + c] = row[x * from.pixel_bytes + channel[c]];
        }
        return out;
    }
    const Taps across = area_taps(from.width, width), down = area_taps(from.height, height);
    // One source row reduced across, in 1/256 of a level (at most 65280, so that a sum of them weighted by shares
    // that add up to 65536 fits 32 bits); the row last reduced is kept, as the next new row often starts on it.
    std::vector<std::uint32_t> reduced(static_cast<std::size_t>(width) * 3), kept(reduced.size()), sum(reduced.size());
    int kept_row = -1;
    const auto reduce = [&](int y, std::vector<std::uint32_t>& into) {
        const guchar* row = from.data + static_cast<std::size_t>(y) * from.stride;
        for (int x = 0; x < width; ++x) {
            std::uint32_t r = 0, g = 0, b = 0;
            const std::uint32_t* w = &across.weights[across.at[x]];
            const guchar* p = row + static_cast<std::size_t>(across.first[x]) * from.pixel_bytes;
            for (int k = 0; k < across.count[x]; ++k, p += from.pixel_bytes) {
                r += w[k] * p[from.red];
                g += w[k] * p[from.green];
                b += w[k] * p[from.blue];
            }
            into[x * 3] = (r + 128) >> 8;
            into[x * 3 + 1] = (g + 128) >> 8;
            into[x * 3 + 2] = (b + 128) >> 8;
        }
    };
    for (int y = 0; y < height; ++y) {
        std::fill(sum.begin(), sum.end(), 0);
        for (int k = 0; k < down.count[y]; ++k) {
            const int source = down.first[y] + k;
            if (source != kept_row) {
                reduce(source, reduced);
                std::swap(reduced, kept);
                kept_row = source;
            }
            const std::uint32_t w = down.weights[down.at[y] + k];
            const std::uint32_t* row = kept.data();
            std::uint32_t* total = sum.data();
            for (std::size_t i = 0; i < sum.size(); ++i) total[i] += w * row[i];
        }
        guchar* line = to + static_cast<std::size_t>(y) * to_stride;
        for (std::size_t i = 0; i < sum.size(); ++i)
            line[i] = static_cast<guchar>(std::min<std::uint32_t>(255, (sum[i] >> 24) + ((sum[i] >> 23) & 1)));
    }
    return out;
}

std::string encoded(GdkPixbuf* pixbuf, const char* type, const char* option, const char* value) {
    gchar* buffer = nullptr;
    gsize size = 0;
    if (!gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, type, nullptr, option, value, nullptr)) return {};
    std::string out(buffer, size);
    g_free(buffer);
    return out;
}

// Decodes the portal's picture file, refusing a screen over 8K as soon as its header tells its size.
Result<PixbufPtr> decode_shot(const std::string& bytes) {
    g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new();
    struct Size {
        int width = 0, height = 0;
    } size;
    using SizePrepared = void (*)(GdkPixbufLoader*, int, int, gpointer);
    const SizePrepared on_size = [](GdkPixbufLoader*, int w, int h, gpointer p) { *static_cast<Size*>(p) = {w, h}; };
    g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size), &size);
    constexpr std::size_t piece = 64 * 1024;
    g_autoptr(GError) error = nullptr;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        if (!gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()) + at,
                                     std::min(piece, bytes.size() - at), &error))
            break;
        if (size.width > 0) {
            if (auto fits = check_screen_size(size.width, size.height); !fits) {
                gdk_pixbuf_loader_close(loader, nullptr);
                return fits.error();
            }
        }
    }
    const bool closed = gdk_pixbuf_loader_close(loader, error ? nullptr : &error);
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (error || !closed || !pixbuf)
        return failure(std::string(unreadable_text) + (error ? error->message : "no image") +
                       std::string(nothing_attached_text));
    return PixbufPtr(GDK_PIXBUF(g_object_ref(pixbuf)));
}

Display* x_display(GtkWindow* window) { return GDK_DISPLAY_XDISPLAY(gtk_widget_get_display(GTK_WIDGET(window))); }

// The window's outermost ancestor below the root: the window manager's frame, or the window itself without one.
Window toplevel_frame(GtkWindow* window) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return 0;
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    Window current = gdk_x11_window_get_xid(gdk);
    gdk_x11_display_error_trap_push(display);
    for (;;) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(x_display(window), current, &root, &parent, &children, &count)) break;
        if (children) XFree(children);
        if (parent == 0 || parent == root) break;
        current = parent;
    }
    gdk_x11_display_error_trap_pop_ignored(display);
    return current;
}

// Whether the user holds any key down now (a shortcut's modifiers, say).
bool keys_held(GtkWindow* window) {
    char keys[32] = {};
    XQueryKeymap(x_display(window), keys);
    return std::ranges::any_of(keys, [](char c) { return c != 0; });
}

// Whether the X server shows that window now (a destroyed one is not shown).
bool x_window_viewable(GtkWindow* window, Window xid) {
    if (xid == 0) return false;
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    XWindowAttributes attributes{};
    gdk_x11_display_error_trap_push(display);
    const bool read = XGetWindowAttributes(x_display(window), xid, &attributes) != 0;
    gdk_x11_display_error_trap_pop_ignored(display);
    return read && attributes.map_state == IsViewable;
}

// A portal request's object path is known before the call, so its answer cannot arrive unheard.
std::string request_path(GDBusConnection* bus, const std::string& token) {
    std::string sender = g_dbus_connection_get_unique_name(bus);
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    std::ranges::replace(sender, '.', '_');
    return std::string(portal_path) + "/request/" + sender + "/" + token;
}

// The root window's pixels in an area (device pixels), straight from the X server: through shared memory where the
// server offers it (a screen is tens of megabytes, slow through the socket), else through the socket. Read only in
// the layout read here, 32 bits a pixel with blue in the lowest byte, as the X servers of today's desktops give
// them. Made and let go of on the main thread (it talks to the X server); its pixels may be read on any thread.
class RootPixels {
public:
    static std::unique_ptr<RootPixels> grab(GtkWindow* window, const GdkRectangle& area) {
        auto pixels = std::unique_ptr<RootPixels>(new RootPixels(window));
        gdk_x11_display_error_trap_push(pixels->gdk_display_);
        const bool got = pixels->grab_shared(area) || pixels->grab_through_socket(area);
        if (gdk_x11_display_error_trap_pop(pixels->gdk_display_) != 0 || !got || !pixels->readable(area)) return nullptr;
        return pixels;
    }

    ~RootPixels() {
        gdk_x11_display_error_trap_push(gdk_display_);
        if (attached_) XShmDetach(display_, &segment_);
        if (image_) {
            if (segment_.shmaddr) image_->data = nullptr;  // the segment's, not Xlib's to free
            XDestroyImage(image_);
        }
        if (segment_.shmaddr) shmdt(segment_.shmaddr);
        gdk_x11_display_error_trap_pop_ignored(gdk_display_);
    }
    RootPixels(const RootPixels&) = delete;
    RootPixels& operator=(const RootPixels&) = delete;

    PixelView view() const {
        return {reinterpret_cast<const guchar*>(image_->data), image_->width, image_->height, image_->bytes_per_line,
                4, 2, 1, 0};
    }

private:
    explicit RootPixels(GtkWindow* window)
        : gdk_display_(gtk_widget_get_display(GTK_WIDGET(window))), display_(x_display(window)) {
        segment_.shmid = -1;
        segment_.shmaddr = nullptr;
    }

    bool grab_shared(const GdkRectangle& area) {
        if (!XShmQueryExtension(display_)) return false;
        const int screen = DefaultScreen(display_);
        image_ = XShmCreateImage(display_, DefaultVisual(display_, screen), static_cast<unsigned>(DefaultDepth(display_, screen)),
                                 ZPixmap, nullptr, &segment_, static_cast<unsigned>(area.width), static_cast<unsigned>(area.height));
        if (!image_) return false;
        // Private to this process, and gone as soon as both sides let go of it.
        segment_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * image_->height, IPC_CREAT | 0600);
        if (segment_.shmid < 0) return drop_shared();
        void* at = shmat(segment_.shmid, nullptr, 0);
        if (at == reinterpret_cast<void*>(-1)) {
            shmctl(segment_.shmid, IPC_RMID, nullptr);
            return drop_shared();
        }
        segment_.shmaddr = image_->data = static_cast<char*>(at);
        segment_.readOnly = False;
        attached_ = XShmAttach(display_, &segment_) != 0;
        XSync(display_, False);  // the server has attached (or refused) before the segment is marked for removal
        shmctl(segment_.shmid, IPC_RMID, nullptr);
        if (!attached_ || !XShmGetImage(display_, DefaultRootWindow(display_), image_, area.x, area.y, AllPlanes))
            return drop_shared();
        return true;
    }

    // A server without the extension, or one that refused it (another machine's, say): nothing of it is kept.
    bool drop_shared() {
        if (attached_) XShmDetach(display_, &segment_);
        attached_ = false;
        if (image_) {
            image_->data = nullptr;
            XDestroyImage(image_);
            image_ = nullptr;
        }
        if (segment_.shmaddr) shmdt(segment_.shmaddr);
        segment_.shmaddr = nullptr;
        return false;
    }

    bool grab_through_socket(const GdkRectangle& area) {
        image_ = XGetImage(display_, DefaultRootWindow(display_), area.x, area.y, static_cast<unsigned>(area.width),
                           static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
        return image_ != nullptr;
    }

    bool readable(const GdkRectangle& area) const {
        return image_->bits_per_pixel == 32 && image_->byte_order == LSBFirst && image_->red_mask == 0xff0000 &&
               image_->green_mask == 0xff00 && image_->blue_mask == 0xff && image_->width == area.width &&
               image_->height == area.height;
    }

    GdkDisplay* gdk_display_;
    Display* display_;
    XImage* image_ = nullptr;
    XShmSegmentInfo segment_{};
    bool attached_ = false;
};

// Encodes on a thread of its own (it takes longer than a frame) and finishes on the main loop. What `finished`
// holds is let go of on the main loop; what `encode` holds, on the thread, before `finished` runs.
void encode_elsewhere(std::function<Result<ScreenPicture>()> encode, std::function<void(Result<ScreenPicture>)> finished) {
    std::thread([encode = std::move(encode), finished = std::move(finished)]() mutable {
        Result<ScreenPicture> picture = encode();
        encode = nullptr;
        post_to_main([finished = std::move(finished), picture = std::move(picture)]() mutable { finished(std::move(picture)); });
    }).detach();
}

}  // namespace

CaptureMethod capture_method() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((type && std::string_view(type) == "wayland") || (wayland && *wayland)) return CaptureMethod::portal;
    return CaptureMethod::x11;
}

std::string_view method_name(CaptureMethod method) { return method == CaptureMethod::portal ? "portal" : "x11"; }

Result<void> check_screen_size(int width, int height) {
    if (width < smallest_screen_side || height < smallest_screen_side)
        return failure("This screen is " + size_text(width, height) +
                       " pixels, too small for a picture that shows anything. Nothing was attached.");
    if (static_cast<long long>(width) * height > static_cast<long long>(largest_screen_width) * largest_screen_height ||
        std::max(width, height) > std::max(largest_screen_width, largest_screen_height))
        return failure("This screen is " + size_text(width, height) + " pixels, larger than 8K (" +
                       size_text(largest_screen_width, largest_screen_height) +
                       "), the largest Mireo takes a picture of. Nothing was attached.");
    return {};
}

namespace {

Result<ScreenPicture> encode_pixels(const PixelView& shot, std::size_t max_bytes) {
    const int width = shot.width, height = shot.height;
    if (auto fits = check_screen_size(width, height); !fits) return fits.error();
    int w = width, h = height;
    if (const int longest = std::max(width, height); longest > picture_longest_side) {
        const double factor = static_cast<double>(picture_longest_side) / longest;
        w = std::max(1, static_cast<int>(std::lround(width * factor)));
        h = std::max(1, static_cast<int>(std::lround(height * factor)));
    }
    PixbufPtr scaled = opaque_rgb(shot, w, h);
    if (!scaled) return failure("There is not enough memory for the picture of the screen. Nothing was attached.");
    ScreenPicture picture;
    picture.width = gdk_pixbuf_get_width(scaled.get());
    picture.height = gdk_pixbuf_get_height(scaled.get());
    // Flat areas and text are often smaller as PNG, and sharper; photos and gradients are smaller as JPEG.
    std::string jpeg = encoded(scaled.get(), "jpeg", "quality", std::to_string(jpeg_qualities[0]).c_str());
    std::string png = encoded(scaled.get(), "png", "compression", "6");
    if (jpeg.empty() && png.empty())
        return failure("The picture of the screen could not be encoded. Nothing was attached.");
    const bool png_smaller = !png.empty() && (jpeg.empty() || png.size() < jpeg.size());
    picture.mime_type = png_smaller ? "image/png" : "image/jpeg";
    picture.bytes = png_smaller ? std::move(png) : std::move(jpeg);
    for (size_t i = 1; picture.bytes.size() > max_bytes && i < std::size(jpeg_qualities); ++i) {
        std::string smaller = encoded(scaled.get(), "jpeg", "quality", std::to_string(jpeg_qualities[i]).c_str());
        if (!smaller.empty() && smaller.size() < picture.bytes.size()) {
            picture.mime_type = "image/jpeg";
            picture.bytes = std::move(smaller);
        }
    }
    if (picture.bytes.size() > max_bytes)
        return failure("The picture of the screen is still " + megabytes(picture.bytes.size()) +
                       " at low quality, more than the " + megabytes(max_bytes) +
                       " the gateway takes for one image. Nothing was attached.");
    return picture;
}

}  // namespace

Result<ScreenPicture> encode_picture(GdkPixbuf* shot, std::size_t max_bytes) { return encode_pixels(view_of(shot), max_bytes); }

struct ScreenCapture::Run {
    std::function<void(Result<ScreenPicture>)> done;
    CaptureMethod method = CaptureMethod::x11;
    GdkRectangle area{};  // the monitor, in the root window's logical coordinates
    int scale = 1;
    int root_width = 0, root_height = 0;  // device pixels
    Window frame = 0;
    bool finished = false, stepped_back = false;
    glib::Source deadline, timer;
    // The portal's request, while one is open.
    GDBusConnection* bus = nullptr;
    guint subscription = 0;
    std::string handle;
    GCancellable* cancel = g_cancellable_new();

    ~Run() {
        if (bus) g_object_unref(bus);
        g_object_unref(cancel);
    }
};

ScreenCapture::ScreenCapture(GtkWindow* window, Hooks hooks) : window_(window), hooks_(std::move(hooks)) {
    const auto note = +[](GtkWidget*, GdkEventKey*, gpointer self) -> gboolean {
        static_cast<ScreenCapture*>(self)->last_key_ = g_get_monotonic_time();
        return FALSE;
    };
    key_handlers_[0] = g_signal_connect(window_, "key-press-event", G_CALLBACK(note), this);
    key_handlers_[1] = g_signal_connect(window_, "key-release-event", G_CALLBACK(note), this);
}

ScreenCapture::~ScreenCapture() {
    for (const gulong handler : key_handlers_) g_signal_handler_disconnect(window_, handler);
    if (!running_) return;
    // The app is going away: what is in flight is dropped; its answer rejects by itself.
    auto run = std::move(running_);
    run->finished = true;
    run->deadline.reset();
    run->timer.reset();
    if (run->subscription) g_dbus_connection_signal_unsubscribe(run->bus, run->subscription);
    g_cancellable_cancel(run->cancel);
}

void ScreenCapture::capture(std::function<void(Result<ScreenPicture>)> done) {
    if (running_) {
        post_to_main([done = std::move(done)] { done(failure(std::string(busy_text))); });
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

    const std::weak_ptr<Run> weak = run;
    run->deadline = run_after(capture_time_limit, [this, weak] {
        if (auto r = weak.lock()) {
            finish(r, failure(std::string(too_slow_text)));
        }
    });
    wait_for_quiet_keys(run);
}

void ScreenCapture::wait_for_quiet_keys(const std::shared_ptr<Run>& run) {
    if (run->finished) return;
    const auto since_key = std::chrono::microseconds(g_get_monotonic_time() - last_key_);
    if (keys_held(window_) || since_key < keys_quiet) {
        const std::weak_ptr<Run> weak = run;
        run->timer = run_after(keys_poll, [this, weak] {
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
        const std::weak_ptr<Run> weak = run;
        run->timer = run_after(gone_poll, [this, weak] {
            if (auto r = weak.lock()) wait_until_gone(r);
        });
        return;
    }
    if (run->method == CaptureMethod::portal) return ask_portal(run);
    const std::weak_ptr<Run> weak = run;
    run->timer = run_after(settle_time, [this, weak] {
        if (auto r = weak.lock()) grab_from_x_server(r);
    });
}

void ScreenCapture::grab_from_x_server(const std::shared_ptr<Run>& run) {
    if (run->finished) return;
    if (auto fits = check_screen_size(run->area.width * run->scale, run->area.height * run->scale); !fits)
        return finish(run, fits.error());
    const GdkRectangle device{run->area.x * run->scale, run->area.y * run->scale, run->area.width * run->scale,
                              run->area.height * run->scale};
    std::shared_ptr<RootPixels> pixels = RootPixels::grab(window_, device);
    std::shared_ptr<GdkPixbuf> shot;
    if (!pixels) {
        // Another pixel layout: GDK reads them all.
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
        GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
        shot.reset(gdk_pixbuf_get_from_window(root, run->area.x, run->area.y, run->area.width, run->area.height),
                   PixbufUnref{});
    }
    run->stepped_back = true;
    hooks_.step_back();
    if (!pixels && !shot) return finish(run, failure(std::string(no_picture_text)));
    const std::weak_ptr<Run> weak = run;
    // The thread reads the pixels; they are let go of here on the main thread once it is done.
    const PixelView view = pixels ? pixels->view() : PixelView{};
    encode_elsewhere([view, shot] { return shot ? encode_picture(shot.get()) : encode_pixels(view, picture_max_bytes); },
                     [this, weak, pixels](Result<ScreenPicture> picture) mutable {
                         pixels.reset();
                         if (auto r = weak.lock()) finish(r, std::move(picture));
                     });
}

void ScreenCapture::ask_portal(const std::shared_ptr<Run>& run) {
    g_autoptr(GError) error = nullptr;
    run->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!run->bus)
        return finish(run, failure(std::string(portal_missing_text) + error->message + std::string(nothing_attached_text)));
    g_autofree char* random = g_uuid_string_random();
    std::string token = std::string("mireo_") + random;
    std::ranges::replace(token, '-', '_');
    run->handle = request_path(run->bus, token);

    listen_for_response(run);
    const std::weak_ptr<Run> weak = run;

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
    using Called = std::function<void(GVariant*, GError*)>;
    g_dbus_connection_call(
        run->bus, portal_name, portal_path, "org.freedesktop.portal.Screenshot", "Screenshot",
        // No parent window: Mireo's own is off the screen while the desktop takes the picture.
        g_variant_new("(sa{sv})", "", &options), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
        static_cast<int>(capture_time_limit.count()), run->cancel,
        [](GObject* bus, GAsyncResult* result, gpointer p) {
            std::unique_ptr<Called> called(static_cast<Called*>(p));
            g_autoptr(GError) error = nullptr;
            g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
            (*called)(reply, error);
        },
        new Called([this, weak](GVariant* reply, GError* error) {
            auto r = weak.lock();
            if (!r || r->finished) return;
            if (!reply) {
                r->handle.clear();  // no request was made: there is nothing to close
                return finish(r, failure(std::string(portal_missing_text) + error->message +
                                         std::string(nothing_attached_text)));
            }
            const char* handle = nullptr;
            g_variant_get(reply, "(&o)", &handle);
            // Portals older than handle tokens answer on a path of their own choosing.
            if (handle && r->handle != handle && r->subscription) {
                r->handle = handle;
                listen_for_response(r);
            }
        }));
}

void ScreenCapture::listen_for_response(const std::shared_ptr<Run>& run) {
    if (run->subscription) g_dbus_connection_signal_unsubscribe(run->bus, run->subscription);
    const std::weak_ptr<Run> weak = run;
    using Listener = std::function<void(guint32, GVariant*)>;
    // Only the portal's own answer counts: the bus delivers this signal from the name's owner alone.
    run->subscription = g_dbus_connection_signal_subscribe(
        run->bus, portal_name, "org.freedesktop.portal.Request", "Response", run->handle.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters, gpointer p) {
            if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
            guint32 response = 0;
            g_autoptr(GVariant) results = nullptr;
            g_variant_get(parameters, "(u@a{sv})", &response, &results);
            (*static_cast<Listener*>(p))(response, results);
        },
        new Listener([this, weak](guint32 response, GVariant* results) {
            if (auto r = weak.lock()) on_portal_response(r, response, results);
        }),
        [](gpointer p) { delete static_cast<Listener*>(p); });

}

void ScreenCapture::on_portal_response(const std::shared_ptr<Run>& run, guint32 response, GVariant* results) {
    if (run->finished) return;
    g_dbus_connection_signal_unsubscribe(run->bus, run->subscription);
    run->subscription = 0;
    run->handle.clear();  // answered: nothing to close any more
    const char* uri = nullptr;
    if (response == 1) return finish(run, failure(std::string(portal_refused_text)));
    if (response != 0 || !g_variant_lookup(results, "uri", "&s", &uri) || !uri)
        return finish(run, failure(std::string(portal_failed_text)));
    read_portal_file(run, uri);
}

void ScreenCapture::read_portal_file(const std::shared_ptr<Run>& run, const std::string& uri) {
    g_autoptr(GFile) file = g_file_new_for_uri(uri.c_str());
    g_autoptr(GFileInfo) info =
        g_file_has_uri_scheme(file, "file")
            ? g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_TYPE "," G_FILE_ATTRIBUTE_STANDARD_SIZE,
                                G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, nullptr, nullptr)
            : nullptr;
    if (!info || g_file_info_get_file_type(info) != G_FILE_TYPE_REGULAR || g_file_info_get_size(info) <= 0 ||
        g_file_info_get_size(info) > largest_portal_file)
        return finish(run, failure(std::string(portal_failed_text)));
    const std::weak_ptr<Run> weak = run;
    using Loaded = std::function<void(std::string, GError*)>;
    g_file_load_contents_async(
        file, run->cancel,
        [](GObject* source, GAsyncResult* result, gpointer p) {
            std::unique_ptr<Loaded> loaded(static_cast<Loaded*>(p));
            char* contents = nullptr;
            gsize length = 0;
            g_autoptr(GError) error = nullptr;
            const bool ok = g_file_load_contents_finish(G_FILE(source), result, &contents, &length, nullptr, &error);
            std::string bytes = ok ? std::string(contents, length) : std::string();
            g_free(contents);
            (*loaded)(std::move(bytes), ok ? nullptr : error);
        },
        new Loaded([this, weak](std::string bytes, GError* error) {
            auto r = weak.lock();
            if (!r || r->finished) return;
            if (error)
                return finish(r, failure(std::string(unreadable_text) + error->message + std::string(nothing_attached_text)));
            r->stepped_back = true;
            hooks_.step_back();
            // The portal pictures the whole desktop; in the X server's own coordinates it can be cut to the monitor.
            const GdkRectangle monitor{r->area.x * r->scale, r->area.y * r->scale, r->area.width * r->scale,
                                       r->area.height * r->scale};
            const int root_width = r->root_width, root_height = r->root_height;
            std::thread([bytes = std::move(bytes), monitor, root_width, root_height,
                         finished = std::function<void(Result<ScreenPicture>)>(
                             [this, weak](Result<ScreenPicture> picture) {
                                 if (auto rr = weak.lock()) finish(rr, std::move(picture));
                             })] {
                Result<ScreenPicture> picture = [&]() -> Result<ScreenPicture> {
                    auto shot = decode_shot(bytes);
                    if (!shot) return std::move(shot).error();
                    GdkPixbuf* whole = shot->get();
                    const bool same_space = gdk_pixbuf_get_width(whole) == root_width &&
                                            gdk_pixbuf_get_height(whole) == root_height && monitor.width > 0 &&
                                            monitor.x + monitor.width <= root_width &&
                                            monitor.y + monitor.height <= root_height;
                    if (!same_space) return encode_picture(whole);
                    PixbufPtr part(gdk_pixbuf_new_subpixbuf(whole, monitor.x, monitor.y, monitor.width, monitor.height));
                    return encode_picture(part.get());
                }();
                post_to_main([finished, picture = std::move(picture)] { finished(picture); });
            }).detach();
        }));
}

void ScreenCapture::finish(const std::shared_ptr<Run>& run, Result<ScreenPicture> picture) {
    if (run->finished) return;
    run->finished = true;
    run->deadline.reset();
    run->timer.reset();
    if (run->subscription) g_dbus_connection_signal_unsubscribe(run->bus, run->subscription);
    run->subscription = 0;
    g_cancellable_cancel(run->cancel);
    // A request the portal has not answered is closed, so that no dialog stays up for a picture nobody waits for.
    if (run->bus && !run->handle.empty())
        g_dbus_connection_call(run->bus, portal_name, run->handle.c_str(), "org.freedesktop.portal.Request", "Close",
                               nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    if (!run->stepped_back) hooks_.step_back();
    if (running_ == run) running_.reset();
    run->done(std::move(picture));
}

}  // namespace mireo::host::gtk
