// Mireo as a companion on the desktop: the avatar alone (the window shrunk to the avatar without decorations, its
// caption, moved by its edge, a place of its own, kept across a restart) and the ghost (pointer and clicks pass
// through to what is below). Real host, real X server and window manager; a window of the test's own lies under
// Mireo and records the presses that reach it.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "driver.hpp"
#include "fakes.hpp"
#include "gtk/desktop.hpp"
#include "tray_watcher.hpp"
// Last: X11 defines macros (None, Bool, Status) that collide with the headers above.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>

using namespace mireo::e2e;
using nlohmann::json;

namespace {

// A window of the test's own below every other, over the whole screen, that records the button presses it gets.
// Not managed by the window manager (override-redirect), so it lies exactly there.
class WindowBelow {
public:
    WindowBelow() : display_(XOpenDisplay(nullptr)) {
        if (!display_) {
            ADD_FAILURE() << "cannot open the display";
            return;
        }
        Screen* screen = DefaultScreenOfDisplay(display_);
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.event_mask = ButtonPressMask;
        a.background_pixel = BlackPixelOfScreen(screen);
        window_ = XCreateWindow(display_, RootWindowOfScreen(screen), 0, 0, WidthOfScreen(screen),
                                HeightOfScreen(screen), 0, CopyFromParent, InputOutput, CopyFromParent,
                                CWOverrideRedirect | CWEventMask | CWBackPixel, &a);
        XMapWindow(display_, window_);
        XLowerWindow(display_, window_);
        XSync(display_, False);
    }
    ~WindowBelow() {
        if (!display_) return;
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }
    WindowBelow(const WindowBelow&) = delete;
    WindowBelow& operator=(const WindowBelow&) = delete;

    // The presses that reached it since the last call, at their places on the screen.
    std::vector<std::pair<int, int>> presses() {
        std::vector<std::pair<int, int>> out;
        if (!display_) return out;
        XSync(display_, False);
        while (XPending(display_)) {
            XEvent e;
            XNextEvent(display_, &e);
            if (e.type == ButtonPress) out.emplace_back(e.xbutton.x_root, e.xbutton.y_root);
        }
        return out;
    }

private:
    Display* display_;
    Window window_ = 0;
};

struct Box {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Box&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Box& b) {
    return out << b.width << "x" << b.height << "+" << b.x << "+" << b.y;
}

// The window's content as the X server has it (xwininfo): its place on the screen and its size.
Box x_window_box(unsigned long xid) {
    gdk_display_sync(gdk_display_get_default());
    const std::string info = run_capture({"xwininfo", "-id", std::to_string(xid)});
    const auto number = [&](const std::string& label) {
        std::smatch m;
        const std::regex line(label + ":\\s+(-?\\d+)");
        return std::regex_search(info, m, line) ? std::stoi(m[1]) : -1;
    };
    return {number("Absolute upper-left X"), number("Absolute upper-left Y"), number("Width"), number("Height")};
}

// What the window manager puts around the window: "0, 0, 0, 0" for none.
std::string frame_extents(unsigned long xid) {
    const std::string out = run_capture({"xprop", "-id", std::to_string(xid), "_NET_FRAME_EXTENTS"});
    const auto at = out.find("= ");
    return at == std::string::npos ? out : out.substr(at + 2, out.find('\n', at) - at - 2);
}

bool has_opacity(unsigned long xid) {
    return run_capture({"xprop", "-id", std::to_string(xid), "_NET_WM_WINDOW_OPACITY"}).find("= ") != std::string::npos;
}

// The middle of a page element, in the window's coordinates.
std::pair<int, int> middle_of(HostDriver& host, const std::string& selector) {
    const json r = host.eval("const r = document.querySelector(" + json(selector).dump() +
                             ").getBoundingClientRect(); return [Math.round(r.left + r.width / 2),"
                             " Math.round(r.top + r.height / 2)];");
    return r.is_array() ? std::pair{r[0].get<int>(), r[1].get<int>()} : std::pair{-1, -1};
}

// A click at a place of the window, through the X server, without raising or focusing anything first: it goes
// wherever the X server sends it.
void click_at(HostDriver& host, std::pair<int, int> at) {
    run_capture({"xdotool", "mousemove", "--window", std::to_string(host.xid()), std::to_string(at.first),
                 std::to_string(at.second), "click", "1"});
}

const std::string compact_on = "mireoPage.compactMode && document.body.classList.contains('compact')";
const std::string compact_off = "!mireoPage.compactMode && !document.body.classList.contains('compact')";
const std::string settings_open = "document.getElementById('settings-overlay').classList.contains('open')";

class Companion : public ::testing::Test {
protected:
    void SetUp() override { use_fresh_home(); }

