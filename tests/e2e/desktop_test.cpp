// The app as a desktop citizen: one instance, the tray icon and its menu, the summon shortcut, the remembered
// place, starting at login and the command line. Real host, real X server, real session bus.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "driver.hpp"
#include "gtk/global_shortcut.hpp"
#include "gtk/tray.hpp"
#include "gtk/window_place.hpp"
#include "language_switch.hpp"
#include "tray_watcher.hpp"
// Last: X11 defines macros (None, Bool, Status) that collide with the headers above.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

using namespace mireo::e2e;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Reads in binary, so the bytes arrive unchanged. A file that cannot be opened gives an empty
// string instead of an error, and the caller's content check is then what fails.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Counts matches that do not overlap: the search resumes behind each hit, so "aa" is found once in
// "aaa". The part must not be empty, since its length is the step that moves the search on.
size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// Blank lines are dropped, so output with no text gives an empty vector. The window lookups below
// depend on that to tell "nothing found" from an id.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

// What a window manager's close button sends.
void send_close_request(unsigned long xid) {
    // A connection of its own, apart from GTK's, so the request reaches the window from another X
    // client, as a window manager's would.
    Display* d = XOpenDisplay(nullptr);
    // A fatal assertion in a helper returns from the helper only; the calling test carries on to
    // its own next check.
    ASSERT_NE(d, nullptr);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = xid;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    // Format 32 selects the data.l view of the message, whose items are C longs even where a long
    // has 64 bits.
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the X server delivers the event to the client that created the
    // window, whatever events that client has selected.
    XSendEvent(d, xid, False, NoEventMask, &ev);
    // XSendEvent only queues the request; closing the connection also flushes it to the server.
    XCloseDisplay(d);
}

std::string map_state(unsigned long xid) {
    const std::string info = run_capture({"xwininfo", "-id", std::to_string(xid)});
    const auto at = info.find("Map State: ");
    // 11 is the length of "Map State: ", so "Map State: IsViewable" followed by a line end yields
    // "IsViewable". Without the marker the whole xwininfo output comes back, which makes a failed
    // comparison explain itself.
    return at == std::string::npos ? info : info.substr(at + 11, info.find('\n', at) - at - 11);
}

// Gives 0 when xdotool prints no id. No real window has that id, so comparing the result with a
// window's id simply fails and a polling caller tries again.
unsigned long active_window() {
    const auto out = lines_of(run_capture({"xdotool", "getactivewindow"}));
    return out.empty() ? 0 : std::stoul(out[0]);
}

// The installed-like program, run as its own process with its output kept in a file.
class ChildApp {
public:
    explicit ChildApp(const std::string& log) : log_(log) {
        keep_gateway_address_for_program(std::getenv("HOME"), own_gateway_.address());
        // Truncating gives each run an empty log, so counting a message in output() counts this
        // run only. The one descriptor serves as both stdout and stderr of the program.
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const char* argv[] = {MIREO_BINARY, nullptr};
        g_autoptr(GError) error = nullptr;
        // The program ends with the test, however the test ends: it must not keep the shortcut or the bus name.
        const auto die_with_parent = [](gpointer) { prctl(PR_SET_PDEATHSIG, SIGTERM); };
        // G_SPAWN_DO_NOT_REAP_CHILD leaves the process to waitpid; otherwise GLib would collect it
        // and its exit status would be lost here. The null environment means the program inherits
        // this process's variables. The setup function runs after the fork and before the exec,
        // and the death signal it sets stays in force across the exec.
        const bool started = g_spawn_async_with_fds(nullptr, const_cast<char**>(argv), nullptr,
                                                    G_SPAWN_DO_NOT_REAP_CHILD, die_with_parent, nullptr, &pid_, -1,
                                                    fd, fd, &error);
        // The child has its own copy of the descriptor, so the test's copy is not needed once the
        // spawn call returns.
        close(fd);
        if (!started) ADD_FAILURE() << "cannot start " << MIREO_BINARY << ": " << error->message;
    }
    ~ChildApp() {
        if (!ended_) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Its visible main window, once there is one.
    unsigned long window() {
        // Stays 0 when no window turns up in time, which callers check for. In the search, --all
        // demands every condition at once; by default xdotool accepts a window that meets just
        // one, such as another process's window titled Mireo.
        unsigned long id = 0;
        HostDriver::spin_until([&] {
            const auto ids = lines_of(run_capture({"xdotool", "search", "--all", "--onlyvisible", "--pid",
                                                   std::to_string(pid_), "--name", "^Mireo$"}));
            if (!ids.empty()) id = std::stoul(ids[0]);
            return id != 0;
        });
        return id;
    }
    // Waits for the process to end; its exit status, or nullopt when it is still running.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 15s) {
        int status = 0;
        // WNOHANG makes each poll return at once, so the timeout holds while the program still
        // runs. The poll that reaps the process fills status and sets ended_, and the short
        // circuit then keeps waitpid from being called again for a pid that is gone.
        HostDriver::spin_until([&] { return ended_ || (ended_ = waitpid(pid_, &status, WNOHANG) == pid_); }, timeout);
        if (!ended_) return std::nullopt;
        // Death by a signal is reported as shells do it: SIGTERM, number 15, gives 143. A crash
        // can therefore not pass for exit status 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Reads the file afresh on each call, so it also works while the program is still writing;
    // only after wait_exit has returned a status is the text complete.
    std::string output() const { return read_file(log_); }

private:
    // Must outlive the program: the destructor's body ends the process before the members are
    // destroyed.
    OwnLoopbackPort own_gateway_;
    std::string log_;
    GPid pid_ = 0;
    // Set once waitpid has collected the process. From then on the system may give the pid to
    // another process, so the destructor must neither signal nor wait for it.
    bool ended_ = false;
};

class Desktop : public ::testing::Test {
protected:
    // The window place and the login entry are files below this directory, and the tests build
    // their paths from it. A new home for each test keeps one test's saved state out of the next.
    void SetUp() override { home = use_fresh_home(); }

