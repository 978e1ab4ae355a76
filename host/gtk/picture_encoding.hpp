#pragma once
// A picture of the screen made ready for the gateway: scaled so that its long side is at most 1,600 pixels, by an
// area average of our own (small text blurs rather than breaks up), and encoded as JPEG, or as PNG where that is
// smaller, within what the gateway takes for one image. Any thread, except where a function says otherwise; a reason
// for the user is worded in the language in force as it is found (gettext reads it on any thread).

#include <gdk/gdk.h>

#include <cstddef>
#include <functional>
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

// A picture's pixels as they lie in memory: `pixel_bytes` bytes a pixel, with red, green and blue at these offsets.
struct PixelView {
    const guchar* data = nullptr;
    int width = 0, height = 0, stride = 0, pixel_bytes = 3;
    int red = 0, green = 1, blue = 2;
};

// Whether a screen of width x height device pixels is pictured; the reason, for the user, when it is not.
Result<void> check_screen_size(int width, int height);

// Scales a shot of the screen and encodes it within max_bytes.
Result<ScreenPicture> encode_pixels(const PixelView& shot, std::size_t max_bytes = picture_max_bytes);
Result<ScreenPicture> encode_picture(GdkPixbuf* shot, std::size_t max_bytes = picture_max_bytes);

// The picture file the desktop's screenshot portal wrote, of the whole desktop: decoded (a screen over 8K is
// refused as soon as the file's header tells its size), cut to `monitor` when the picture is the X server's root
// window of root_width x root_height device pixels, and encoded.
Result<ScreenPicture> encode_portal_file(const std::string& bytes, const GdkRectangle& monitor, int root_width,
                                         int root_height);

// The error when the desktop's picture cannot be read, for the reason given.
Error unreadable_picture(std::string_view why);

// Runs `encode` on a thread of its own (it takes longer than a frame) and hands its result to `finished` on a later
// turn of the main loop. What `finished` holds is let go of on the main loop; what `encode` holds, on the thread,
// before `finished` runs. Main thread.
void encode_elsewhere(std::function<Result<ScreenPicture>()> encode,
                      std::function<void(Result<ScreenPicture>)> finished);

}  // namespace mireo::host::gtk
