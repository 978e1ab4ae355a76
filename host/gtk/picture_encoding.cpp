/*
 * Turns a picture of the screen, given as raw pixels, a pixbuf or the bytes of a picture file,
 * into a PNG or JPEG within a byte limit. The file path decodes, cuts to the monitor where it can,
 * and then joins the other two in one routine that checks the size, scales down by area average
 * and picks the encoding. Views and cut-out pixbufs borrow their pixels, so the source has to stay
 * alive until encoding returns. Failures come back as texts for the user, not as exceptions. A
 * separate helper runs such work on its own thread and posts the result to the main loop.
 */
#include "picture_encoding.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <utility>
#include <vector>

#include "../core/i18n.hpp"
#include "../glib/handles.hpp"
#include "../glib/main_loop.hpp"

namespace mireo::host::gtk {
namespace {

using Pixbuf = glib::Owned<GdkPixbuf>;

// Qualities tried in turn until the picture fits; text on the screen stays readable at the first.
constexpr int jpeg_qualities[] = {85, 60, 40};

std::string size_text(int width, int height) { return std::to_string(width) + " x " + std::to_string(height); }

// Counts 1,048,576 bytes to the megabyte, as picture_max_bytes does, so that limit reads as 6.0.
std::string megabytes(std::size_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

// Copies nothing: the view is valid only while the pixbuf lives. A pixbuf with alpha has 4
// channels; the offsets 0, 1, 2 then pass over the fourth byte.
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

// Example, 5 pixels to 2: step is 2.5, so new pixel 0 covers old pixels 0, 1 and half of 2. Their
// shares 0.4, 0.4 and 0.2 round to 26214, 26214 and 13107, which is 65535; the missing 1 goes to
// the first of the largest, giving 26215.
Taps area_taps(int from, int to) {
    Taps taps;
    const double step = static_cast<double>(from) / to;
    for (int i = 0; i < to; ++i) {
        const double start = i * step, end = std::min<double>(from, (i + 1) * step);
        const int first = std::min(from - 1, static_cast<int>(start));
        // The ceil less one leaves out a pixel that the span merely touches: an end of exactly 2.0
        // gives last = 1. The outer max keeps at least one pixel even if rounding puts the end at
        // or before first.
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
        // When rounding added too much, the unsigned subtraction wraps and the addition wraps
        // back: a sum of 65537 takes 1 away. The exact total matters, as the 32-bit sums in
        // opaque_rgb rely on it.
        taps.weights[largest] += 65536 - sum;  // what rounding lost or added goes to the largest share
    }
    return taps;
}

// The picture as opaque RGB, `width` x `height` (at most its own size): a screen is opaque, and JPEG has none.
Pixbuf opaque_rgb(const PixelView& from, int width, int height) {
    // Null when the memory cannot be had; encode_pixels words that for the user.
    Pixbuf out(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height));
    if (!out) return nullptr;
    guchar* to = gdk_pixbuf_get_pixels(out.get());
    const int to_stride = gdk_pixbuf_get_rowstride(out.get());
    const int channel[3] = {from.red, from.green, from.blue};
    // At equal size no averaging is needed, but the copy still drops a fourth byte and puts the
    // channels in RGB order.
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
    // No source row has this number, so the first one asked for is reduced.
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
            // Rounds 1/65536 shares to 1/256 of a level: full white sums to 255 * 65536 =
            // 16,711,680 and becomes 65,280.
            into[x * 3] = (r + 128) >> 8;
            into[x * 3 + 1] = (g + 128) >> 8;
            into[x * 3 + 2] = (b + 128) >> 8;
        }
    };
    for (int y = 0; y < height; ++y) {
        std::fill(sum.begin(), sum.end(), 0);
        for (int k = 0; k < down.count[y]; ++k) {
            const int source = down.first[y] + k;
            // In the reduction of 5 rows to 2, old row 2 ends new row 0 and begins new row 1, and
            // is reduced just once. One kept row is enough because the source rows are visited in
            // rising order.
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
        // The top 8 bits are the whole level and bit 23 is the half, so 100.5 becomes 101. Even
        // full white, 65,280 * 65,536 = 4,278,190,080, stays below 2^32.
        for (std::size_t i = 0; i < sum.size(); ++i)
            line[i] = static_cast<guchar>(std::min<std::uint32_t>(255, (sum[i] >> 24) + ((sum[i] >> 23) & 1)));
    }
    return out;
}

// An empty string means that the encoder failed; callers test for that, and the reason is not
// kept.
std::string encoded(GdkPixbuf* pixbuf, const char* type, const char* option, const char* value) {
    g_autofree gchar* buffer = nullptr;
    gsize size = 0;
    if (!gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, type, nullptr, option, value, nullptr)) return {};
    return std::string(buffer, size);
}