    // Waits until the window's content has this box (any place when x < 0).
    static bool wait_box(HostDriver& host, Box want, Box* got) {
        return HostDriver::spin_until([&] {
            *got = x_window_box(host.xid());
            return got->width == want.width && got->height == want.height &&
                   (want.x < 0 || (got->x == want.x && got->y == want.y));
        });
    }

    // Drags with the left button from `from` (window coordinates) by (dx, dy), as a hand would: the button held,
    // the pointer nudged until the window manager follows it, then taken to the end and let go once the window
    // has followed there. `followed(dx, dy)` says whether the window shows the drag so far.
    static void drag(HostDriver& host, std::pair<int, int> from, int dx, int dy,
                     const std::function<bool(int, int)>& followed) {
        const std::string id = std::to_string(host.xid());
        run_capture({"xdotool", "mousemove", "--window", id, std::to_string(from.first), std::to_string(from.second),
                     "mousedown", "1"});
        int nudged = 0;
        const bool taken = HostDriver::spin_until([&] {
            run_capture({"xdotool", "mousemove_relative", "--", "1", "1"});
            ++nudged;
            return followed(nudged, nudged);
        }, 10s);
        EXPECT_TRUE(taken) << "the window manager never took the drag over";
        run_capture({"xdotool", "mousemove_relative", "--", std::to_string(dx - nudged), std::to_string(dy - nudged)});
        EXPECT_TRUE(HostDriver::spin_until([&] { return followed(dx, dy); }))
            << "the window did not follow the pointer to the drag's end";
        run_capture({"xdotool", "mouseup", "1"});
    }
};

}  // namespace

TEST_F(Companion, TheAvatarAloneShowsTheSpokenSentenceKeepsTheChatHasItsOwnPlaceAndIsKeptAcrossARestart) {
    FakeWidget widget;
    FakeGateway gateway(/*allow_cors=*/false);
    Box full{}, compact{};
    {
        HostDriver host(set_up_page(widget, gateway.base()));
        ASSERT_TRUE(host.wait_for("document.getElementById('status-dot').classList.contains('connected')", 30s));
        GtkWindow* w = host.app().window();
        gtk_window_move(w, 60, 40);
        ASSERT_TRUE(wait_box(host, {-1, -1, 360, 640}, &full)) << full;
        ASSERT_TRUE(HostDriver::spin_until([&] {
            int x = 0, y = 0;
            gtk_window_get_position(w, &x, &y);
            return x == 60 && y == 40;
        }));
        full = x_window_box(host.xid());
        EXPECT_NE(frame_extents(host.xid()), "0, 0, 0, 0") << "the full window has the desktop's frame";

        // The button in the top bar: the avatar alone, undecorated, still above other windows.
        host.click("#compact-btn");
        ASSERT_TRUE(host.wait_for(compact_on));
        Box box;
        ASSERT_TRUE(wait_box(host, {-1, -1, 240, 320}, &box)) << box;
        EXPECT_TRUE(HostDriver::spin_until([&] { return frame_extents(host.xid()) == "0, 0, 0, 0"; }))
            << frame_extents(host.xid());
        EXPECT_NE(host.net_wm_state().find("_NET_WM_STATE_ABOVE"), std::string::npos) << host.net_wm_state();
        EXPECT_EQ(host.eval("return ['topbar', 'chat-area'].map((id) => getComputedStyle(document.getElementById(id)).display);"),
                  json::array({"none", "none"}));

        // A reply while the chat is hidden: the caption shows the sentence being spoken, and keeps the last.
        gateway.set_reply({{"Hello there. ", "This is the second sentence."}, 20});
        host.eval("mireoPage.sendMessage('Hi'); return true;");
        ASSERT_TRUE(HostDriver::spin_until([&] { return widget.spoken().size() >= 2; }, 30s));
        const std::string last = widget.spoken().back();
        EXPECT_EQ(last, "This is the second sentence.");
        EXPECT_TRUE(host.wait_for("document.getElementById('caption-text').textContent === " + json(last).dump() +
                                  " && getComputedStyle(document.getElementById('caption')).visibility === 'visible'"))
            << host.eval("return document.getElementById('caption-text').textContent;");
        ASSERT_TRUE(host.wait_for("document.querySelectorAll('#messages .msg.agent .msg-actions').length === 1"));

        // Moved by its edge, as a hand drags it.
        const Box before = x_window_box(host.xid());
        drag(host, {4, 160}, 300, 120, [&](int dx, int dy) {
            const Box now = x_window_box(host.xid());
            return now.x == before.x + dx && now.y == before.y + dy;
        });
        compact = x_window_box(host.xid());
        EXPECT_EQ(compact.x, before.x + 300);
        EXPECT_EQ(host.eval("return mireoPage.compactMode;"), true) << "a press on the edge is not the page's";

        // Back to the full window by the button that shows on hover: where the full window was, the reply there.
        host.click("#compact-full-btn");
        ASSERT_TRUE(host.wait_for(compact_off));
        ASSERT_TRUE(wait_box(host, full, &box)) << "expected " << full << ", got " << box;
        EXPECT_TRUE(HostDriver::spin_until([&] { return frame_extents(host.xid()) != "0, 0, 0, 0"; }));
        EXPECT_EQ(host.eval("return [...document.querySelectorAll('#messages .msg.user, #messages .msg.agent')]"
                            ".map((m) => m.firstChild.textContent);"),
                  json::array({"Hi", "Hello there. This is the second sentence."}));
        EXPECT_TRUE(host.wait_for("(() => { const list = document.getElementById('messages').getBoundingClientRect();"
                                  " const reply = document.querySelector('#messages .msg.agent').getBoundingClientRect();"
                                  " return getComputedStyle(document.getElementById('chat-area')).display !== 'none' &&"
                                  " reply.top >= list.top && reply.bottom <= list.bottom + 1; })()"))
            << "the reply is not in view in the chat";

        // The shortcut brings the avatar alone back where it was left.
        host.press_key("ctrl+alt+shift+a");
        ASSERT_TRUE(host.wait_for(compact_on));
        ASSERT_TRUE(wait_box(host, compact, &box)) << "expected " << compact << ", got " << box;
    }

    // A restart opens as the avatar alone, at its place; the full window keeps its own.
    HostDriver again(set_up_page(widget, gateway.base()));
    Box box;
    EXPECT_TRUE(wait_box(again, compact, &box)) << "expected " << compact << ", got " << box;
    EXPECT_EQ(frame_extents(again.xid()), "0, 0, 0, 0");
    EXPECT_TRUE(again.wait_for(compact_on));
    again.press_key("ctrl+alt+shift+a");
    ASSERT_TRUE(again.wait_for(compact_off));
    EXPECT_TRUE(wait_box(again, full, &box)) << "expected " << full << ", got " << box;
}

