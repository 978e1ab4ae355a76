// Pictures of the screen and talking from anywhere, in the real host on a real X server: the shortcut's picture
// reaching the gateway once, without Mireo's window; the desktop's screenshot portal (a stand-in on the session
// bus); the talk shortcut; the shortcut rows in Settings; and how pictures are scaled and encoded.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <filesystem>
#include <functional>

#include "driver.hpp"
#include "fakes.hpp"
#include "gtk/global_shortcut.hpp"
#include "gtk/picture_encoding.hpp"
#include "screen_test_support.hpp"
#include "stand_in_service.hpp"

using namespace mireo::e2e;
using namespace mireo::host::gtk;
using nlohmann::json;

namespace {

// Lets a unique_ptr give back its one GObject reference instead of deleting the object. A pixbuf
// that something else still references, such as the parent of a sub-pixbuf, lives on.
struct PixbufUnref {
    void operator()(GdkPixbuf* p) const {
        if (p) g_object_unref(p);
    }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, PixbufUnref>;

// Runs xwininfo and cuts out the rest of the line after "Map State: ", whose 11 characters are the
// offset. If the label is missing, the whole output is returned, so it matches no expected state
// and a failure message shows what xwininfo said.
std::string map_state(unsigned long xid) {
    const std::string info = run_capture({"xwininfo", "-id", std::to_string(xid)});
    const auto at = info.find("Map State: ");
    return at == std::string::npos ? info : info.substr(at + 11, info.find('\n', at) - at - 11);
}

// A flat picture with a few shapes, as screens of text and windows mostly are.
Pixbuf flat_picture(int width, int height) {
    Pixbuf p(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height));
    gdk_pixbuf_fill(p.get(), 0xf0f0f0ff);
    // The bar needs at least one row: at 1 x 1 the height divided by 8 would be 0, and the picture
    // stays plain.
    if (width > 8 && height > 8) {
        // A sub-pixbuf shares its parent's pixels, so filling it paints the top eighth of the
        // picture itself, 135 rows of 1080.
        Pixbuf bar(gdk_pixbuf_new_subpixbuf(p.get(), 0, 0, width, height / 8));
        gdk_pixbuf_fill(bar.get(), 0x2040a0ff);
    }
    return p;
}

// Noise: the worst case for every encoder, as photos and video frames come closest to.
Pixbuf noise_picture(int width, int height) {
    Pixbuf p(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height));
    guchar* px = gdk_pixbuf_get_pixels(p.get());
    const int stride = gdk_pixbuf_get_rowstride(p.get());
    // The fixed seed makes the noise the same on each run, so encoded sizes do not vary from one
    // run to the next by chance.
    guint32 state = 12345;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width * 3; ++x) {
            // The unsigned 32-bit product wraps around on purpose. The next line takes the top
            // byte because the low bits of such a generator repeat in short cycles, which an
            // encoder could compress.
            state = state * 1664525u + 1013904223u;
            // Rows are found through the stride, since a pixbuf may pad each row beyond its width
            // * 3 bytes of colour.
            px[y * stride + x] = static_cast<guchar>(state >> 24);
        }
    return p;
}

// Judges the bytes by their leading signature, so tests can hold the type a picture claims against
// what it really is.
std::string image_type(const std::string& bytes) {
    if (bytes.starts_with("\x89PNG")) return "image/png";
    if (bytes.starts_with("\xff\xd8")) return "image/jpeg";
    return "unknown";
}

// The text and image parts of a request's newest user message.
struct NewestMessage {
    std::string role, text;
    std::vector<std::string> images;  // the data: addresses
};

// Accepts both forms a chat message's content can take: a plain string, which has no images, or a
// list of typed parts, whose texts are joined without a separator. The body must have a non-empty
// "messages" list whose last entry has a "content".
NewestMessage newest_message(const json& body) {
    NewestMessage m;
    const json& last = body["messages"].back();
    m.role = last.value("role", "");
    if (last["content"].is_string()) {
        m.text = last["content"];
        return m;
    }
    for (const json& part : last["content"]) {
        if (part["type"] == "text") m.text += part["text"].get<std::string>();
        if (part["type"] == "image_url") m.images.push_back(part["image_url"]["url"]);
    }
    return m;
}

