#pragma once
// The tray icon (a StatusNotifierItem with its menu) and whether a tray host is there to show it. Without a
// tray host nothing is shown and the app behaves as a plain window. Main thread only.

#include <gtk/gtk.h>

#include <functional>
#include <string_view>

#include "../core/i18n.hpp"
#include "../glib/handles.hpp"
#include "owned_widget.hpp"

namespace mireo::host::gtk {

struct TrayActions {
    std::function<void()> toggle_window;
    std::function<void(bool)> set_always_on_top;
    std::function<void(bool)> set_compact;
    std::function<void(bool)> set_ghost;
    std::function<void(bool)> set_muted;
    std::function<void()> open_settings;
    std::function<void()> quit;
    // A tray host came or went (present() changed).
    std::function<void(bool)> presence_changed;
};

inline constexpr std::string_view no_tray_text =
    N_("Mireo: no system tray on the session bus (no StatusNotifierWatcher); closing the window quits.");
inline constexpr std::string_view icon_refused_text =
    N_("Mireo: the system tray did not take Mireo's icon; closing the window quits.");

class Tray {
public:
    explicit Tray(TrayActions actions);
    ~Tray();  // stops watching for a tray host and for changes of language
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // Asks the session bus whether a tray host runs (before the window is first shown), without waiting on it:
    // answer(running) comes on the main loop within two seconds, unless `cancellable` is cancelled first.
    static void ask_host_running(GCancellable* cancellable, std::function<void(bool running)> answer);
    // A tray host shows the icon, so the window may hide instead of closing. The watcher's name alone is not
    // enough: it may outlive the host that draws the icons (a panel that quit beside a watcher of its own).
    bool present() const { return present_ && host_registered_ && !icon_refused_; }
    // The icon's object, once a tray host was seen (for the host's tests).
    GObject* icon() const { return indicator_.get(); }

    // The menu follows the app's state; none of these calls the actions back.
    void show_window_shown(bool shown);
    void show_always_on_top(bool on) { show(above_, on); }
    void show_compact(bool on) { show(compact_, on); }
    // The ghost's entry, and the icon itself: it asks for attention with an icon of its own while a ghost lasts.
    void show_ghost(bool on);
    void show_muted(bool muted) { show(mute_, muted); }
    // Greys the ghost's entry out where the desktop cannot let clicks through.
    void offer_ghost(bool offered);

private:
    // A check entry of the menu: the state the app is in, and the action a click on it asks for.
    struct TraySwitch {
        Tray* tray;
        const char* text;  // English, translated where it is drawn
        bool on;
        std::function<void(bool)> TrayActions::*action;
        GtkWidget* item = nullptr;  // the menu's, once it is built
    };

    void build_icon();
    void drop_icon();
    // Makes the icon anew when the tray host has not taken it a while after it was seen.
    void check_registered_later();
    void show(TraySwitch& entry, bool on);
    void show_icon_state();
    // The menu's labels and the icon's texts in the language in force.
    void draw_texts();
    // Asks the watcher whether a tray host is registered with it, and follows its answer.
    void ask_host_registered();
    void set_host_registered(bool registered);
    static void on_watcher_appeared(GDBusConnection*, const char*, const char*, gpointer self);
    static void on_watcher_vanished(GDBusConnection*, const char*, gpointer self);

    TrayActions actions_;
    guint watch_ = 0;
    guint watcher_signals_ = 0;  // the watcher's signals, while it is there
    GDBusConnection* bus_ = nullptr;  // the watch's, while the watcher is there
    glib::Owned<GCancellable> host_query_;
    bool present_ = false, told_absent_ = false, syncing_ = false;
    bool host_registered_ = true;  // as the watcher last said (one that cannot say is taken at its word)
    bool shown_ = true, ghost_offered_ = true;
    bool icon_refused_ = false;  // the tray host is there but never took the icon
    int remakes_ = 0;            // icons made anew since the tray host was seen
    glib::Source registration_check_;
    TraySwitch above_{this, N_("Always on top"), true, &TrayActions::set_always_on_top};
    TraySwitch compact_{this, N_("Avatar alone"), false, &TrayActions::set_compact};
    TraySwitch ghost_{this, N_("Ghost: clicks pass through"), false, &TrayActions::set_ghost};
    TraySwitch mute_{this, N_("Mute"), false, &TrayActions::set_muted};
    OwnedWidget<GtkWidget> menu_;
    glib::Owned<GObject> indicator_;
    GtkWidget* show_item_ = nullptr;  // menu_'s
    GtkWidget* settings_item_ = nullptr;
    GtkWidget* quit_item_ = nullptr;
    int language_listener_ = 0;
};

}  // namespace mireo::host::gtk