    // GTK's own idea of visibility inside this process. map_state asks the X server instead, which
    // can lag behind it.
    static bool shown(HostDriver& host) { return gtk_widget_get_visible(GTK_WIDGET(host.app().window())); }

    std::string home;
};

// Uses EXPECT because gtest's ASSERT macros need a function returning void. On a timeout the
// caller gets an empty item, with the failure already recorded.
TrayItem wait_for_item(TestTrayWatcher& watcher) {
    std::vector<TrayItem> items;
    const bool registered = HostDriver::spin_until([&] { return !(items = watcher.items()).empty(); });
    EXPECT_TRUE(registered) << "no tray item registered with the watcher";
    return items.empty() ? TrayItem{} : items[0];
}

// Label and check state of each entry, as one text that reads well in a failure.
std::string menu_text(const TrayItem& item) {
    // Every entry ends in "|", and only check marks get a box: a checked "Always on top" followed
    // by a separator reads "Always on top[x]|---|". An error replaces the whole text, so a
    // comparison with an expected menu fails and shows the reason.
    std::string error, text;
    for (const auto& e : tray_menu(item, &error)) {
        text += e.type == "separator" ? "---" : e.label;
        if (e.toggle_type == "checkmark") text += e.toggle_state == 1 ? "[x]" : "[ ]";
        text += "|";
    }
    return error.empty() ? text : "error: " + error;
}

// Entries are picked by label, so a caller must name the one showing at that moment: the same menu
// offers "Hide Mireo" or "Show Mireo" depending on the window.
void click(const TrayItem& item, const std::string& label) {
    std::string error;
    ASSERT_TRUE(click_tray_entry(item, label, &error)) << label << ": " << error;
}

}  // namespace