// An image element also counts as complete when loading failed, so the natural width is what
// proves that the page really decoded the picture.
const char* const picture_shown =
    "mireoPage.ui.screenPicture.classList.contains('shown') && mireoPage.ui.screenPictureImg.complete && mireoPage.ui.screenPictureImg.naturalWidth > 0";

}  // namespace

// Runs each case through encode_picture() with its default limit. A wanted width of 0 selects the
// refusal checks; otherwise the result is checked twice, by the size it reports and by decoding
// its bytes again.
TEST(ScreenPictures, AreScaledToAtMost1600PixelsAndEncodedWithinTheLimitOrRefusedWithAReason) {
    struct Case {
        const char* what;
        int width, height;
        bool noisy;
        int want_width, want_height;  // 0: refused
        const char* reason_has;
    };
    // The longer side becomes 1600 and the other follows in proportion: 1920 x 1080 gives 1080 *
    // 1600 / 1920 = 900, and 5000 x 300 gives 300 * 1600 / 5000 = 96. The last two rows exceed 8K
    // by a single pixel on the long side, once lying and once standing, so the check may not
    // depend on orientation.
    const Case cases[] = {
        {"a common screen, already small enough", 1024, 768, false, 1024, 768, ""},
        {"full HD", 1920, 1080, false, 1600, 900, ""},
        {"8K", 7680, 4320, false, 1600, 900, ""},
        {"8K of noise", 7680, 4320, true, 1600, 900, ""},
        {"portrait", 1080, 1920, false, 900, 1600, ""},
        {"a very wide strip", 5000, 300, false, 1600, 96, ""},
        {"1 x 1", 1, 1, false, 0, 0, "too small"},
        {"a sliver", 1920, 10, false, 0, 0, "too small"},
        {"larger than 8K", 7681, 4320, false, 0, 0, "larger than 8K"},
        {"taller than 8K is long", 4320, 7681, false, 0, 0, "larger than 8K"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The size and kind of the source come from the case alone, so a row can be added without
        // touching the loop.
        Pixbuf shot = c.noisy ? noise_picture(c.width, c.height) : flat_picture(c.width, c.height);
        const auto picture = encode_picture(shot.get());
        if (c.want_width == 0) {
            ASSERT_FALSE(picture.has_value());
            // Both halves of the message matter: the reason, and the assurance that no picture
            // went along.
            EXPECT_NE(picture.error().text.find(c.reason_has), std::string::npos) << picture.error().text;
            EXPECT_NE(picture.error().text.find("Nothing was attached."), std::string::npos) << picture.error().text;
            continue;
        }
        ASSERT_TRUE(picture.has_value()) << picture.error().text;
        EXPECT_EQ(picture->width, c.want_width);
        EXPECT_EQ(picture->height, c.want_height);
        EXPECT_LE(picture->bytes.size(), picture_max_bytes);
        // The type is sent next to the bytes, so a wrong one would make the receiver decode them
        // as the wrong format.
        EXPECT_EQ(image_type(picture->bytes), picture->mime_type);
        Pixbuf decoded(decode_image(picture->bytes));
        ASSERT_TRUE(decoded) << "the picture does not decode";
        EXPECT_EQ(gdk_pixbuf_get_width(decoded.get()), c.want_width);
        EXPECT_EQ(gdk_pixbuf_get_height(decoded.get()), c.want_height);
        // Flat screens are smaller as PNG; noise is smaller as JPEG.
        EXPECT_EQ(picture->mime_type, c.noisy ? "image/jpeg" : "image/png");
    }
}

// Each pixel of a smaller picture is the average of the area it covers: colours stay as they were (red stays red,
// channel for channel), and fine detail averages out instead of breaking into whole source pixels.
TEST(ScreenPictures, ScalingAveragesTheAreaEachPixelCoversAndKeepsEveryColour) {
    // Full HD: the left half red, the right half blue below one-pixel black and white stripes (like small text).
    Pixbuf shot(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 1920, 1080));
    // Fill colours are written as red, green, blue, alpha, one byte each, so this is opaque red.
    gdk_pixbuf_fill(shot.get(), 0xff0000ff);
    // This shares the pixels of the full picture: the fill below turns columns 960 to 1919 blue
    // and leaves the red half alone.
    Pixbuf right(gdk_pixbuf_new_subpixbuf(shot.get(), 960, 0, 960, 1080));
    gdk_pixbuf_fill(right.get(), 0x0000ffff);
    guchar* px = gdk_pixbuf_get_pixels(shot.get());
    const int stride = gdk_pixbuf_get_rowstride(shot.get());
    for (int y = 0; y < 540; ++y)
        for (int x = 960; x < 1920; ++x) {
            // Even columns are black and odd ones white. Only three of the four bytes are set, so
            // the alpha of 255 from the fill stays.
            const guchar level = x % 2 ? 255 : 0;
            std::fill_n(px + y * stride + x * 4, 3, level);
        }
    const auto picture = encode_picture(shot.get());
    ASSERT_TRUE(picture.has_value()) << picture.error().text;
    ASSERT_EQ(picture->mime_type, "image/png") << "a lossless picture, to compare levels exactly";
    Pixbuf decoded(decode_image(picture->bytes));
    ASSERT_TRUE(decoded);
    ASSERT_EQ(gdk_pixbuf_get_width(decoded.get()), 1600);
    const guchar* out = gdk_pixbuf_get_pixels(decoded.get());
    // The channel count is read from the decoded picture, because a decoder may return three or
    // four channels whatever the source had.
    const int out_stride = gdk_pixbuf_get_rowstride(decoded.get()), channels = gdk_pixbuf_get_n_channels(decoded.get());
    const auto at = [&](int x, int y) { return out + y * out_stride + x * channels; };
    // The scale is 1920 / 1600 = 1.2, so (100, 100) comes from around (120, 120) in the red half,
    // and (1500, 800) from around (1800, 960), in the blue below the stripes. Swapped red and blue
    // channels would fail both.
    EXPECT_EQ(std::vector<int>(at(100, 100), at(100, 100) + 3), (std::vector<int>{255, 0, 0}));
    EXPECT_EQ(std::vector<int>(at(1500, 800), at(1500, 800) + 3), (std::vector<int>{0, 0, 255}));
    long total = 0;
    int darkest = 255, lightest = 0, count = 0;
    // In the smaller picture the stripes fill columns 800 to 1599 and rows 0 to 449. The loop
    // keeps 20 pixels away from those borders, so neither red nor blue mixes into the grey.
    for (int y = 20; y < 430; ++y)
        for (int x = 820; x < 1580; ++x) {
            const int level = at(x, y)[0];
            total += level;
            darkest = std::min(darkest, level);
            lightest = std::max(lightest, level);
            ++count;
            ASSERT_TRUE(at(x, y)[1] == level && at(x, y)[2] == level) << "grey stays grey at " << x << "," << y;
        }
    // Half the columns are 0 and half 255, which makes 127.5 on average. Each new pixel is 1.2
    // columns wide and so always takes in some of both: pure averaging ranges from about 42 to
    // 212. Picking the nearest source pixel could pass this average, but not the two checks after
    // it.
    EXPECT_NEAR(static_cast<double>(total) / count, 127.5, 2.0) << "the stripes average to mid grey";
    EXPECT_GT(darkest, 0) << "no new pixel is one old black pixel";
    EXPECT_LT(lightest, 255) << "no new pixel is one old white pixel";
}

