#include "desktop.hpp"

#include <gdk/gdkx.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "../core/i18n.hpp"
#include "../core/identity.hpp"
#include "../glib/main_loop.hpp"
#include "autostart.hpp"
#include "page_events.hpp"

namespace mireo::host::gtk {
namespace {

constexpr std::string_view no_way_back_text =
    N_("Ghost stays off: nothing could turn it off again. Without a tray, that takes the ghost shortcut; set one "
       "that works in Settings › Desktop.");
// The element the screen button's press is on, and what the picture shortcut stands for.
const PressTarget screen_press{{"data-press", "screen"}};

constexpr std::string_view no_way_back_wayland_text =
    N_("Ghost stays off: nothing could turn it off again. On this Wayland desktop Mireo's shortcuts reach it only "
       "while an X11 window has the focus, so ghost needs a tray to be turned off again.");
constexpr std::string_view way_back_gone_text =
    N_("Ghost is off again: neither a tray nor a working ghost shortcut was left to turn it off.");

constexpr const char* hidden_summary = N_("Mireo is still running");
constexpr const char* hidden_body = N_("Click its icon in the tray, or press the summon shortcut, to bring it back.");

// Says on the desktop (its notifications) that the window went to the tray. The chat is no place for it: nobody
// reads it there until the window is back, when it no longer holds. Where no notification service runs, the
// standard error says it.
void tell_desktop_hidden_to_tray() {
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return;
    const std::string summary = tr(hidden_summary), body = tr(hidden_body);
    g_dbus_connection_call(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify",
        g_variant_new("(susss@as@a{sv}i)", std::string(product_name).c_str(), 0u, "mireo", summary.c_str(),
                      body.c_str(), g_variant_new_strv(nullptr, 0),
                      g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0), -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
            g_autoptr(GError) error = nullptr;
            g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (!reply) std::fprintf(stderr, "Mireo: %s %s\n", tr(hidden_summary).c_str(), tr(hidden_body).c_str());
        },
        nullptr);
}

std::string config_file(const char* name) {
    g_autofree char* path = g_build_filename(g_get_user_config_dir(), "mireo", name, nullptr);
    return path;
}

// A time the window manager accepts for giving the focus: the key press's when there is one, else the X
// server's now (a second launch or a tray click carries none of its own).
guint32 focus_time(GtkWindow* window, guint32 time) {
    if (time != GDK_CURRENT_TIME) return time;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    // The server is asked only when the request brought no time. Before the window is realized, or
    // off X11, there is nothing to ask and GDK_CURRENT_TIME is passed on.
    if (gdk && GDK_IS_X11_WINDOW(gdk)) return gdk_x11_get_server_time(gdk);
    return GDK_CURRENT_TIME;
}

}  // namespace

