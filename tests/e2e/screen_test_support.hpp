#pragma once
// What the screen picture tests share: a known pattern painted on the root window of an X server, and the check
// that a picture shows it.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <memory>
#include <string>

namespace mireo::e2e {

// Paints the root window with a grid of coloured blocks (8 x 6 of them over the whole screen, each its own
// colour) while it lives, and puts the plain background back after.
class RootPattern {
public:
    RootPattern();
    ~RootPattern();
    RootPattern(const RootPattern&) = delete;
    RootPattern& operator=(const RootPattern&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }

    // The pattern as a picture of the whole screen.
    GdkPixbuf* picture() const;
    // "" when `shot` (the whole screen, at any scale) shows the pattern at every block's centre, within the
    // tolerance an encoding may cost; else which blocks differ and how.
    std::string differences(GdkPixbuf* shot) const;

private:
    struct X;
    std::unique_ptr<X> x_;
    int width_ = 0, height_ = 0;
};

// An encoded image (JPEG or PNG) decoded; null when it is none.
GdkPixbuf* decode_image(const std::string& bytes);
// The bytes of a data: address in base64; "" when it is not one.
std::string data_address_bytes(const std::string& address);

}  // namespace mireo::e2e