TEST(ScreenPictures, APictureThatStaysOverTheGatewaysLimitAtLowQualityIsRefusedWithItsSize) {
    Pixbuf noise = noise_picture(1600, 900);
    // Under a roomy limit this gives the size the next step builds on; one byte less then rules
    // out the same result.
    const auto roomy = encode_picture(noise.get(), 4 * 1024 * 1024);
    ASSERT_TRUE(roomy.has_value()) << roomy.error().text;
    // Too big at the first quality, small enough at a lower one: the lower one is taken.
    const auto squeezed = encode_picture(noise.get(), roomy->bytes.size() - 1);
    ASSERT_TRUE(squeezed.has_value()) << squeezed.error().text;
    EXPECT_LT(squeezed->bytes.size(), roomy->bytes.size());
    EXPECT_EQ(squeezed->mime_type, "image/jpeg");

    // The limit is 204,800 bytes, which the message shows as 0.2 MB.
    const auto refused = encode_picture(noise.get(), 200 * 1024);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().text.find("more than the 0.2 MB the gateway takes for one image"), std::string::npos)
        << refused.error().text;
}

// Follows one picture from the key press through the page to the gateway's request, then sends a
// second message to prove that the picture is not sent again from the history.
TEST(ScreenPictures, TheShortcutSendsTheScreenWithoutMireosWindowOnceWithTheNextMessage) {
    use_fresh_home();
    RootPattern pattern;
    FakeWidget widget;
    FakeGateway gateway(/*allow_cors=*/false);
    gateway.set_reply({{"I see coloured blocks."}, 10});
    HostDriver host(widget_override(widget));
    host.use_gateway(gateway.base());
    // The text is typed before the shortcut, so the later checks can show that taking a picture
    // leaves a half-written message alone.
    host.type_into("#msg-input", "What is on my screen?");

    host.press_key("ctrl+alt+shift+s");
    ASSERT_TRUE(host.wait_for(picture_shown));
    // Mapping a window is asynchronous on X, so the state is polled instead of read once.
    EXPECT_TRUE(HostDriver::spin_until([&] { return map_state(host.xid()) == "IsViewable"; }))
        << "the window did not come back: " << map_state(host.xid());
    EXPECT_EQ(host.eval("return mireoPage.ui.msgInput.value;"), "What is on my screen?") << "the typed text stays";
    EXPECT_EQ(gateway.requests().size(), 0u) << "a picture alone sends nothing";

    // The window comes back with the message box focused: the next key goes on with the message.
    EXPECT_TRUE(host.wait_for("document.activeElement === mireoPage.ui.msgInput && document.hasFocus()"));
    host.press_key("Return");
    // The number of agent messages with an action row serves as the sign that a reply has arrived:
    // 1 here, 2 after the second message.
    ASSERT_TRUE(host.wait_for("document.querySelectorAll('#messages .msg.agent .msg-actions').length === 1"))
        << host.eval("return document.getElementById('messages').textContent;");
    EXPECT_EQ(host.eval("return !!document.querySelector('#messages .msg.user img.msg-picture');"), true)
        << "the user's bubble shows the picture";
    EXPECT_EQ(host.eval("return mireoPage.ui.screenPicture.classList.contains('shown');"), false) << "it went with the message";

    auto requests = gateway.requests();
    ASSERT_EQ(requests.size(), 1u);
    const NewestMessage sent = newest_message(requests[0].body);
    EXPECT_EQ(sent.role, "user");
    EXPECT_EQ(sent.text, "What is on my screen?");
    ASSERT_EQ(sent.images.size(), 1u);
    const std::string bytes = data_address_bytes(sent.images[0]);
    // The type in the address must agree with the signature of the decoded bytes, not just be some
    // image type.
    EXPECT_TRUE(sent.images[0].starts_with("data:" + image_type(bytes) + ";base64,")) << sent.images[0].substr(0, 40);
    EXPECT_LE(bytes.size(), picture_max_bytes);
    Pixbuf picture(decode_image(bytes));
    ASSERT_TRUE(picture) << "the image part does not decode";
    // The sizes match the screen exactly only while its longer side is at most 1600 pixels; on a
    // larger test screen encode_picture() would scale the picture down.
    EXPECT_EQ(gdk_pixbuf_get_width(picture.get()), pattern.width());
    EXPECT_EQ(gdk_pixbuf_get_height(picture.get()), pattern.height());
    // Every block shows the root's own colour, those the window covered included: the window is not in it.
    EXPECT_EQ(pattern.differences(picture.get()), "");

    host.send("And now?");
    ASSERT_TRUE(host.wait_for("document.querySelectorAll('#messages .msg.agent .msg-actions').length === 2"));
    requests = gateway.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The search covers the whole request, earlier messages included, so a picture repeated as
    // part of the history would be found too.
    EXPECT_EQ(requests[1].body.dump().find("image_url"), std::string::npos) << "the picture went once";
    EXPECT_EQ(host.eval("return mireoPage.conversationHistory.every((e) => typeof e.content === 'string');"), true)
        << "the history keeps text only";
}

