#include "x11_screen.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>

#include "../glib/handles.hpp"
// Last: Xlib's macros (None, Status, Bool) collide with names in the headers above.
#include <gdk/gdkx.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <X11/extensions/XShm.h>

namespace mireo::host::gtk {
namespace {

Display* x_display(GdkDisplay* display) { return GDK_DISPLAY_XDISPLAY(display); }
Display* x_display(GtkWindow* window) { return x_display(gtk_widget_get_display(GTK_WIDGET(window))); }

// Our mapping of a shared-memory segment: unmapped when let go of. The segment itself is marked for removal as
// soon as the X server has attached it too, so it is gone once both sides let go of it.
struct Unmap {
    void operator()(char* at) const { shmdt(at); }
};
using SegmentMapping = std::unique_ptr<char, Unmap>;

// The X server's attachment of our segment: detached when let go of (an X error then is of no concern).
class ServerAttachment {
public:
    ServerAttachment(GdkDisplay* display, XShmSegmentInfo& segment) : display_(display), segment_(segment) {}
    ~ServerAttachment() {
        gdk_x11_display_error_trap_push(display_);
        XShmDetach(x_display(display_), &segment_);
        gdk_x11_display_error_trap_pop_ignored(display_);
    }
    ServerAttachment(const ServerAttachment&) = delete;
    ServerAttachment& operator=(const ServerAttachment&) = delete;

private:
    GdkDisplay* display_;
    XShmSegmentInfo& segment_;
};

// An image of Xlib's. Pixels in a shared segment are the segment's, not Xlib's to free.
struct DestroyImage {
    bool pixels_shared = false;
    void operator()(XImage* image) const {
        if (pixels_shared) image->data = nullptr;
        XDestroyImage(image);
    }
};
using ImageHandle = std::unique_ptr<XImage, DestroyImage>;

}  // namespace

// Let go of from the last member to the first: the image, the server's attachment, then our mapping.
struct RootPixels::Image {
    explicit Image(GdkDisplay* display) : display(display) {}
    GdkDisplay* display;
    XShmSegmentInfo segment{.shmseg = 0, .shmid = -1, .shmaddr = nullptr, .readOnly = False};
    SegmentMapping mapping;
    std::optional<ServerAttachment> attachment;
    ImageHandle image;

    // Null for a server without the extension, or one that refused it (another machine's, say).
    static std::unique_ptr<Image> read_shared(GdkDisplay* display, const GdkRectangle& area);
    static std::unique_ptr<Image> read_through_socket(GdkDisplay* display, const GdkRectangle& area);

    bool readable(const GdkRectangle& area) const {
        return image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xff0000 &&
               image->green_mask == 0xff00 && image->blue_mask == 0xff && image->width == area.width &&
               image->height == area.height;
    }
};

std::unique_ptr<RootPixels::Image> RootPixels::Image::read_shared(GdkDisplay* display, const GdkRectangle& area) {
    Display* x = x_display(display);
    if (!XShmQueryExtension(x)) return nullptr;
    auto pixels = std::make_unique<Image>(display);
    const int screen = DefaultScreen(x);
    pixels->image = ImageHandle(XShmCreateImage(x, DefaultVisual(x, screen), static_cast<unsigned>(DefaultDepth(x, screen)),
                                                ZPixmap, nullptr, &pixels->segment, static_cast<unsigned>(area.width),
                                                static_cast<unsigned>(area.height)),
                                DestroyImage{.pixels_shared = true});
    if (!pixels->image) return nullptr;
    // Private to this process.
    const int id = shmget(IPC_PRIVATE, static_cast<std::size_t>(pixels->image->bytes_per_line) * pixels->image->height,
                          IPC_CREAT | 0600);
    if (id < 0) return nullptr;
    void* at = shmat(id, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) {
        shmctl(id, IPC_RMID, nullptr);
        return nullptr;
    }
    pixels->mapping.reset(static_cast<char*>(at));
    pixels->segment.shmid = id;
    pixels->segment.shmaddr = pixels->image->data = pixels->mapping.get();
    const bool attached = XShmAttach(x, &pixels->segment) != 0;
    if (attached) pixels->attachment.emplace(display, pixels->segment);
    XSync(x, False);  // the server has attached (or refused) before the segment is marked for removal
    shmctl(id, IPC_RMID, nullptr);
    if (!attached || !XShmGetImage(x, DefaultRootWindow(x), pixels->image.get(), area.x, area.y, AllPlanes))
        return nullptr;
    return pixels;
}

std::unique_ptr<RootPixels::Image> RootPixels::Image::read_through_socket(GdkDisplay* display,
                                                                         const GdkRectangle& area) {
    Display* x = x_display(display);
    auto pixels = std::make_unique<Image>(display);
    pixels->image = ImageHandle(XGetImage(x, DefaultRootWindow(x), area.x, area.y, static_cast<unsigned>(area.width),
                                          static_cast<unsigned>(area.height), AllPlanes, ZPixmap),
                                DestroyImage{.pixels_shared = false});
    if (!pixels->image) return nullptr;
    return pixels;
}

XWindowId toplevel_frame(GtkWindow* window) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return 0;
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    Window current = gdk_x11_window_get_xid(gdk);
    gdk_x11_display_error_trap_push(display);
    for (;;) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(x_display(window), current, &root, &parent, &children, &count)) break;
        const glib::Handle<Window, XFree> held(children);
        if (parent == 0 || parent == root) break;
        current = parent;
    }
    gdk_x11_display_error_trap_pop_ignored(display);
    return current;
}

bool keys_held(GtkWindow* window) {
    char keys[32] = {};
    XQueryKeymap(x_display(window), keys);
    return std::ranges::any_of(keys, [](char c) { return c != 0; });
}

bool x_window_viewable(GtkWindow* window, XWindowId xid) {
    if (xid == 0) return false;
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    XWindowAttributes attributes{};
    gdk_x11_display_error_trap_push(display);
    const bool read = XGetWindowAttributes(x_display(window), xid, &attributes) != 0;
    gdk_x11_display_error_trap_pop_ignored(display);
    return read && attributes.map_state == IsViewable;
}

std::unique_ptr<RootPixels> RootPixels::grab(GtkWindow* window, const GdkRectangle& area) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    gdk_x11_display_error_trap_push(display);
    std::unique_ptr<Image> pixels = Image::read_shared(display, area);
    if (!pixels) pixels = Image::read_through_socket(display, area);
    const bool failed = gdk_x11_display_error_trap_pop(display) != 0;
    if (failed || !pixels || !pixels->readable(area)) return nullptr;
    return std::unique_ptr<RootPixels>(new RootPixels(std::move(pixels)));
}

RootPixels::RootPixels(std::unique_ptr<Image> image) : image_(std::move(image)) {}

RootPixels::~RootPixels() = default;

PixelView RootPixels::view() const {
    const XImage& image = *image_->image;
    return {reinterpret_cast<const guchar*>(image.data), image.width, image.height, image.bytes_per_line, 4, 2, 1, 0};
}

}  // namespace mireo::host::gtk