TEST_F(Desktop, CommandLineVersionAndHelpPrintAndExit) {
    // Starts at a value other than success, so a status that was never filled in fails the check
    // for 0.
    int status = -1;
    EXPECT_EQ(run_capture({MIREO_BINARY, "--version"}, &status), "Mireo 1.0.0\n");
    EXPECT_EQ(status, 0);
    const std::string help = run_capture({MIREO_BINARY, "--help"}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(help.find("Usage: mireo"), std::string::npos) << help;
    EXPECT_NE(help.find("--version"), std::string::npos) << help;
    run_capture({MIREO_BINARY, "--frobnicate"}, &status);
    EXPECT_NE(status, 0) << "an unknown argument is an error, not a silent start";
}

TEST_F(Desktop, ASecondLaunchRaisesTheFirstAndExits) {
    // This test opens a GTK window of its own without building a HostDriver, so it initialises GTK
    // itself.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    ChildApp first(home + "/first.log");
    const unsigned long mireo = first.window();
    ASSERT_NE(mireo, 0u) << first.output();

    // Another window takes the focus, as when the user has moved on to something else.
    GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // The title has to differ from "Mireo", or the window count at the end of the test would
    // include this window.
    gtk_window_set_title(GTK_WINDOW(other), "Another program");
    gtk_widget_show_all(other);
    // The GDK window exists only once the widget is realized, so its X id can be asked for only
    // after this wait.
    ASSERT_TRUE(HostDriver::spin_until([&] { return gtk_widget_get_window(other) && gtk_widget_get_mapped(other); }));
    const unsigned long other_xid = gdk_x11_window_get_xid(gtk_widget_get_window(other));
    run_capture({"xdotool", "windowactivate", std::to_string(other_xid)});
    // Without this proof that the focus has left the first window, the check after the second
    // launch could pass although that launch raised nothing.
    ASSERT_TRUE(HostDriver::spin_until([&] { return active_window() == other_xid; })) << "the other window has no focus";

    int status = -1;
    run_capture({MIREO_BINARY}, &status);
    EXPECT_EQ(status, 0) << "the second launch ends with success";
    EXPECT_TRUE(HostDriver::spin_until([&] { return active_window() == mireo; }))
        << "the first window was not raised and focused; active: " << active_window();
    // Still one visible window: the second launch handed over to the first instead of opening its
    // own.
    EXPECT_EQ(lines_of(run_capture({"xdotool", "search", "--all", "--onlyvisible", "--name", "^Mireo$"})).size(), 1u);
    gtk_widget_destroy(other);
}

TEST_F(Desktop, WithoutATrayHostTheAppSaysSoOnceAndClosingQuits) {
    // No TestTrayWatcher is created here, so the app finds no tray host. Closing must then end it,
    // where the tests with a watcher expect it to hide.
    ChildApp app(home + "/app.log");
    const unsigned long window = app.window();
    ASSERT_NE(window, 0u) << app.output();
    send_close_request(window);
    const auto status = app.wait_exit();
    ASSERT_TRUE(status.has_value()) << "closing the window did not end the app";
    EXPECT_EQ(*status, 0);
    // Counted after the process has ended, when the log can no longer grow, so a late second
    // notice would be seen too.
    EXPECT_EQ(count_of(app.output(), std::string(mireo::host::gtk::no_tray_text)), 1u) << app.output();
}

TEST_F(Desktop, TrayMenuShowsHidesAndKeepsAlwaysOnTopAndMuteInStepWithThePage) {
    TestTrayWatcher watcher;
    auto host = std::make_unique<HostDriver>();
    const TrayItem item = wait_for_item(watcher);
    host->skip_onboarding();
    EXPECT_EQ(menu_text(item),
              "Hide Mireo|Always on top[x]|Avatar alone[ ]|Ghost: clicks pass through[ ]|Mute[ ]|Settings...|---|Quit|");

    // Hide and show.
    click(item, "Hide Mireo");
    ASSERT_TRUE(HostDriver::spin_until([&] { return map_state(host->xid()) == "IsUnMapped"; })) << map_state(host->xid());
    EXPECT_TRUE(HostDriver::spin_until([&] { return menu_text(item).starts_with("Show Mireo|"); })) << menu_text(item);
    click(item, "Show Mireo");
    ASSERT_TRUE(HostDriver::spin_until([&] { return map_state(host->xid()) == "IsViewable"; })) << map_state(host->xid());

    // Always on top: from the tray to the window and the page's setting, then from the page back to the tray.
    click(item, "Always on top");
    EXPECT_TRUE(HostDriver::spin_until([&] { return host->net_wm_state().find("_NET_WM_STATE_ABOVE") == std::string::npos; }))
        << host->net_wm_state();
    EXPECT_TRUE(host->wait_for("mireoPage.config.alwaysOnTop === false && JSON.parse(localStorage.getItem('mireo-config')).alwaysOnTop === false"));
    host->open_settings();
    EXPECT_EQ(host->eval("return document.getElementById('cfg-always-on-top').checked;"), false);
    host->click("#cfg-always-on-top");
    host->click("#settings-save");
    EXPECT_TRUE(HostDriver::spin_until([&] { return menu_text(item).find("Always on top[x]") != std::string::npos; }))
        << menu_text(item);
    EXPECT_TRUE(HostDriver::spin_until([&] { return host->net_wm_state().find("_NET_WM_STATE_ABOVE") != std::string::npos; }));

    // Mute goes through the page's own mute, both ways.
    click(item, "Mute");
    EXPECT_TRUE(host->wait_for("mireoPage.isMuted && document.getElementById('mute-btn').classList.contains('muted')"));
    host->eval("document.getElementById('mute-btn').click();");
    EXPECT_TRUE(HostDriver::spin_until([&] { return menu_text(item).find("Mute[ ]") != std::string::npos; }))
        << menu_text(item);

    // Settings... shows the window and opens the dialog.
    click(item, "Hide Mireo");
    ASSERT_TRUE(HostDriver::spin_until([&] { return !shown(*host); }));
    click(item, "Settings...");
    EXPECT_TRUE(HostDriver::spin_until([&] { return shown(*host); }));
    EXPECT_TRUE(host->wait_for("document.getElementById('settings-overlay').classList.contains('open')"));
    host->eval("mireoPage.closeSettings();");

    // Closing hides to the tray; the desktop's notifications say so, the first time only, and the chat never does
    // (nobody would read it there before the window is back).
    const std::string hidden_notice =
        "Mireo is still running: Click its icon in the tray, or press the summon shortcut, to bring it back.";
    TestNotifications notifications;
    gtk_window_close(host->app().window());
    ASSERT_TRUE(HostDriver::spin_until([&] { return !shown(*host); })) << "closing did not hide the window";
    EXPECT_TRUE(HostDriver::spin_until([&] { return !notifications.shown().empty(); }));
    click(item, "Show Mireo");
    ASSERT_TRUE(HostDriver::spin_until([&] { return shown(*host); }));
    gtk_window_close(host->app().window());
    ASSERT_TRUE(HostDriver::spin_until([&] { return !shown(*host); }));
    // The tray's menu answers after the close has been handled: a second notice would be in by then.
    click(item, "Show Mireo");
    ASSERT_TRUE(HostDriver::spin_until([&] { return shown(*host); }));
    ASSERT_EQ(notifications.shown().size(), 1u);
    EXPECT_EQ(notifications.shown()[0].summary + ": " + notifications.shown()[0].body, hidden_notice);
    EXPECT_EQ(host->eval("return [...document.querySelectorAll('#messages .msg.system')].filter((m) =>"
                         " m.textContent.includes('still running')).length;"), 0);
    gtk_window_close(host->app().window());
    ASSERT_TRUE(HostDriver::spin_until([&] { return !shown(*host); }));

    // Hidden to the tray when it ended, it starts hidden while a tray host is there.
    host.reset();
    host = std::make_unique<HostDriver>();
    // Its icon registers after the start has shown the window or not.
    std::vector<TrayItem> items;
    ASSERT_TRUE(HostDriver::spin_until([&] { return (items = watcher.items()).size() >= 2; }));
    EXPECT_FALSE(shown(*host)) << "it was hidden to the tray last time";
    click(items.back(), "Show Mireo");
    EXPECT_TRUE(HostDriver::spin_until([&] { return shown(*host); }));
}

// The tray's menu stays on the desktop while the language changes: each entry is drawn again in the new one, with
// the state it shows, and acts as before; the icon's title and its ghost's description too.
TEST_F(Desktop, TheTrayIsDrawnAgainInANewLanguageWithTheStateItShows) {
    TestTrayWatcher watcher;
    HostDriver host;
    const TrayItem item = wait_for_item(watcher);
    host.skip_onboarding();
    click(item, "Always on top");
    click(item, "Mute");
    click(item, "Hide Mireo");
    const std::string english =
        "Show Mireo|Always on top[ ]|Avatar alone[ ]|Ghost: clicks pass through[ ]|Mute[x]|Settings...|---|Quit|";
    ASSERT_TRUE(HostDriver::spin_until([&] { return menu_text(item) == english; })) << menu_text(item);

    mireo::testing::LanguageSwitch language("de");
    EXPECT_TRUE(HostDriver::spin_until([&] {
        return menu_text(item) == "Mireo zeigen|Über allen Fenstern[ ]|Nur der Avatar[ ]|Geist: Klicks gehen "
                                  "hindurch[ ]|Stumm[x]|Einstellungen …|---|Beenden|";
    })) << menu_text(item);
    EXPECT_EQ(tray_item_property(item, "AttentionAccessibleDesc"),
              "Mireo ist ein Geist: Klicks gehen durch ihn hindurch");

    // What changes later is drawn in the language in force.
    click(item, "Mireo zeigen");
    ASSERT_TRUE(HostDriver::spin_until([&] { return shown(host); }));
    EXPECT_TRUE(HostDriver::spin_until([&] { return menu_text(item).starts_with("Mireo verbergen|"); }))
        << menu_text(item);
    EXPECT_EQ(tray_item_property(item, "Title"), "Mireo");
    click(item, "Geist: Klicks gehen hindurch");
    EXPECT_TRUE(HostDriver::spin_until(
        [&] { return tray_item_property(item, "Title") == "Mireo (Geist: Klicks gehen hindurch)"; }))
        << tray_item_property(item, "Title");

    // And back, the ghost's title with it.
    language.to("en");
    EXPECT_TRUE(HostDriver::spin_until([&] {
        return menu_text(item) == "Hide Mireo|Always on top[ ]|Avatar alone[ ]|Ghost: clicks pass through[x]|Mute[x]|"
                                  "Settings...|---|Quit|";
    })) << menu_text(item);
    EXPECT_TRUE(HostDriver::spin_until(
        [&] { return tray_item_property(item, "Title") == "Mireo (ghost: clicks pass through)"; }))
        << tray_item_property(item, "Title");
    EXPECT_EQ(tray_item_property(item, "AttentionAccessibleDesc"), "Mireo is a ghost: clicks pass through it");
    click(item, "Ghost: clicks pass through");
    EXPECT_TRUE(HostDriver::spin_until([&] { return tray_item_property(item, "Title") == "Mireo"; }));
}

// Hidden to the tray when it ended, but no tray host is there now: the bus is asked without waiting on it, and the
// window shows once it has answered (it could not be brought back otherwise).
TEST_F(Desktop, HiddenToTheTrayLastTimeItStartsShownWhenNoTrayHostIsThere) {
    {
        TestTrayWatcher watcher;
        HostDriver host;
        wait_for_item(watcher);
        host.skip_onboarding();
        gtk_window_close(host.app().window());
        ASSERT_TRUE(HostDriver::spin_until([&] { return !shown(host); })) << "closing did not hide the window";
    }
    HostDriver host;
    EXPECT_TRUE(HostDriver::spin_until([&] { return shown(host); })) << "hidden with no tray to bring it back";
    EXPECT_EQ(host.eval("return document.visibilityState;"), "visible");
}

TEST_F(Desktop, TrayQuitEndsTheProcess) {
    TestTrayWatcher watcher;
    ChildApp app(home + "/app.log");
    ASSERT_NE(app.window(), 0u) << app.output();
    const TrayItem item = wait_for_item(watcher);
    click(item, "Quit");
    const auto status = app.wait_exit();
    ASSERT_TRUE(status.has_value()) << "Quit did not end the app";
    EXPECT_EQ(*status, 0);
    // The opposite of the run without a tray host: with a watcher present the notice must not
    // appear at all.
    EXPECT_EQ(app.output().find(std::string(mireo::host::gtk::no_tray_text)), std::string::npos) << app.output();
}

// The tray library now and then never asks the tray host to take its icon (on a busy machine, when the host's
// name is seen before the library's own bus connection is in). An icon with no link to the host is made anew,
// and the host gets one whose menu works.
TEST_F(Desktop, ATrayIconTheTrayHostNeverGotIsMadeAnew) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    TestTrayWatcher watcher;
    bool shown_asked = false;
    std::vector<bool> presence;
    mireo::host::gtk::Tray tray(mireo::host::gtk::TrayActions{
        .toggle_window = [&] { shown_asked = true; },
        .set_always_on_top = [](bool) {},
        .set_compact = [](bool) {},
        .set_ghost = [](bool) {},
        .set_muted = [](bool) {},
        .open_settings = [] {},
        .quit = [] {},
        .presence_changed = [&](bool present) { presence.push_back(present); },
    });
    ASSERT_TRUE(HostDriver::spin_until([&] { return tray.icon() != nullptr; }));
    // The first icon loses its link to the host before it was taken, as the library's does when it loses that race.
    GObject* first = G_OBJECT(g_object_ref(tray.icon()));
    g_object_run_dispose(first);

    ASSERT_TRUE(HostDriver::spin_until([&] { return tray.icon() != first && !watcher.items().empty(); }, 15s))
        << "the icon was not made anew, or the new one was not taken";
    EXPECT_TRUE(tray.present());
    EXPECT_EQ(presence, std::vector<bool>{true}) << "the tray host was there all along";
    const TrayItem item = watcher.items().back();
    EXPECT_EQ(menu_text(item).substr(0, 11), "Hide Mireo|") << menu_text(item);
    click(item, "Hide Mireo");
    EXPECT_TRUE(HostDriver::spin_until([&] { return shown_asked; })) << "the new icon's menu does not reach the app";
    g_object_unref(first);
}