// The page's ask alone takes no picture: the host must have seen the press itself, and one press gives one picture.
TEST(ScreenPictures, ThePagesAskAloneIsRefusedAndEachRealPressGivesOnePicture) {
    use_fresh_home();
    RootPattern pattern;
    FakeWidget widget;
    HostDriver host(widget_override(widget));
    // The script turns a rejected promise into its message text, so a refusal comes back as an
    // ordinary string to search, and 'taken' would mean the host gave a picture.
    const char* ask = "try { await window.__HOST__.desktop.captureScreen(); return 'taken'; } "
                      "catch (e) { return String(e && e.message || e); }";
    const std::string refused = "only right after you press its screen button or the screen picture shortcut";

    // Before any press at all (skipping onboarding is a click).
    const std::string unpressed = host.eval(ask);
    EXPECT_NE(unpressed.find(refused), std::string::npos) << unpressed;
    host.skip_onboarding();

    // The actions capture the host driver by reference and run later, inside the loops, so the
    // host must outlive both arrays.
    struct Press {
        const char* what;
        std::function<void()> press;
    };
    // A press of the user's, but not on the screen button: the page's ask right after it is still refused.
    const Press elsewhere[] = {
        {"a click in the message box", [&] { host.click("#msg-input"); }},
        {"a space typed in the message box", [&] { host.type_into("#msg-input", " "); }},
        {"Return on another focused button", [&] {
             // Moving the focus by script is not a press. The keys that follow are real ones, so
             // this case shows that a real press elsewhere does not open the way for a picture.
             host.eval("mireoPage.ui.settingsBtn.focus();");
             host.press_key("Return");
             host.press_key("Escape");
         }},
    };
    for (const auto& p : elsewhere) {
        SCOPED_TRACE(p.what);
        p.press();
        const std::string answer = host.eval(ask);
        EXPECT_NE(answer.find(refused), std::string::npos) << answer;
    }
    const Press presses[] = {
        {"a click on the screen button", [&] { host.click("#screen-btn"); }},
        {"Return on the focused screen button", [&] {
             host.eval("mireoPage.ui.screenBtn.focus();");
             host.press_key("Return");
         }},
        {"the global shortcut", [&] { host.press_key("ctrl+alt+shift+s"); }},
    };
    for (const auto& p : presses) {
        SCOPED_TRACE(p.what);
        // Without this reset, the picture of the round before would satisfy the wait below at
        // once, even if the new press did nothing.
        host.eval("mireoPage.hideScreenPicture(); document.getElementById('messages').replaceChildren();");
        p.press();
        ASSERT_TRUE(host.wait_for(picture_shown));
        EXPECT_TRUE(HostDriver::spin_until([&] { return map_state(host.xid()) == "IsViewable"; }));
        // The press has already given its picture, so asking again right after it must be refused
        // like an ask without a press.
        const std::string again = host.eval(ask);
        EXPECT_NE(again.find(refused), std::string::npos) << "a second picture on one press: " << again;
    }
    EXPECT_EQ(host.eval("return document.querySelectorAll('#messages .msg.system').length;"), 0)
        << host.eval("return document.getElementById('messages').textContent;");
}