TEST_F(Companion, TheAvatarAloneResizesFromItsCornerInItsOwnProportion) {
    HostDriver host;
    host.skip_onboarding();
    host.press_key("ctrl+alt+shift+a");
    ASSERT_TRUE(host.wait_for(compact_on));
    Box box;
    ASSERT_TRUE(wait_box(host, {-1, -1, 240, 320}, &box)) << box;
    // Pulled along the avatar's own diagonal, so that the pointer's place and the proportion agree at the end.
    drag(host, {236, 316}, 60, 80, [&](int dx, int dy) {
        const Box now = x_window_box(host.xid());
        return dx == 60 && dy == 80 ? now.width == 300 && now.height == 400 : now.width > 240;
    });
    box = x_window_box(host.xid());
    EXPECT_EQ(box.width, 300) << box;
    EXPECT_EQ(box.height, 400) << box;
}

TEST_F(Companion, AGhostLetsClicksThroughToTheWindowBelowInBothModesUntilItsShortcutOrTheSummonShortcut) {
    HostDriver host;
    host.skip_onboarding();
    WindowBelow below;
    struct Mode {
        const char* name;
        const char* target;      // a control of the page under the click
        std::string clicked;     // what the page shows once the click reached it
        std::string undo;        // puts the page back
    };
    const Mode modes[] = {
        {"full window", "#settings-btn", settings_open, "mireoPage.closeSettings(); return true;"},
        {"avatar alone", "#compact-full-btn", compact_off, "await mireoPage.setCompact(true); return true;"},
    };
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.name);
        if (std::string(mode.name) == "avatar alone") {
            host.press_key("ctrl+alt+shift+a");
            ASSERT_TRUE(host.wait_for(compact_on));
        }
        const auto at = middle_of(host, mode.target);
        below.presses();

        host.press_key("ctrl+alt+shift+g");
        ASSERT_TRUE(host.wait_for("mireoPage.ghostMode"));
        EXPECT_TRUE(HostDriver::spin_until([&] { return has_opacity(host.xid()); })) << "a ghost fades";
        click_at(host, at);
        std::vector<std::pair<int, int>> got;
        EXPECT_TRUE(HostDriver::spin_until([&] { return !(got = below.presses()).empty(); }))
            << "the click did not reach the window below";
        HostDriver::spin_until([&] { return host.eval("return " + mode.clicked + ";") == true; }, 1s);
        EXPECT_EQ(host.eval("return " + mode.clicked + ";"), false) << "the click reached Mireo through its ghost";

        host.press_key("ctrl+alt+shift+g");
        ASSERT_TRUE(host.wait_for("!mireoPage.ghostMode"));
        EXPECT_FALSE(has_opacity(host.xid()));
        click_at(host, at);
        EXPECT_TRUE(host.wait_for(mode.clicked)) << "Mireo did not get the click once the ghost was gone";
        EXPECT_TRUE(below.presses().empty());
        host.eval(mode.undo);
    }

    // The summon shortcut ends a ghost too, and brings the window to the front with the focus.
    host.press_key("ctrl+alt+shift+g");
    ASSERT_TRUE(host.wait_for("mireoPage.ghostMode"));
    host.press_key("ctrl+alt+m");
    EXPECT_TRUE(host.wait_for("!mireoPage.ghostMode"));
    EXPECT_TRUE(HostDriver::spin_until([&] { return gtk_window_is_active(host.app().window()); }));
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(host.app().window()))) << "the summon shortcut hid a ghost";
}