Desktop::Desktop(GtkWindow* window, WebKitWebView* web_view, PressCheck& presses, DesktopHooks hooks)
    : window_(window),
      web_view_(web_view),
      hooks_(std::move(hooks)),
      presses_(presses),
      notices_([this](const std::string& tag) {
          summon(GDK_CURRENT_TIME);
          tell_page(nlohmann::json{{"type", "notice-activated"}, {"tag", tag}});
      }),
      place_(window, config_file("window.ini")),
      modes_(window, web_view) {
    tray_ = std::make_unique<Tray>(TrayActions{
        .toggle_window = [this] { toggle(GDK_CURRENT_TIME); },
        .set_always_on_top =
            [this](bool on) {
                hooks_.set_always_on_top(on);
                tell_page(nlohmann::json{{"type", "always-on-top"}, {"value", on}});
            },
        .set_compact = [this](bool on) { switch_compact(on); },
        .set_ghost = [this](bool on) { set_ghost(on); },
        .set_muted = [this](bool muted) { tell_page(nlohmann::json{{"type", "mute"}, {"value", muted}}); },
        .open_settings =
            [this] {
                summon(GDK_CURRENT_TIME);
                tell_page(nlohmann::json{{"type", "open-settings"}});
            },
        .quit = [this] { hooks_.quit(); },
        .presence_changed = [this](bool) { keep_a_way_back(); },
    });
    tray_->offer_ghost(modes_.ghost_unavailable().empty());
    const std::string shortcuts = config_file("shortcut.ini");
    shortcut_ = std::make_unique<GlobalShortcut>(shortcuts, "Summon", default_summon_shortcut,
                                                 [this](guint32 time) { toggle(time); });
    // A default that the user has meanwhile given to another shortcut stays off rather than grabbed twice.
    const auto unless_taken = [this](std::string_view fallback) {
        for (const auto* other : {shortcut_.get(), capture_shortcut_.get(), talk_shortcut_.get(),
                                  compact_shortcut_.get()})
            if (other && other->label() == fallback) return std::string_view();
        return fallback;
    };
    // The page takes the picture, as for its button: one way in, whatever pressed it.
    capture_shortcut_ = std::make_unique<GlobalShortcut>(
        shortcuts, "Capture", unless_taken(default_capture_shortcut),
        [this](guint32) {
            presses_.grant(screen_press);
            tell_page(nlohmann::json{{"type", "capture-screen"}});
        });
    talk_shortcut_ = std::make_unique<GlobalShortcut>(shortcuts, "Talk", unless_taken(default_talk_shortcut),
                                                      [this](guint32 time) {
                                                          // Voice mode works without the focus: a window
                                                          // already showing keeps the user where they are.
                                                          if (!showing()) summon(time);
                                                          tell_page(nlohmann::json{{"type", "talk"}});
                                                      });
    compact_shortcut_ = std::make_unique<GlobalShortcut>(shortcuts, "Compact", unless_taken(default_compact_shortcut),
                                                         [this](guint32 time) {
                                                             // A hidden window comes back as the avatar alone.
                                                             const bool hidden = !showing();
                                                             if (hidden) summon(time);
                                                             switch_compact(hidden || !modes_.compact());
                                                         });
    ghost_shortcut_ = std::make_unique<GlobalShortcut>(shortcuts, "Ghost", unless_taken(default_ghost_shortcut),
                                                       [this](guint32 time) {
                                                           const bool hidden = !showing();
                                                           if (hidden) summon(time);
                                                           set_ghost(hidden || !modes_.ghost());
                                                       });
    screen_capture_ = std::make_unique<ScreenCapture>(
        window_, ScreenCapture::Hooks{.step_aside = [this] { gtk_widget_hide(GTK_WIDGET(window_)); },
                                      .step_back = [this] { summon(GDK_CURRENT_TIME); }});
}

Desktop::~Desktop() { g_cancellable_cancel(first_show_asked_.get()); }

void Desktop::prepare_first_show(std::function<void(bool show)> show) {
    const bool was_hidden = place_.restore();
    if (place_.mode() == WindowMode::compact) {
        modes_.set_compact(true, place_.geometry());
        tray_->show_compact(true);
    }
    const auto decided = [this, show = std::move(show)](bool start_hidden) {
        if (!start_hidden) place_.set_hidden(false);
        tray_->show_window_shown(!start_hidden);
        show(!start_hidden);
    };
    if (!was_hidden) return decided(false);
    Tray::ask_host_running(first_show_asked_.get(), decided);
}

bool Desktop::close_requested() {
    if (!tray_->present()) return false;
    hide();
    if (!told_hidden_) {
        told_hidden_ = true;
        tell_desktop_hidden_to_tray();
    }
    return true;
}

void Desktop::hide() {
    place_.set_hidden(true);
    gtk_widget_hide(GTK_WIDGET(window_));
    tray_->show_window_shown(false);
}

void Desktop::summon(guint32 time) {
    if (modes_.ghost()) {
        modes_.set_ghost(false);
        tell_modes();
    }
    // Only a hidden window is put back at its place, and before it is shown; one already visible
    // is left where the user has it and just raised.
    if (!gtk_widget_get_visible(GTK_WIDGET(window_))) {
        place_.put_back();
        place_.set_hidden(false);
        gtk_widget_show(GTK_WIDGET(window_));
    }
    // A minimised window still counts as visible to GTK, so it skips the branch above and needs
    // this call to come back.
    gtk_window_deiconify(window_);
    gtk_window_present_with_time(window_, focus_time(window_, time));
    tray_->show_window_shown(true);
}