namespace {

// The desktop's screenshot portal as a stand-in on the session bus, on a connection of its own as a separate
// program would be: it answers each request with a picture file, refuses it, or never answers.
class StandInPortal {
public:
    // With "never", the method call itself still gets its reply; only the Response signal stays
    // out.
    enum class Answer { file, refuse, never };

    StandInPortal(Answer answer, std::string file_uri)
        : answer_(answer),
          uri_(std::move(file_uri)),
          service_("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                   "<node><interface name='org.freedesktop.portal.Screenshot'>"
                   "<method name='Screenshot'><arg type='s' direction='in'/><arg type='a{sv}' direction='in'/>"
                   "<arg type='o' direction='out'/></method></interface></node>",
                   [this](const char* sender, const char*, GVariant* parameters, GDBusMethodInvocation* invocation) {
                       on_screenshot(sender, parameters, invocation);
                   }) {}

    int calls() const { return calls_; }

private:
    // Plays the portal's two-step exchange: the call returns at once with the path of a request
    // object, and the outcome follows as a Response signal on that path.
    void on_screenshot(const char* sender, GVariant* parameters, GDBusMethodInvocation* invocation) {
        ++calls_;
        g_autoptr(GVariant) options = g_variant_get_child_value(parameters, 1);
        // Used when the caller names no handle_token. The looked-up token is borrowed from the
        // options, which therefore have to live until the path is built.
        const char* token = "t";
        g_variant_lookup(options, "handle_token", "&s", &token);
        // The path is made by the portal's rule, so the caller can work it out beforehand: sender
        // ":1.42" with token "abc" gives ".../request/1_42/abc". The leading colon is skipped and
        // dots become underscores, as neither is allowed in an object path.
        std::string name = sender + 1;
        std::ranges::replace(name, '.', '_');
        const std::string path = "/org/freedesktop/portal/desktop/request/" + name + "/" + token;
        // The reply goes out before the signal, so the caller has its request path before the
        // outcome arrives.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
        if (answer_ == Answer::never) return;
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
        // Only a granted request carries a "uri"; a refusal sends an empty dictionary.
        if (answer_ == Answer::file) g_variant_builder_add(&results, "{sv}", "uri", g_variant_new_string(uri_.c_str()));
        // The signal is addressed to the caller alone. Response code 0 means success and 1 that
        // the user cancelled.
        g_dbus_connection_emit_signal(service_.bus(), sender, path.c_str(), "org.freedesktop.portal.Request", "Response",
                                      g_variant_new("(ua{sv})", answer_ == Answer::file ? 0u : 1u, &results),
                                      nullptr);
    }

