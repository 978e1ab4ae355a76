/*
 * Paints a grid of coloured blocks on the X root window, builds the same grid as a pixbuf, and
 * compares a screenshot with it at the block centres. All three take their colours from
 * block_colour, so changing it moves the painted and the expected pattern together. The X
 * connection and pixmap opened by the constructor stay in use until the destructor. The two free
 * functions turn a base64 data address into bytes and the bytes into a pixbuf, which can then go
 * to differences.
 */
#include "screen_test_support.hpp"

#include <glib.h>

#include <cstdlib>
#include <stdexcept>
// Last: Xlib's macros collide with names in the headers above.
#include <X11/Xlib.h>

namespace mireo::e2e {
namespace {

// As many as block_colour has room for: the last column's red is 30 + 7 * 30 = 240 and the last
// row's green 40 + 5 * 40 = 240; one more of either would pass 255.
constexpr int columns = 8, rows = 6;
// JPEG at the picture's quality moves a flat block's colour by a few steps at most.
constexpr int tolerance = 24;

struct Rgb {
    int r, g, b;
};

// Neighbours differ by 30 in red or 40 in green, both above the tolerance, and blue flips as on a
// chessboard. Block 1,0 is 60 40 220.
Rgb block_colour(int column, int row) {
    return {30 + column * 30, 40 + row * 40, (column + row) % 2 ? 220 : 50};
}

}  // namespace

struct RootPattern::X {
    Display* display = nullptr;
    Pixmap pixmap = 0;
};

RootPattern::RootPattern() : x_(std::make_unique<X>()) {
    x_->display = XOpenDisplay(nullptr);
    // A throw here skips the destructor, which therefore can count on an open display.
    if (!x_->display) throw std::runtime_error("cannot open the X display");
    Display* d = x_->display;
    const int screen = DefaultScreen(d);
    width_ = DisplayWidth(d, screen);
    height_ = DisplayHeight(d, screen);
    const Window root = RootWindow(d, screen);
    x_->pixmap = XCreatePixmap(d, root, width_, height_, DefaultDepth(d, screen));
    GC gc = XCreateGC(d, x_->pixmap, 0, nullptr);
    for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < columns; ++column) {
            const Rgb c = block_colour(column, row);
            XSetForeground(d, gc, (static_cast<unsigned long>(c.r) << 16) | (c.g << 8) | c.b);
            // A block ends where the next one starts, so rounding leaves no gap: at width 1366,
            // column 0 covers 0 to 169 and column 1 starts at 170.
            const int x0 = column * width_ / columns, y0 = row * height_ / rows;
            XFillRectangle(d, x_->pixmap, gc, x0, y0, (column + 1) * width_ / columns - x0,
                           (row + 1) * height_ / rows - y0);
        }
    }
    XFreeGC(d, gc);
    XSetWindowBackgroundPixmap(d, root, x_->pixmap);
    XClearWindow(d, root);
    // Waits until the server has handled the requests, so a picture taken through another
    // connection already shows the pattern.
    XSync(d, False);
}

RootPattern::~RootPattern() {
    Display* d = x_->display;
    const Window root = DefaultRootWindow(d);
    XSetWindowBackground(d, root, BlackPixel(d, DefaultScreen(d)));
    XClearWindow(d, root);
    XFreePixmap(d, x_->pixmap);
    XCloseDisplay(d);
}

GdkPixbuf* RootPattern::picture() const {
    GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width_, height_);
    guchar* pixels = gdk_pixbuf_get_pixels(p);
    const int stride = gdk_pixbuf_get_rowstride(p);
    for (int y = 0; y < height_; ++y) {
        for (int x = 0; x < width_; ++x) {
            // Maps a pixel back to its block: at width 1280, x = 160 gives 160 * 8 / 1280 = 1, the
            // second column.
            const Rgb c = block_colour(x * columns / width_, y * rows / height_);
            guchar* px = pixels + y * stride + x * 3;
            px[0] = static_cast<guchar>(c.r);
            px[1] = static_cast<guchar>(c.g);
            px[2] = static_cast<guchar>(c.b);
        }
    }
    return p;
}

std::string RootPattern::differences(GdkPixbuf* shot) const {
    std::string out;
    const int w = gdk_pixbuf_get_width(shot), h = gdk_pixbuf_get_height(shot);
    const int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
    const guchar* pixels = gdk_pixbuf_read_pixels(shot);
    for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < columns; ++column) {
            // The centre is scaled to the shot's own size, not the screen's: in a shot 640 wide,
            // column 0 is read at 40 and column 7 at 600. Centres stay clear of edges blurred by
            // scaling or encoding.
            const int x = (2 * column + 1) * w / (2 * columns), y = (2 * row + 1) * h / (2 * rows);
            const guchar* px = pixels + y * stride + x * channels;
            const Rgb want = block_colour(column, row);
            if (std::abs(px[0] - want.r) > tolerance || std::abs(px[1] - want.g) > tolerance ||
                std::abs(px[2] - want.b) > tolerance) {
                out += "block " + std::to_string(column) + "," + std::to_string(row) + " at " + std::to_string(x) +
                       "," + std::to_string(y) + ": " + std::to_string(px[0]) + " " + std::to_string(px[1]) + " " +
                       std::to_string(px[2]) + " instead of " + std::to_string(want.r) + " " +
                       std::to_string(want.g) + " " + std::to_string(want.b) + "\n";
            }
        }
    }
    return out;
}

GdkPixbuf* decode_image(const std::string& bytes) {
    g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new();
    if (!gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr) ||
        !gdk_pixbuf_loader_close(loader, nullptr))
        return nullptr;
    // The loader owns this pixbuf and goes away on return, so the extra reference keeps it alive;
    // the caller must release it.
    GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(loader);
    return p ? GDK_PIXBUF(g_object_ref(p)) : nullptr;
}

std::string data_address_bytes(const std::string& address) {
    const auto comma = address.find(',');
    if (!address.starts_with("data:") || comma == std::string::npos ||
        address.compare(comma - 7, 7, ";base64") != 0)
        return {};
    gsize length = 0;
    g_autofree guchar* raw = g_base64_decode(address.c_str() + comma + 1, &length);
    return std::string(reinterpret_cast<const char*>(raw), length);
}

}  // namespace mireo::e2e