TEST_F(Desktop, SummonShortcutHidesAndShowsTheWindow) {
    HostDriver host;
    const std::string id = std::to_string(host.xid());
    run_capture({"xdotool", "windowactivate", "--sync", id});
    // xdotool waits for the window manager's view of the focus, while GTK learns of it by a
    // separate event. Both must agree before the key is pressed.
    ASSERT_TRUE(HostDriver::spin_until([&] { return gtk_window_is_active(host.app().window()); }));

    host.press_key("ctrl+alt+m");
    // The second press must wait until the window is really unmapped; otherwise the two presses
    // could overlap and the result would depend on timing.
    ASSERT_TRUE(HostDriver::spin_until([&] { return map_state(host.xid()) == "IsUnMapped"; })) << map_state(host.xid());
    host.press_key("ctrl+alt+m");
    ASSERT_TRUE(HostDriver::spin_until([&] { return map_state(host.xid()) == "IsViewable"; })) << map_state(host.xid());
    // A mapped window need not have the focus, so summoning is checked for both.
    EXPECT_TRUE(HostDriver::spin_until([&] { return active_window() == host.xid(); })) << "summoned but not focused";
}

TEST_F(Desktop, ShortcutTextsAreReadAsUsersWriteThem) {
    struct Case {
        const char* text;
        const char* label;      // nullptr: refused
        const char* reason_has;
    };
    // The accepted spellings come out as one label with the modifiers in a fixed order:
    // "Alt+Ctrl+space" becomes "Ctrl+Alt+Space". In "Ctrl+Shift++" the last plus is the key
    // itself, while "Ctrl+" has none. F8 may stand alone, but a letter needs more than Shift.
    const Case cases[] = {
        {"Ctrl+Alt+M", "Ctrl+Alt+M", ""},
        {"ctrl + alt + m", "Ctrl+Alt+M", ""},
        {"<Control><Alt>m", "Ctrl+Alt+M", ""},
        {"Alt+Ctrl+space", "Ctrl+Alt+Space", ""},
        {"Super+F9", "Super+F9", ""},
        {"F8", "F8", ""},
        {"Ctrl+Shift++", "Ctrl+Shift+Plus", ""},
        {"M", nullptr, "Ctrl, Alt or Super"},
        {"Shift+M", nullptr, "Ctrl, Alt or Super"},
        {"Ctrl+Alt", nullptr, "no key"},
        {"Ctrl+Hyper+M", nullptr, "not a modifier"},
        {"Ctrl+Alt+Frob", nullptr, "not a key name"},
        {"Ctrl+", nullptr, "no key"},
    };
    for (const auto& c : cases) {
        const auto s = mireo::host::gtk::parse_shortcut(c.text);
        // The error may be read only when there is no value, hence the empty text on success.
        const std::string why = s ? std::string() : s.error().text;
        if (c.label) {
            ASSERT_TRUE(s.has_value()) << c.text << ": " << why;
            EXPECT_EQ(s->label, c.label) << c.text;
            guint key = 0;
            GdkModifierType mods{};
            gtk_accelerator_parse(s->accelerator.c_str(), &key, &mods);
            // GTK sets the key to 0 when it cannot parse an accelerator, so this proves that the
            // produced text is one GTK understands, not just a well-formed label.
            EXPECT_NE(key, 0u) << c.text << " -> " << s->accelerator;
        } else {
            EXPECT_FALSE(s.has_value()) << c.text << " -> " << (s ? s->label : "");
            EXPECT_NE(why.find(c.reason_has), std::string::npos) << c.text << ": " << why;
        }
    }
}