TEST_F(Companion, AGhostIsRefusedWithoutAWayBackAndEndsWhenItsLastWayBackGoes) {
    auto watcher = std::make_unique<TestTrayWatcher>();
    HostDriver host;
    host.skip_onboarding();
    std::vector<TrayItem> items;
    ASSERT_TRUE(HostDriver::spin_until([&] { return !(items = watcher->items()).empty(); }));
    const TrayItem item = items[0];
    const auto tray_click = [&](const std::string& label) {
        std::string error;
        EXPECT_TRUE(click_tray_entry(item, label, &error)) << label << ": " << error;
    };
    const std::string said = "[...document.querySelectorAll('#messages .msg.system')].map((m) => m.firstChild.textContent)";
    ASSERT_TRUE(host.wait_for("document.getElementById('compact-btn').classList.contains('offered')"));
    EXPECT_EQ(host.eval("return (await __HOST__.desktop.setGhostShortcut('')).ghostShortcut;"), "");

    const std::string gone_lines = said + ".filter((t) => t.startsWith('⚠ Ghost is off again')).length";
    const auto icon_property = [&](const char* name) { return tray_item_property(item, name); };
    const auto ghost_in_host = [&] { return host.app().desktop()->desktop_facts().ghost; };

    // With a tray, its entry turns the ghost on. The tray's icon shows it, and so does the window, also where no
    // compositor fades it: a frame and a badge that let the clicks through.
    tray_click("Ghost: clicks pass through");
    ASSERT_TRUE(host.wait_for("mireoPage.ghostMode"));
    EXPECT_TRUE(HostDriver::spin_until([&] { return icon_property("Status") == "NeedsAttention"; })) << icon_property("Status");
    EXPECT_EQ(icon_property("AttentionIconName"), "mireo-ghost");
    EXPECT_TRUE(host.wait_for("document.body.classList.contains('ghost') &&"
                              " getComputedStyle(document.getElementById('ghost-badge')).display !== 'none' &&"
                              " getComputedStyle(document.getElementById('ghost-badge')).pointerEvents === 'none'"));

    // The tray host goes while its watcher stays (a panel that quit): nothing is left to end the ghost, so it ends
    // (bench/ghost-end times it), saying why, and the icon no longer asks for attention.
    watcher->set_host_registered(false);
    EXPECT_TRUE(HostDriver::spin_until([&] { return !ghost_in_host(); })) << "the ghost outlived its tray host";
    EXPECT_TRUE(host.wait_for("!mireoPage.ghostMode && !document.body.classList.contains('ghost')"));
    EXPECT_TRUE(host.wait_for(gone_lines + " === 1")) << host.eval("return " + said + ";");
    EXPECT_TRUE(HostDriver::spin_until([&] { return icon_property("Status") == "Active"; })) << icon_property("Status");
    EXPECT_EQ(host.eval("return (await __HOST__.desktop.facts()).ghostWaysBack;"), json::array());

    // The host comes back: the tray is a way back again.
    watcher->set_host_registered(true);
    EXPECT_TRUE(HostDriver::spin_until([&] { return host.app().desktop()->desktop_facts().tray; }));
    tray_click("Ghost: clicks pass through");
    ASSERT_TRUE(host.wait_for("mireoPage.ghostMode"));

    // The tray goes away while the ghost lasts, and nothing else could end it: it ends, saying why.
    watcher.reset();
    EXPECT_TRUE(HostDriver::spin_until([&] { return !ghost_in_host(); })) << "the ghost outlived its tray";
    EXPECT_TRUE(host.wait_for("!mireoPage.ghostMode"));
    EXPECT_TRUE(host.wait_for(gone_lines + " === 2")) << host.eval("return " + said + ";");
    EXPECT_TRUE(host.wait_for("document.getElementById('caption-text').textContent.startsWith('⚠ Ghost is off again')"));

    // Asked again (the tray's menu is still on the bus), it is refused: still no tray, no ghost shortcut.
    tray_click("Ghost: clicks pass through");
    EXPECT_TRUE(host.wait_for(said + ".some((t) => t.startsWith('⚠ Ghost stays off'))")) << host.eval("return " + said + ";");
    EXPECT_EQ(host.eval("return mireoPage.ghostMode;"), false);
    std::string error;
    for (const auto& e : tray_menu(item, &error)) {
        if (e.label == "Ghost: clicks pass through") {
            EXPECT_NE(e.toggle_state, 1) << "the tray's entry shows a ghost";
        }
    }

    // Settings says what it takes.
    host.open_settings();
    EXPECT_TRUE(host.wait_for("document.getElementById('cfg-ghost-shortcut-status').textContent.includes('Without a tray')"));
    host.eval("mireoPage.closeSettings(); return true;");

    // With its shortcut held, it works without a tray, and the same shortcut ends it.
    EXPECT_EQ(host.eval("return (await __HOST__.desktop.setGhostShortcut('Ctrl+Alt+Shift+G')).ghostProblem;"), "");
    host.press_key("ctrl+alt+shift+g");
    ASSERT_TRUE(host.wait_for("mireoPage.ghostMode"));
    host.press_key("ctrl+alt+shift+g");
    EXPECT_TRUE(host.wait_for("!mireoPage.ghostMode"));
}