    Answer answer_;
    std::string uri_;
    int calls_ = 0;
    StandInService service_;  // last: it may call on_screenshot() as soon as it is made
};

}  // namespace

// Takes the host through the portal's possible outcomes one after another in a single session, so
// each case also shows that the one before left it able to try again.
TEST(ScreenPictures, InAWaylandSessionThePictureComesThroughTheDesktopsPortalAndItsFileIsRemoved) {
    const std::string home = use_fresh_home();
    // Set before the host is created, so the session type is already in place when it starts.
    setenv("XDG_SESSION_TYPE", "wayland", 1);
    // The desktop's picture: the pattern over the whole screen, written where the portal keeps its pictures.
    RootPattern pattern;
    Pixbuf whole(pattern.picture());
    const std::string file = home + "/portal-shot.png";
    g_autofree char* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);

    FakeWidget widget;
    HostDriver host(widget_override(widget));
    host.skip_onboarding();
    host.open_settings();
    EXPECT_TRUE(host.wait_for("mireoPage.ui.cfgScreenCaptureMethod.textContent.includes(\"screenshot portal\")"))
        << host.eval("return mireoPage.ui.cfgScreenCaptureMethod.textContent;");
    host.eval("mireoPage.closeSettings();");

    enum class Written { picture, garbage, nothing };
    struct Case {
        const char* what;
        StandInPortal::Answer answer;
        // The file is written in each case, even where the portal does not name it, so that the
        // check on its removal means something.
        Written written;    // what the portal's file holds
        const char* line;   // the system line; "" when the picture shows
    };
    const Case cases[] = {
        {"the desktop gives the picture", StandInPortal::Answer::file, Written::picture, ""},
        {"the desktop's file is no picture", StandInPortal::Answer::file, Written::garbage,
         "The desktop's picture of the screen could not be read"},
        {"the desktop's file is empty", StandInPortal::Answer::file, Written::nothing,
         "The desktop could not take a picture of the screen."},
        {"the user refuses", StandInPortal::Answer::refuse, Written::picture, "The desktop did not allow a picture of the screen."},
        {"the portal never answers", StandInPortal::Answer::never, Written::picture, "took longer than 5 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the picture and the lines of the case before, so the waits and the count of
        // system lines below see only this one.
        host.eval("mireoPage.hideScreenPicture(); document.getElementById('messages').replaceChildren();");
        if (c.written == Written::picture) {
            ASSERT_TRUE(gdk_pixbuf_save(whole.get(), file.c_str(), "png", nullptr, nullptr));
        } else {
            // A length of -1 means up to the terminating zero, so the empty string leaves a file
            // of zero bytes.
            ASSERT_TRUE(g_file_set_contents(file.c_str(), c.written == Written::garbage ? "not a picture" : "", -1, nullptr));
        }
        // Made anew for each case, so calls() starts at 0 and the answer is fixed before the
        // click.
        StandInPortal portal(c.answer, uri);
        host.click("#screen-btn");
        if (!*c.line) {
            ASSERT_TRUE(host.wait_for(picture_shown));
            const json shown = host.eval("return [mireoPage.screenPicture.width, mireoPage.screenPicture.height, mireoPage.screenPicture.data];");
            EXPECT_EQ(shown[0], pattern.width());
            EXPECT_EQ(shown[1], pattern.height());
            gsize length = 0;
            g_autofree guchar* raw = g_base64_decode(shown[2].get<std::string>().c_str(), &length);
            // The length is passed along because image bytes contain zeros, which would end a C
            // string early.
            Pixbuf picture(decode_image(std::string(reinterpret_cast<char*>(raw), length)));
            ASSERT_TRUE(picture);
            EXPECT_EQ(pattern.differences(picture.get()), "");
        } else {
            // Dumping the text as JSON turns it into a quoted JavaScript string. The 15 s leave
            // room for the case that only fails after its 5 s have passed.
            ASSERT_TRUE(host.wait_for("[...document.querySelectorAll('#messages .msg.system')].some((m) => "
                                      "m.textContent.includes(" + json(c.line).dump() + "))",
                                      15s))
                << host.eval("return document.getElementById('messages').textContent;");
            EXPECT_EQ(host.eval("return document.querySelectorAll('#messages .msg.system').length;"), 1)
                << "one line";
            EXPECT_EQ(host.eval("return mireoPage.ui.screenPicture.classList.contains('shown');"), false);
        }
        // One click makes one call: a refusal, an unreadable file or a timeout does not lead to a
        // second try.
        EXPECT_EQ(portal.calls(), 1);
        // A file the portal named is gone, read or not; one it never named is not Mireo's to remove.
        EXPECT_EQ(std::filesystem::exists(file), c.answer != StandInPortal::Answer::file);
        EXPECT_TRUE(HostDriver::spin_until([&] { return map_state(host.xid()) == "IsViewable"; }))
            << "the window did not come back";
    }
    // The environment belongs to the whole process, so the setting would otherwise carry over into
    // tests that run after this one.
    unsetenv("XDG_SESSION_TYPE");
}