TEST_F(Desktop, SettingsShowWhetherTheShortcutWorksAndKeepItAcrossARestart) {
    // Another program holds Ctrl+Alt+K.
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    // The server counts each connection as a client of its own and refuses a second grab of the
    // same key and modifiers. This grab is what makes Ctrl+Alt+K "taken" for the host.
    XGrabKey(other, XKeysymToKeycode(other, XK_k), ControlMask | Mod1Mask, DefaultRootWindow(other), True,
             GrabModeAsync, GrabModeAsync);
    // Xlib buffers requests; the sync makes sure the server has handled the grab before the host
    // tries the same keys.
    XSync(other, False);

    {
        HostDriver host;
        host.skip_onboarding();
        host.open_settings();
        ASSERT_TRUE(host.wait_for("document.getElementById('cfg-summon-shortcut').value === 'Ctrl+Alt+M'"));
        EXPECT_EQ(host.eval("return document.getElementById('cfg-summon-shortcut-status').classList.contains('problem');"), false);

        struct Case {
            const char* typed;
            const char* field;   // what the field shows afterwards
            const char* status;  // a part of the status line
            bool problem;
        };
        // The order matters: the cases share one host, and the empty one comes last because the
        // restart below expects the shortcut to be off. A refused text stays in the field, tidied
        // when it can be read, as "ctrl+alt+k" is, and as typed when it cannot, as "Hello" is.
        const Case cases[] = {
            {"ctrl+alt+k", "Ctrl+Alt+K", "Ctrl+Alt+K is already taken by another program", true},
            {"Hello", "Hello", "\"Hello\" is not a key name", true},
            {"Super+F9", "Super+F9", "Shows Mireo from any window", false},
            {"", "", "Off.", false},
        };
        for (const auto& c : cases) {
            host.type_into("#cfg-summon-shortcut", c.typed);
            // An empty text has no keys to type, so BackSpace is what clears the field.
            if (!*c.typed) host.press_key("BackSpace");
            host.press_key("Tab");  // leaving the field applies it
            const std::string status = "document.getElementById('cfg-summon-shortcut-status')";
            // Dumping the text as JSON yields a quoted JavaScript string with its inner quotes
            // escaped, which the message around "Hello" needs.
            EXPECT_TRUE(host.wait_for(status + ".textContent.includes(" + json(c.status).dump() + ")"))
                << c.typed << ": " << host.eval("return " + status + ".textContent;");
            EXPECT_EQ(host.eval("return document.getElementById('cfg-summon-shortcut').value;"), c.field) << c.typed;
            EXPECT_EQ(host.eval("return " + status + ".classList.contains('problem');"), c.problem) << c.typed;
        }
    }
    // The grab lasts as long as its connection, so this must come after the last case.
    XCloseDisplay(other);

    HostDriver again;
    EXPECT_EQ(again.eval("return (await __HOST__.desktop.facts()).summonShortcut;"), "")
        << "turned off stays off after a restart";
}

