#include <gtest/gtest.h>

#include "navigation.hpp"

using namespace mireo::host;

TEST(Navigation, TheMainWindowStaysOnTheAppAndSendsWebAddressesToTheBrowser) {
    const struct {
        const char* address;
        MainFrameNavigation expected;
    } cases[] = {
        {"mireo://localhost/index.html", MainFrameNavigation::stay_in_app},
        {"mireo://localhost/", MainFrameNavigation::stay_in_app},
        {"mireo://localhost/index.html?reload=1#top", MainFrameNavigation::stay_in_app},
        {"https://evil.example/", MainFrameNavigation::open_in_browser},
        {"http://127.0.0.1:8080/page", MainFrameNavigation::open_in_browser},
        {"HTTPS://Example.com/", MainFrameNavigation::open_in_browser},
        {"mireo://localhost.evil/index.html", MainFrameNavigation::refused},  // look-alike origin
        {"mireo://localhost", MainFrameNavigation::refused},
        {"mireo://other/index.html", MainFrameNavigation::refused},
        {"about:blank", MainFrameNavigation::refused},
        {"data:text/html,<p>hi</p>", MainFrameNavigation::refused},
        {"blob:mireo://localhost/1234", MainFrameNavigation::refused},
        {"file:///etc/passwd", MainFrameNavigation::refused},
        {"javascript:alert(1)", MainFrameNavigation::refused},
        {"mailto:a@b.example", MainFrameNavigation::refused},
        {"ftp://files.example/", MainFrameNavigation::refused},
        {"httpx://example.com/", MainFrameNavigation::refused},
        {"", MainFrameNavigation::refused},
    };
    for (const auto& c : cases) EXPECT_EQ(main_frame_navigation(c.address), c.expected) << c.address;
}

// Only what the user's own click or key started opens the browser; a script's navigation to the same address
// does not, and an address no navigation went to is nobody's.
TEST(Navigation, AnAddressIsTheUsersOnlyWhenItsNavigationCameWithAGesture) {
    NavigationGestures gestures;
    EXPECT_FALSE(gestures.by_user("https://a.example/"));
    gestures.noted("https://a.example/", true, false);
    gestures.noted("https://b.example/", false, false);
    EXPECT_TRUE(gestures.by_user("https://a.example/"));
    EXPECT_FALSE(gestures.by_user("https://b.example/"));
    // A redirect inherits from the action it follows: the user's click, redirected, stays the user's.
    gestures.noted("https://a.example/", true, false);
    gestures.noted("https://a.example/final", false, true);
    EXPECT_TRUE(gestures.by_user("https://a.example/final"));
    gestures.noted("https://b.example/", false, false);
    gestures.noted("https://b.example/final", false, true);
    EXPECT_FALSE(gestures.by_user("https://b.example/final"));
    // The newest action to an address decides: a script going again where the user went is the script's.
    gestures.noted("https://a.example/", false, false);
    EXPECT_FALSE(gestures.by_user("https://a.example/"));
    // Old actions are forgotten, never taken for the user's.
    gestures.noted("https://c.example/", true, false);
    for (int i = 0; i < 64; ++i) gestures.noted("https://frame.example/" + std::to_string(i), false, false);
    EXPECT_FALSE(gestures.by_user("https://c.example/"));
}

TEST(Navigation, CaptureOnlyWhileTheWindowShowsTheAppPage) {
    EXPECT_TRUE(media_capture_allowed("mireo://localhost/index.html"));
    // Web addresses that a navigation would hand to the browser get no capture either, and an
    // empty address counts as not being the app.
    for (const char* top : {"https://evil.example/", "http://127.0.0.1:5/", "mireo://localhost.evil/",
                            "about:blank", "data:text/html,x", ""})
        EXPECT_FALSE(media_capture_allowed(top)) << top;
}