TEST(Shortcuts, TheTalkShortcutShowsAHiddenWindowAndSwitchesVoiceModeOnThenOff) {
    use_fresh_home();
    FakeWidget widget;
    HostDriver host(widget_override(widget));
    host.skip_onboarding();
    ASSERT_TRUE(host.wait_for("mireoPage.avatarReady"));
    // The hidden state is awaited before the key is pressed; otherwise the window seen afterwards
    // could simply be one not hidden yet.
    gtk_widget_hide(GTK_WIDGET(host.app().window()));
    ASSERT_TRUE(HostDriver::spin_until([&] { return map_state(host.xid()) == "IsUnMapped"; }));

    // Keeps only the voice commands, in the order the widget received them, so other messages to
    // the widget do not disturb the counts.
    const auto voice_messages = [&] {
        std::vector<std::string> out;
        for (const auto& m : widget.received()) {
            const std::string type = m.data.value("type", "");
            if (type == "startVoice" || type == "stopVoice") out.push_back(type);
        }
        return out;
    };
    host.press_key("ctrl+alt+shift+t");
    EXPECT_TRUE(HostDriver::spin_until([&] { return map_state(host.xid()) == "IsViewable"; })) << "not shown";
    ASSERT_TRUE(HostDriver::spin_until([&] { return voice_messages().size() == 1; }));
    EXPECT_EQ(voice_messages(), (std::vector<std::string>{"startVoice"}));
    EXPECT_EQ(host.eval("return mireoPage.widgetVoiceActive;"), true);

    host.press_key("ctrl+alt+shift+t");
    ASSERT_TRUE(HostDriver::spin_until([&] { return voice_messages().size() == 2; }));
    // Comparing the full list shows that the second press sent one stop and no further start.
    EXPECT_EQ(voice_messages(), (std::vector<std::string>{"startVoice", "stopVoice"}));
    EXPECT_EQ(host.eval("return mireoPage.widgetVoiceActive;"), false);
    EXPECT_EQ(map_state(host.xid()), "IsViewable");
}