TEST_F(Desktop, PositionAndSizeSurviveARestart) {
    int x = 0, y = 0, width = 0, height = 0;
    {
        HostDriver first;
        GtkWindow* w = first.app().window();
        gtk_window_move(w, 230, 70);
        gtk_window_resize(w, 420, 600);
        // The window manager applies the move and the resize in its own time. The host may end
        // only after both have taken effect, and the values read here are the ones the second host
        // is compared with.
        ASSERT_TRUE(HostDriver::spin_until([&] {
            gtk_window_get_size(w, &width, &height);
            gtk_window_get_position(w, &x, &y);
            return width == 420 && height == 600 && x == 230 && y == 70;
        })) << x << "," << y << " " << width << "x" << height;
    }
    HostDriver second;
    GtkWindow* w = second.app().window();
    int x2 = 0, y2 = 0, width2 = 0, height2 = 0;
    EXPECT_TRUE(HostDriver::spin_until([&] {
        gtk_window_get_size(w, &width2, &height2);
        gtk_window_get_position(w, &x2, &y2);
        return width2 == width && height2 == height && x2 == x && y2 == y;
    })) << "saved " << x << "," << y << " " << width << "x" << height << "; restored " << x2 << "," << y2 << " "
        << width2 << "x" << height2;
}

TEST_F(Desktop, AnOffScreenOrBrokenPlaceOpensAsAlwaysAndIsReplaced) {
    const std::string path = home + "/.config/mireo/window.ini";
    struct Case {
        const char* what;
        std::string content;
    };
    // Each entry is unusable for a different reason. The off-screen one has a valid size, yet its
    // 500x700 must not be used either: every case expects the default 360x640.
    const Case cases[] = {
        {"garbage", std::string("\x01\x02[[[ not a key file\n\xff", 21)},
        {"off-screen", "[Window]\nX=5000\nY=4000\nWidth=500\nHeight=700\nHidden=false\n"},
        {"no size", "[Window]\nX=10\nY=10\n"},
        {"negative size", "[Window]\nX=10\nY=10\nWidth=-5\nHeight=700\n"},
    };
    for (const auto& c : cases) {
        // An output stream creates the file but not its directories, and in a new home they may
        // not exist yet.
        fs::create_directories(fs::path(path).parent_path());
        // The temporary stream is closed at the end of this statement, so the content is on file
        // before the host starts.
        std::ofstream(path, std::ios::binary) << c.content;
        {
            HostDriver host;
            GtkWindow* w = host.app().window();
            int x = 0, y = 0, width = 0, height = 0;
            EXPECT_TRUE(HostDriver::spin_until([&] {
                gtk_window_get_size(w, &width, &height);
                gtk_window_get_position(w, &x, &y);
                return gtk_widget_get_mapped(GTK_WIDGET(w)) && width == 360 && height == 640;
            })) << c.what << ": " << width << "x" << height;
            EXPECT_TRUE(x >= 0 && x < 1024 && y >= 0 && y < 768) << c.what << ": opened at " << x << "," << y;
            // Moves to a known spot so that the file written afterwards can be told from the
            // broken one. The wait's result is not checked here; the saved X shows whether the
            // move arrived.
            gtk_window_move(w, 40, 30);
            HostDriver::spin_until([&] {
                gtk_window_get_position(w, &x, &y);
                return x == 40 && y == 30;
            });
        }
        // Read only after the host has been destroyed, when its place has been saved.
        const auto saved = mireo::host::gtk::read_place(path);
        ASSERT_TRUE(saved.has_value() && saved->full.has_value())
            << c.what << ": the next save did not replace the file: " << read_file(path);
        EXPECT_EQ(saved->full->x, 40) << c.what;
        EXPECT_EQ(saved->full->width, 360) << c.what;
    }
}