// On a Wayland session Mireo's shortcuts are grabbed through XWayland and reach it only while an X11 window has the
// focus: none is a sure way back out of a ghost. Without a tray the ghost is refused even with its shortcut held;
// with one, the tray alone keeps it, and its going ends the ghost.
TEST_F(Companion, OnAWaylandSessionAShortcutThroughXwaylandIsNoWayBackOutOfAGhost) {
    setenv("XDG_SESSION_TYPE", "wayland", 1);
    HostDriver host;
    host.skip_onboarding();
    const std::string said = "[...document.querySelectorAll('#messages .msg.system')].map((m) => m.textContent)";
    const auto facts = [&] { return host.eval("const f = await __HOST__.desktop.facts();"
                                              " return [f.ghostShortcut, f.ghostWaysBack, f.shortcutsThroughXwayland];"); };
    ASSERT_TRUE(host.wait_for("document.getElementById('compact-btn').classList.contains('offered')"));
    EXPECT_EQ(facts(), json::array({"Ctrl+Alt+Shift+G", json::array(), true}));

    host.press_key("ctrl+alt+shift+g");
    EXPECT_TRUE(host.wait_for(said + ".some((t) => t.startsWith('⚠ Ghost stays off') && t.includes('Wayland'))"))
        << host.eval("return " + said + ";");
    EXPECT_FALSE(host.app().desktop()->desktop_facts().ghost);
    host.open_settings();
    EXPECT_TRUE(host.wait_for("document.getElementById('cfg-ghost-shortcut-status').textContent.includes("
                              "'no sure way back') && document.getElementById('cfg-ghost-shortcut-status')"
                              ".textContent.includes('Wayland')"))
        << host.eval("return document.getElementById('cfg-ghost-shortcut-status').textContent;");
    host.eval("mireoPage.closeSettings(); return true;");

    auto watcher = std::make_unique<TestTrayWatcher>();
    ASSERT_TRUE(HostDriver::spin_until([&] { return host.app().desktop()->desktop_facts().tray; }));
    EXPECT_EQ(facts(), json::array({"Ctrl+Alt+Shift+G", json::array({"tray"}), true}));
    host.press_key("ctrl+alt+shift+g");
    ASSERT_TRUE(host.wait_for("mireoPage.ghostMode"));
    watcher.reset();
    EXPECT_TRUE(HostDriver::spin_until([&] { return !host.app().desktop()->desktop_facts().ghost; }))
        << "the shortcut through XWayland kept the ghost";
    EXPECT_TRUE(host.wait_for("!mireoPage.ghostMode"));
}
