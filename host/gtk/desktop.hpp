#pragma once
// How the main window lives on the desktop: a tray icon to hide it to, global shortcuts to summon it, to take a
// picture of the screen, to talk, to show the avatar alone and to make it a ghost, its remembered place (one for
// each of its modes) and starting at login, and pictures of the screen it is on. Offers the page the matching
// operations and tells the page what the tray and the shortcuts asked for. Main thread only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>

#include <nlohmann/json.hpp>
#include <memory>
#include <string>
#include <vector>

#include "../core/platform.hpp"
#include "notices.hpp"
#include "press_check.hpp"
#include "global_shortcut.hpp"
#include "screen_capture.hpp"
#include "tray.hpp"
#include "window_modes.hpp"
#include "window_place.hpp"

namespace mireo::host::gtk {

struct DesktopHooks {
    std::function<void(bool)> set_always_on_top;  // applies the window's keep-above state
    std::function<void()> quit;
};

class Desktop final : public DesktopShell {
public:
    // The folder for the remembered place and the shortcut: $XDG_CONFIG_HOME/mireo.
    // `presses`: the user's presses, which the screen picture waits for (the app's, outliving this).
    Desktop(GtkWindow* window, WebKitWebView* web_view, PressCheck& presses, DesktopHooks hooks);
    ~Desktop() override;

    // Before the window is first shown: puts it at its remembered place, in its remembered mode, and says with
    // show(false) that it should start hidden (it was hidden to the tray last time and a tray host is there now),
    // else show(true). When it was hidden last time, the answer waits for the session bus (two seconds at most),
    // on the main loop; else it comes at once.
    void prepare_first_show(std::function<void(bool show)> show);
    // The user closes the window: true when it was hidden to the tray instead (then it must not close).
    bool close_requested();
    // Shows the window, raises it and gives it the focus (a second launch, the shortcut, the tray); a ghost is a
    // ghost no more.
    void summon(guint32 time);
    // Turns the ghost on or off (its shortcut, the tray). Refused, saying why, when nothing could turn it off again.
    void set_ghost(bool on);
    // The window's keep-above state changed, whoever changed it.
    void always_on_top_changed(bool on);

    DesktopFacts desktop_facts() override;
    Result<void> set_summon_shortcut(const std::string& shortcut) override;
    Result<void> set_start_at_login(bool on) override;
    void mute_changed(bool muted) override;
    Result<void> set_capture_shortcut(const std::string& shortcut) override;
    Result<void> set_talk_shortcut(const std::string& shortcut) override;
    Result<void> set_compact_shortcut(const std::string& shortcut) override;
    Result<void> set_ghost_shortcut(const std::string& shortcut) override;
    Result<void> set_compact(bool on) override;
    void capture_screen(std::function<void(Result<ScreenPicture>)> done) override;
    bool notify(const std::string& tag, const std::string& title, const std::string& body) override;
    void withdraw_notice(const std::string& tag) override { notices_.withdraw(tag); }

private:
    void hide();
    void toggle(guint32 time);
    bool showing() const;
    // Sets one of the shortcuts, refusing a combination another of Mireo's shortcuts already has.
    Result<void> set_shortcut(GlobalShortcut& which, const std::string& text);
    // The avatar alone, or the full window, at the place kept for it.
    void switch_compact(bool on);
    // What could surely turn a ghost off again right now ("tray", "shortcut").
    std::vector<std::string> ghost_ways_back() const;
    // Why a ghost could not be turned off again right now (none of those), or "".
    std::string no_way_back() const;
    // A ghost whose last way back has gone is turned off, saying why.
    void keep_a_way_back();
    // Tells the page and the tray the window's modes; `reason`, when there is one, says why the ghost is not on.
    void tell_modes(const std::string& reason = {});
    void tell_page(const nlohmann::json& detail);
    // Hidden, minimised, a ghost, or on a workspace not shown: the user does not see the window now.
    bool out_of_view() const;

    GtkWindow* window_;
    WebKitWebView* web_view_;
    DesktopHooks hooks_;
    PressCheck& presses_;
    Notices notices_;
    WindowPlace place_;
    WindowModes modes_;
    std::unique_ptr<Tray> tray_;
    std::unique_ptr<GlobalShortcut> shortcut_;
    std::unique_ptr<GlobalShortcut> capture_shortcut_;
    std::unique_ptr<GlobalShortcut> talk_shortcut_;
    std::unique_ptr<GlobalShortcut> compact_shortcut_;
    std::unique_ptr<GlobalShortcut> ghost_shortcut_;
    std::unique_ptr<ScreenCapture> screen_capture_;
    bool told_hidden_ = false;
    // Cancels the first show's question to the bus when the desktop goes first.
    glib::Owned<GCancellable> first_show_asked_{g_cancellable_new()};
};

}  // namespace mireo::host::gtk
