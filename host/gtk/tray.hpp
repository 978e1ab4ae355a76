#pragma once
// The tray icon (a StatusNotifierItem with its menu) and whether a tray host is there to show it. Without a
// tray host nothing is shown and the app behaves as a plain window. Main thread only.

#include <gtk/gtk.h>

#include <functional>
#include <string_view>

#include "../glib/handles.hpp"
#include "owned_widget.hpp"

namespace mireo::host::gtk {

struct TrayActions {
    std::function<void()> toggle_window;
    std::function<void(bool)> set_always_on_top;
    std::function<void(bool)> set_muted;
    std::function<void()> open_settings;
    std::function<void()> quit;
};

inline constexpr std::string_view no_tray_text =
    "Mireo: no system tray on the session bus (no StatusNotifierWatcher); closing the window quits.";

class Tray {
public:
    explicit Tray(TrayActions actions);
    ~Tray();  // stops watching for a tray host
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // Asks the session bus right now whether a tray host runs (used before the window is first shown).
    static bool host_running_now();
    // A tray host shows the icon, so the window may hide instead of closing.
    bool present() const { return present_; }

    // The menu follows the app's state; none of these calls the actions back.
    void show_window_shown(bool shown);
    void show_always_on_top(bool on);
    void show_muted(bool muted);

private:
    void build_icon();
    static void on_watcher_appeared(GDBusConnection*, const char*, const char*, gpointer self);
    static void on_watcher_vanished(GDBusConnection*, const char*, gpointer self);

    TrayActions actions_;
    guint watch_ = 0;
    bool present_ = false, told_absent_ = false, syncing_ = false;
    bool shown_ = true, always_on_top_ = true, muted_ = false;
    OwnedWidget<GtkWidget> menu_;
    glib::Owned<GObject> indicator_;
    GtkWidget *show_item_ = nullptr, *above_item_ = nullptr, *mute_item_ = nullptr;  // menu_'s
};

}  // namespace mireo::host::gtk