TEST_F(Desktop, StartAtLoginSwitchWritesAndRemovesTheEntryAndShowsItsRealState) {
    const std::string entry = home + "/.config/autostart/mireo.desktop";
    HostDriver host;
    host.skip_onboarding();
    host.open_settings();
    const std::string box = "document.getElementById('cfg-start-at-login')";
    ASSERT_TRUE(host.wait_for("document.getElementById('settings-desktop-section').classList.contains('available')"));
    EXPECT_EQ(host.eval("return " + box + ".checked;"), false);

    host.click("#cfg-start-at-login");
    ASSERT_TRUE(HostDriver::spin_until([&] { return fs::exists(entry); })) << "no login entry was written";
    const std::string content = read_file(entry);
    EXPECT_NE(content.find("[Desktop Entry]"), std::string::npos) << content;
    EXPECT_NE(content.find("X-GNOME-Autostart-enabled=true"), std::string::npos) << content;
    EXPECT_NE(content.find("\nExec="), std::string::npos) << content;
    EXPECT_TRUE(host.wait_for(box + ".checked"));

    host.click("#cfg-start-at-login");
    EXPECT_TRUE(HostDriver::spin_until([&] { return !fs::exists(entry); })) << "the login entry was not removed";
    EXPECT_TRUE(host.wait_for("!" + box + ".checked"));

    // An entry that the session would skip counts as off; one made elsewhere counts as on.
    host.eval("mireoPage.closeSettings();");
    std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Mireo\nExec=mireo\nX-GNOME-Autostart-enabled=false\n";
    host.open_settings();
    // The rows are filled from the facts the dialog asked for as it opened; an answer to a later ask comes after it.
    EXPECT_EQ(host.eval("await __HOST__.desktop.facts(); await new Promise((r) => setTimeout(r, 0)); return " + box +
                        ".checked;"),
              false);
    host.eval("mireoPage.closeSettings();");
    std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Mireo\nExec=mireo\n";
    host.open_settings();
    EXPECT_TRUE(host.wait_for(box + ".checked"));
}