// The first host changes the shortcuts and is gone at the end of its block; a second one on the
// same home then shows which of the changes were kept.
TEST(Shortcuts, SettingsShowThePictureAndTalkShortcutsAndRefuseOneMireoAlreadyUses) {
    const std::string home = use_fresh_home();
    {
        HostDriver host;
        host.skip_onboarding();
        host.open_settings();
        ASSERT_TRUE(host.wait_for("mireoPage.ui.cfgCaptureShortcut.value === " + json(std::string(default_capture_shortcut)).dump()));
        EXPECT_EQ(host.eval("return mireoPage.ui.cfgTalkShortcut.value;"), std::string(default_talk_shortcut));
        EXPECT_EQ(host.eval("return mireoPage.ui.cfgScreenCaptureMethod.textContent.includes('X server');"), true);

        struct Case {
            const char* field;
            const char* typed;
            const char* shows;   // what the field shows afterwards
            const char* status;  // a part of its status line
            bool problem;
        };
        // The rows build on each other. The talk row clashes with the default picture shortcut,
        // which is still in force because the row before it was refused. A refused entry stays as
        // typed ("ctrl+alt+m"), while an accepted one is rewritten in its standard form
        // ("super+F7" becomes "Super+F7").
        const Case cases[] = {
            {"#cfg-capture-shortcut", "ctrl+alt+m", "ctrl+alt+m", "Ctrl+Alt+M is already Mireo's summon shortcut", true},
            {"#cfg-talk-shortcut", "Ctrl+Alt+Shift+S", "Ctrl+Alt+Shift+S", "already Mireo's screen picture shortcut", true},
            {"#cfg-capture-shortcut", "super+F7", "Super+F7", "Takes a picture of the screen", false},
            {"#cfg-talk-shortcut", "", "", "Off.", false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.typed);
            host.type_into(c.field, c.typed);
            // An empty string gives nothing to type, so a real key press does the clearing.
            if (!*c.typed) host.press_key("BackSpace");
            // Leaving the field matters: browsers report a text field's change when it loses the
            // focus, not at each key.
            host.press_key("Tab");
            // Each field's status line has the field's id plus "-status", so "#cfg-talk-shortcut"
            // leads to "#cfg-talk-shortcut-status".
            const std::string status = "document.querySelector(" + json(std::string(c.field) + "-status").dump() + ")";
            EXPECT_TRUE(host.wait_for(status + ".textContent.includes(" + json(c.status).dump() + ")"))
                << host.eval("return " + status + ".textContent;");
            EXPECT_EQ(host.eval("return document.querySelector(" + json(c.field).dump() + ").value;"), c.shows);
            EXPECT_EQ(host.eval("return " + status + ".classList.contains('problem');"), c.problem);
        }
    }
    HostDriver again;
    const json facts = again.eval("return await __HOST__.desktop.facts();");
    // Only accepted entries survive the restart: the new picture shortcut, and the empty talk
    // shortcut, which stays off instead of falling back to its default. The summon shortcut the
    // first row clashed with is unchanged.
    EXPECT_EQ(facts["captureShortcut"], "Super+F7") << facts.dump();
    EXPECT_EQ(facts["talkShortcut"], "") << facts.dump();
    EXPECT_EQ(facts["summonShortcut"], std::string(default_summon_shortcut)) << facts.dump();
}