namespace {

// Whether the window has the focus as the window manager sees it. The shortcut's own key grab takes the
// keyboard focus away from the window for a moment, so GTK's view would always say "not active" here.
bool has_desktop_focus(GtkWindow* window) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return gtk_window_is_active(window);
    // The deprecated call returns a new reference, which g_autoptr drops, or null, which compares
    // unequal and so means no focus.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    g_autoptr(GdkWindow) active = gdk_screen_get_active_window(gdk_window_get_screen(gdk));
    G_GNUC_END_IGNORE_DEPRECATIONS
    return active == gdk;
}

}  // namespace

bool Desktop::showing() const {
    // Unlike plain GTK visibility, this counts a minimised window as not showing. Without a
    // GdkWindow there is no state to read and visibility alone decides.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    return gtk_widget_get_visible(GTK_WIDGET(window_)) && !(gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED));
}

// A visible window that lacks the focus is raised, not hidden. Used twice from another program,
// the shortcut first brings the window forward and then hides it.
void Desktop::toggle(guint32 time) {
    // A ghost is brought back rather than hidden: it cannot be clicked, so this is the way back to it.
    if (!modes_.ghost() && gtk_widget_get_visible(GTK_WIDGET(window_)) && has_desktop_focus(window_))
        hide();
    else
        summon(time);
}

void Desktop::always_on_top_changed(bool on) { tray_->show_always_on_top(on); }

DesktopFacts Desktop::desktop_facts() {
    DesktopFacts f;
    f.tray = tray_->present();
    f.summon_shortcut = shortcut_->label();
    f.summon_problem = shortcut_->problem();
    f.start_at_login = start_at_login_enabled();
    f.capture_shortcut = capture_shortcut_->label();
    f.capture_problem = capture_shortcut_->problem();
    f.talk_shortcut = talk_shortcut_->label();
    f.talk_problem = talk_shortcut_->problem();
    f.screen_capture = std::string(method_name(capture_method()));
    f.compact = modes_.compact();
    f.compact_shortcut = compact_shortcut_->label();
    f.compact_problem = compact_shortcut_->problem();
    f.compact_edge = compact_edge;
    f.ghost = modes_.ghost();
    f.ghost_shortcut = ghost_shortcut_->label();
    f.ghost_problem = ghost_shortcut_->problem();
    f.ghost_unavailable = modes_.ghost_unavailable();
    f.ghost_ways_back = ghost_ways_back();
    f.shortcuts_through_xwayland = wayland_session();
    f.composited = modes_.composited();
    return f;
}

Result<void> Desktop::set_shortcut(GlobalShortcut& which, const std::string& text) {
    if (auto parsed = parse_shortcut(text); parsed) {
        const std::pair<const GlobalShortcut*, const char*> others[] = {
            {shortcut_.get(), N_("{shortcut} is already Mireo's summon shortcut; choose another one.")},
            {capture_shortcut_.get(), N_("{shortcut} is already Mireo's screen picture shortcut; choose another one.")},
            {talk_shortcut_.get(), N_("{shortcut} is already Mireo's talk shortcut; choose another one.")},
            {compact_shortcut_.get(), N_("{shortcut} is already Mireo's avatar alone shortcut; choose another one.")},
            {ghost_shortcut_.get(), N_("{shortcut} is already Mireo's ghost shortcut; choose another one.")}};
        for (const auto& [other, taken] : others)
            if (other != &which && other->label() == parsed->label)
                return failure(fill(tr(taken), {{"shortcut", parsed->label}}));
    }
    return which.set(text);
}

Result<void> Desktop::set_summon_shortcut(const std::string& shortcut) { return set_shortcut(*shortcut_, shortcut); }

Result<void> Desktop::set_capture_shortcut(const std::string& shortcut) {
    return set_shortcut(*capture_shortcut_, shortcut);
}

Result<void> Desktop::set_talk_shortcut(const std::string& shortcut) { return set_shortcut(*talk_shortcut_, shortcut); }

Result<void> Desktop::set_compact_shortcut(const std::string& shortcut) {
    return set_shortcut(*compact_shortcut_, shortcut);
}

