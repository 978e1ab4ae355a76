#include "desktop.hpp"

#include <gdk/gdkx.h>

#include <nlohmann/json.hpp>

#include "autostart.hpp"
#include "page_events.hpp"

namespace mireo::host::gtk {
namespace {

std::string config_file(const char* name) {
    g_autofree char* path = g_build_filename(g_get_user_config_dir(), "mireo", name, nullptr);
    return path;
}

// A time the window manager accepts for giving the focus: the key press's when there is one, else the X
// server's now (a second launch or a tray click carries none of its own).
guint32 focus_time(GtkWindow* window, guint32 time) {
    if (time != GDK_CURRENT_TIME) return time;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (gdk && GDK_IS_X11_WINDOW(gdk)) return gdk_x11_get_server_time(gdk);
    return GDK_CURRENT_TIME;
}

}  // namespace

Desktop::Desktop(GtkWindow* window, WebKitWebView* web_view, DesktopHooks hooks)
    : window_(window), web_view_(web_view), hooks_(std::move(hooks)), place_(window, config_file("window.ini")) {
    tray_ = std::make_unique<Tray>(TrayActions{
        .toggle_window = [this] { toggle(GDK_CURRENT_TIME); },
        .set_always_on_top =
            [this](bool on) {
                hooks_.set_always_on_top(on);
                tell_page(nlohmann::json{{"type", "always-on-top"}, {"value", on}});
            },
        .set_muted = [this](bool muted) { tell_page(nlohmann::json{{"type", "mute"}, {"value", muted}}); },
        .open_settings =
            [this] {
                summon(GDK_CURRENT_TIME);
                tell_page(nlohmann::json{{"type", "open-settings"}});
            },
        .quit = [this] { hooks_.quit(); },
    });
    shortcut_ = std::make_unique<SummonShortcut>(config_file("shortcut.ini"), [this](guint32 time) { toggle(time); });
}

Desktop::~Desktop() = default;

bool Desktop::prepare_first_show() {
    const bool was_hidden = place_.restore();
    const bool start_hidden = was_hidden && Tray::host_running_now();
    if (!start_hidden && was_hidden) place_.set_hidden(false);
    tray_->show_window_shown(!start_hidden);
    return !start_hidden;
}

bool Desktop::close_requested() {
    if (!tray_->present()) return false;
    hide();
    if (!told_hidden_) {
        told_hidden_ = true;
        tell_page(nlohmann::json{{"type", "hidden-to-tray"}});
    }
    return true;
}

void Desktop::hide() {
    place_.set_hidden(true);
    gtk_widget_hide(GTK_WIDGET(window_));
    tray_->show_window_shown(false);
}

void Desktop::summon(guint32 time) {
    if (!gtk_widget_get_visible(GTK_WIDGET(window_))) {
        place_.put_back();
        place_.set_hidden(false);
        gtk_widget_show(GTK_WIDGET(window_));
    }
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
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GdkWindow* active = gdk_screen_get_active_window(gdk_window_get_screen(gdk));
    G_GNUC_END_IGNORE_DEPRECATIONS
    const bool focused = active == gdk;
    if (active) g_object_unref(active);
    return focused;
}

}  // namespace

void Desktop::toggle(guint32 time) {
    if (gtk_widget_get_visible(GTK_WIDGET(window_)) && has_desktop_focus(window_))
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
    return f;
}

Result<void> Desktop::set_summon_shortcut(const std::string& shortcut) { return shortcut_->set(shortcut); }

Result<void> Desktop::set_start_at_login(bool on) { return gtk::set_start_at_login(on); }

void Desktop::mute_changed(bool muted) { tray_->show_muted(muted); }

void Desktop::tell_page(const nlohmann::json& detail) { gtk::tell_page(web_view_, detail); }

}  // namespace mireo::host::gtk
