// Pictures of very large screens, in the real host: each test runs on an X server of the size it needs
// (scripts/desktop-session.sh with MIREO_SCREEN; see CMakeLists.txt), so each is registered on its own.
#include <gtest/gtest.h>

#include "driver.hpp"
#include "fakes.hpp"
#include "gtk/picture_encoding.hpp"
#include "screen_test_support.hpp"

using namespace mireo::e2e;
using nlohmann::json;

namespace {

// This starts the picture and returns. The result appears in the page later, so the callers wait
// for it.
void take_picture(HostDriver& host) {
    host.skip_onboarding();
    host.click("#screen-btn");
}

}  // namespace

TEST(BigScreen, An8KScreenGivesAPictureAtMost1600PixelsLongWithinTheLimit) {
    use_fresh_home();
    RootPattern pattern;
    // The size is checked before the host starts, so a run on the wrong screen stops with a hint
    // and not with a puzzling picture size.
    ASSERT_EQ(pattern.width(), 7680) << "run on an 8K screen (MIREO_SCREEN=7680x4320x24)";
    ASSERT_EQ(pattern.height(), 4320);
    FakeWidget widget;
    HostDriver host(widget_override(widget));
    take_picture(host);
    // A natural width above zero means the page has decoded the image, not just shown its frame.
    ASSERT_TRUE(host.wait_for("mireoPage.ui.screenPicture.classList.contains('shown') && mireoPage.ui.screenPictureImg.naturalWidth > 0", 30s))
        << host.eval("return document.getElementById('messages').textContent;");
    const json picture = host.eval("return [mireoPage.screenPicture.width, mireoPage.screenPicture.height, mireoPage.screenPicture.bytes, mireoPage.screenPicture.data];");
    // The long side shrinks from 7680 to 1600, a factor of 4.8, and 4320 divided by 4.8 gives the
    // 900 below.
    EXPECT_EQ(picture[0], 1600);
    EXPECT_EQ(picture[1], 900);
    EXPECT_LE(picture[2].get<std::size_t>(), mireo::host::gtk::picture_max_bytes);
    gsize length = 0;
    g_autofree guchar* raw = g_base64_decode(picture[3].get<std::string>().c_str(), &length);
    // The size the page reports is that of the decoded image bytes, not of the longer base64 text.
    EXPECT_EQ(length, picture[2].get<std::size_t>());
    // The length is passed along because image data contains zero bytes.
    GdkPixbuf* decoded = decode_image(std::string(reinterpret_cast<char*>(raw), length));
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(decoded), 1600);
    EXPECT_EQ(pattern.differences(decoded), "") << "the picture is the screen, scaled";
    g_object_unref(decoded);
}

TEST(BigScreen, AScreenLargerThan8KIsRefusedWithOneLineAndNothingAttached) {
    use_fresh_home();
    RootPattern pattern;
    // 8K is 33,177,600 pixels and 8192 x 4608 is 37,748,736. The product is computed as long long.
    ASSERT_GT(static_cast<long long>(pattern.width()) * pattern.height(), 7680LL * 4320)
        << "run on a screen larger than 8K (MIREO_SCREEN=8192x4608x24)";
    FakeWidget widget;
    HostDriver host(widget_override(widget));
    take_picture(host);
    ASSERT_TRUE(host.wait_for("document.querySelectorAll('#messages .msg.system').length > 0", 30s));
    const std::string line = host.eval("return document.querySelector('#messages .msg.system').textContent;");
    EXPECT_NE(line.find("larger than 8K"), std::string::npos) << line;
    // The guard above accepts any larger screen, but this check needs exactly 8192 x 4608, so the
    // registered screen size and this text must change together.
    EXPECT_NE(line.find("8192 x 4608"), std::string::npos) << line;
    EXPECT_EQ(host.eval("return document.querySelectorAll('#messages .msg.system').length;"), 1);
    // The refusal must leave no picture waiting to be sent with a message.
    EXPECT_EQ(host.eval("return mireoPage.ui.screenPicture.classList.contains('shown');"), false);
}