Result<void> Desktop::set_ghost_shortcut(const std::string& shortcut) {
    auto set = set_shortcut(*ghost_shortcut_, shortcut);
    // Checked whether or not the change succeeded, as the ghost may have lost its shortcut. The
    // caller still gets the result of the change itself.
    keep_a_way_back();
    return set;
}

Result<void> Desktop::set_compact(bool on) {
    switch_compact(on);
    return {};
}

void Desktop::switch_compact(bool on) {
    if (on == modes_.compact()) return;
    // The argument is evaluated first, so place_ has moved to the new mode before modes_ changes
    // the window with the geometry it returns.
    modes_.set_compact(on, place_.switch_mode(on ? WindowMode::compact : WindowMode::full));
    tell_modes();
}

void Desktop::set_ghost(bool on) {
    // Only turning on can be refused; turning off goes through. A reason from modes_ takes
    // precedence over the missing way back.
    if (on && !modes_.ghost()) {
        std::string refused = modes_.ghost_unavailable();
        if (refused.empty()) refused = no_way_back();
        if (!refused.empty()) return tell_modes(refused);
    }
    if (on != modes_.ghost()) modes_.set_ghost(on);
    // Sent even when nothing changed, so a tray entry that was just clicked shows the real state
    // again.
    tell_modes();
}

std::vector<std::string> Desktop::ghost_ways_back() const {
    std::vector<std::string> ways;
    if (tray_->present()) ways.emplace_back("tray");
    // Through XWayland a grab reaches Mireo only while an X11 window has the focus: no sure way back.
    if (ghost_shortcut_->held() && !wayland_session()) ways.emplace_back("shortcut");
    return ways;
}

std::string Desktop::no_way_back() const {
    if (!ghost_ways_back().empty()) return {};
    return tr(wayland_session() ? no_way_back_wayland_text : no_way_back_text);
}

void Desktop::keep_a_way_back() {
    if (!modes_.ghost() || no_way_back().empty()) return;
    modes_.set_ghost(false);
    tell_modes(tr(way_back_gone_text));
}

void Desktop::tell_modes(const std::string& reason) {
    // The modes are read from modes_, not from what was asked, so a refused ghost is reported as
    // ghost false together with its reason.
    tray_->show_compact(modes_.compact());
    tray_->show_ghost(modes_.ghost());
    nlohmann::json detail{{"type", "window-mode"}, {"compact", modes_.compact()}, {"ghost", modes_.ghost()}};
    if (!reason.empty()) {
        detail["reason"] = reason;
        // Also where it is read when the page is not: the window may be hidden, the page still loading.
        std::fprintf(stderr, "Mireo: %s\n", reason.c_str());
    }
    tell_page(detail);
}

void Desktop::capture_screen(std::function<void(Result<ScreenPicture>)> done) {
    // Only the screen button's own press or the shortcut: a click elsewhere in the window, or a space typed in the
    // message box, is no ask for a picture.
    presses_.check(screen_press, [this, done = std::move(done)](bool pressed) mutable {
        if (pressed) return screen_capture_->capture(std::move(done));
        glib::post_to_main([done = std::move(done)] {
            done(failure(tr("Mireo takes a picture of the screen only right after you press its screen button or "
                            "the screen picture shortcut. Nothing was taken.")));
        });
    });
}

bool Desktop::notify(const std::string& tag, const std::string& title, const std::string& body) {
    if (!out_of_view()) return false;
    notices_.show(tag, title, body);
    return true;
}

bool Desktop::out_of_view() const {
    if (!showing() || modes_.ghost()) return true;
    // On another workspace than the one shown (the window manager says where each window is).
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return false;
    const guint32 on = gdk_x11_window_get_desktop(gdk);
    return on != 0xFFFFFFFF && on != gdk_x11_screen_get_current_desktop(gdk_window_get_screen(gdk));
}

// The gtk:: is needed: the bare name would find this method and call itself without end.
Result<void> Desktop::set_start_at_login(bool on) { return gtk::set_start_at_login(on); }

// Carries the mute state to the tray; the tray's own mute entry goes the other way, as a message
// to the page.
void Desktop::mute_changed(bool muted) { tray_->show_muted(muted); }

void Desktop::tell_page(const nlohmann::json& detail) { gtk::tell_page(web_view_, detail); }

}  // namespace mireo::host::gtk
