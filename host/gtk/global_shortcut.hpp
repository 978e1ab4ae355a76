#pragma once
// A global shortcut: a key combination that reaches Mireo from any window (summoning the window, taking a picture
// of the screen, switching voice mode, the avatar alone or the ghost). Grabbed on the X server (under Wayland through XWayland, where it works
// while an X11 window has the focus). Main thread only.

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <mireo/result.hpp>

namespace mireo::host::gtk {

// The defaults: combinations that the common desktops and programs leave free.
inline constexpr std::string_view default_summon_shortcut = "Ctrl+Alt+M";
inline constexpr std::string_view default_capture_shortcut = "Ctrl+Alt+Shift+S";
inline constexpr std::string_view default_talk_shortcut = "Ctrl+Alt+Shift+T";
inline constexpr std::string_view default_compact_shortcut = "Ctrl+Alt+Shift+A";
inline constexpr std::string_view default_ghost_shortcut = "Ctrl+Alt+Shift+G";

struct Shortcut {
    std::string label;        // how it is shown, e.g. "Ctrl+Alt+M"
    std::string accelerator;  // the grab's form, e.g. "<Control><Alt>m"
};

// Whether the desktop session is a Wayland one (Mireo itself then runs through XWayland).
bool wayland_session();

// Reads a shortcut as users write it ("Ctrl+Alt+M", "ctrl + alt + m", "Super+F9", "<Control><Alt>m").
// On failure the reason is meant for the user.
Result<Shortcut> parse_shortcut(std::string_view text);

class GlobalShortcut {
public:
    // on_press gets the key event's time. The shortcut is read from the group `group` of the key file at
    // config_path (`fallback` when the file has none) and grabbed at once.
    GlobalShortcut(std::string config_path, std::string group, std::string_view fallback,
                   std::function<void(guint32 time)> on_press);
    ~GlobalShortcut();
    GlobalShortcut(const GlobalShortcut&) = delete;
    GlobalShortcut& operator=(const GlobalShortcut&) = delete;

    const std::string& label() const { return current_ ? current_->label : empty_; }
    // Why the shortcut does not work right now, or "", in the language in force.
    std::string problem() const;
    // Whether it is grabbed now: a press of it reaches Mireo.
    bool held() const { return grabbed_; }

    // Stores and grabs a new shortcut; "" turns it off. Fails when the text is not a shortcut (nothing changes
    // then), or when it could not be stored.
    Result<void> set(const std::string& text);

private:
    void grab();
    void release();
    static void on_key(const char* keystring, void* self);

    std::string path_;
    std::string group_;
    std::function<void(guint32)> on_press_;
    std::optional<Shortcut> current_;
    bool grabbed_ = false;
    // Kept as what went wrong rather than in words: Settings asks again after a change of language.
    enum class Problem { none, unusable, no_x11, taken } problem_ = Problem::none;
    std::string unusable_;  // the stored text that is no shortcut
    const std::string empty_;
};

}  // namespace mireo::host::gtk