// Decodes the portal's picture file, refusing a screen over 8K as soon as its header tells its size.
Result<Pixbuf> decode_shot(const std::string& bytes) {
    g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new();
    struct Size {
        int width = 0, height = 0;
    } size;
    using SizePrepared = void (*)(GdkPixbufLoader*, int, int, gpointer);
    // Runs inside gdk_pixbuf_loader_write, so the size can be read as soon as the write that
    // completed the header returns.
    const SizePrepared on_size = [](GdkPixbufLoader*, int w, int h, gpointer p) { *static_cast<Size*>(p) = {w, h}; };
    g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size), &size);
    // Fed in pieces, so that an oversized picture is refused before the rest of its data is
    // decoded.
    constexpr std::size_t piece = 64 * 1024;
    g_autoptr(GError) error = nullptr;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        if (!gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()) + at,
                                     std::min(piece, bytes.size() - at), &error))
            break;
        // Still 0 until the header has been read.
        if (size.width > 0) {
            if (auto fits = check_screen_size(size.width, size.height); !fits) {
                // A loader has to be closed before it is let go of. Its complaint about the
                // unfinished file is of no interest here.
                gdk_pixbuf_loader_close(loader, nullptr);
                return fits.error();
            }
        }
    }
    // A failed write has already set the error, and a GError that is set must not be written over.
    const bool closed = gdk_pixbuf_loader_close(loader, error ? nullptr : &error);
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (error || !closed || !pixbuf)
        return unreadable_picture(error ? std::string(error->message) : tr("no image"));
    // The loader owns the pixbuf and goes at the end of this function, so the result needs a
    // reference of its own.
    return glib::add_ref(pixbuf);
}

}  // namespace

Result<void> check_screen_size(int width, int height) {
    if (width < smallest_screen_side || height < smallest_screen_side)
        return failure(fill(tr("This screen is {size} pixels, too small for a picture that shows anything. Nothing "
                               "was attached."),
                            {{"size", size_text(width, height)}}));
    // Both tests are needed: 7680 x 7680 has no side too long but too many pixels, while 10000 x
    // 1000 has few pixels but too long a side. A portrait 4320 x 7680 passes. The product is taken
    // in long long, as it could overflow an int.
    if (static_cast<long long>(width) * height > static_cast<long long>(largest_screen_width) * largest_screen_height ||
        std::max(width, height) > std::max(largest_screen_width, largest_screen_height))
        return failure(fill(tr("This screen is {size} pixels, larger than 8K ({largest}), the largest Mireo takes a "
                               "picture of. Nothing was attached."),
                            {{"size", size_text(width, height)},
                             {"largest", size_text(largest_screen_width, largest_screen_height)}}));
    return {};
}

Result<ScreenPicture> encode_pixels(const PixelView& shot, std::size_t max_bytes) {
    const int width = shot.width, height = shot.height;
    if (auto fits = check_screen_size(width, height); !fits) return fits.error();
    int w = width, h = height;
    // Only shrinks: 3840 x 2160 becomes 1600 x 900, and 1280 x 720 stays as it is.
    if (const int longest = std::max(width, height); longest > picture_longest_side) {
        const double factor = static_cast<double>(picture_longest_side) / longest;
        w = std::max(1, static_cast<int>(std::lround(width * factor)));
        h = std::max(1, static_cast<int>(std::lround(height * factor)));
    }
    Pixbuf scaled = opaque_rgb(shot, w, h);
    if (!scaled) return failure(tr("There is not enough memory for the picture of the screen. Nothing was attached."));
    ScreenPicture picture;
    picture.width = gdk_pixbuf_get_width(scaled.get());
    picture.height = gdk_pixbuf_get_height(scaled.get());
    // Flat areas and text are often smaller as PNG, and sharper; photos and gradients are smaller as JPEG.
    std::string jpeg = encoded(scaled.get(), "jpeg", "quality", std::to_string(jpeg_qualities[0]).c_str());
    std::string png = encoded(scaled.get(), "png", "compression", "6");
    if (jpeg.empty() && png.empty())
        return failure(tr("The picture of the screen could not be encoded. Nothing was attached."));
    // On equal sizes the JPEG is taken.
    const bool png_smaller = !png.empty() && (jpeg.empty() || png.size() < jpeg.size());
    picture.mime_type = png_smaller ? "image/png" : "image/jpeg";
    picture.bytes = png_smaller ? std::move(png) : std::move(jpeg);
    // Starts at 1, as the first quality was tried above. Each try encodes the scaled pixels
    // afresh, so losses do not add up, and replaces the result only when smaller; a PNG that is
    // too large can thus give way to a JPEG.
    for (size_t i = 1; picture.bytes.size() > max_bytes && i < std::size(jpeg_qualities); ++i) {
        std::string smaller = encoded(scaled.get(), "jpeg", "quality", std::to_string(jpeg_qualities[i]).c_str());
        if (!smaller.empty() && smaller.size() < picture.bytes.size()) {
            picture.mime_type = "image/jpeg";
            picture.bytes = std::move(smaller);
        }
    }
    if (picture.bytes.size() > max_bytes)
        return failure(fill(tr("The picture of the screen is still {size} MB at low quality, more than the {limit} MB "
                               "the gateway takes for one image. Nothing was attached."),
                            {{"size", megabytes(picture.bytes.size())}, {"limit", megabytes(max_bytes)}}));
    return picture;
}

Result<ScreenPicture> encode_picture(GdkPixbuf* shot, std::size_t max_bytes) { return encode_pixels(view_of(shot), max_bytes); }

Result<ScreenPicture> encode_portal_file(const std::string& bytes, const GdkRectangle& monitor, int root_width,
                                         int root_height) {
    auto shot = decode_shot(bytes);
    if (!shot) return std::move(shot).error();
    GdkPixbuf* whole = shot->get();
    // The portal pictures the whole desktop; in the X server's own coordinates it can be cut to the monitor.
    const bool same_space = gdk_pixbuf_get_width(whole) == root_width && gdk_pixbuf_get_height(whole) == root_height &&
                            monitor.width > 0 && monitor.x + monitor.width <= root_width &&
                            monitor.y + monitor.height <= root_height;
    // Where the sizes differ, the monitor's coordinates mean nothing in this picture, so the whole
    // desktop is encoded.
    if (!same_space) return encode_picture(whole);
    // Shares the pixels and the row stride of the whole picture, which `shot` keeps alive until
    // the return. With a 3840 x 1080 root and a monitor at 1920, 0 of 1920 x 1080, this is the
    // right half.
    const Pixbuf part(gdk_pixbuf_new_subpixbuf(whole, monitor.x, monitor.y, monitor.width, monitor.height));
    return encode_picture(part.get());
}

Error unreadable_picture(std::string_view why) {
    return failure(fill(tr("The desktop's picture of the screen could not be read: {why}. Nothing was attached."),
                        {{"why", why}}));
}

// The thread is detached and cannot be stopped or waited for, so `finished` must itself cope with
// its caller being gone by then.
void encode_elsewhere(std::function<Result<ScreenPicture>()> encode,
                      std::function<void(Result<ScreenPicture>)> finished) {
    std::thread([encode = std::move(encode), finished = std::move(finished)]() mutable {
        Result<ScreenPicture> picture = encode();
        // Has to come before the post: if both callbacks hold the same object, the thread has
        // dropped its share by the time `finished` runs, and the last release falls to the main
        // loop.
        encode = nullptr;
        glib::post_to_main(
            [finished = std::move(finished), picture = std::move(picture)]() mutable { finished(std::move(picture)); });
    }).detach();
}

}  // namespace mireo::host::gtk
