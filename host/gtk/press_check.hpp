#pragma once
// The user's own presses, for the page calls that may only follow one: a picture of the screen, a decision on what
// the agent asks. What the page asks is not the user's word: the host itself must have seen the press (a real mouse
// press on the page, or one of the keys that press a focused button: Return, Enter, space; or a press the host
// made for it, its global shortcut), just before, and on the very element the call is for. Where the press was is
// looked up in a script world of the host's own, which the page's scripts cannot reach or replace. Each press
// answers one check. Main thread only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "../core/platform.hpp"
#include "../glib/handles.hpp"

namespace mireo::host::gtk {

// How long after the press the page's call is taken as its answer.
inline constexpr std::chrono::milliseconds press_fresh{1000};

class PressCheck {
public:
    // Watches the key presses on `window` and the mouse presses on `page` (the web view in it).
    PressCheck(GtkWindow* window, WebKitWebView* page);
    ~PressCheck();
    PressCheck(const PressCheck&) = delete;
    PressCheck& operator=(const PressCheck&) = delete;

    // A press the host saw by other means (its global shortcut), which stands for the element `target` names.
    void grant(PressTarget target);
    // Whether the last press, fresh, was on the element `target` names (see WindowShell::check_press).
    void check(PressTarget target, std::function<void(bool)> done);

private:
    struct Press {
        enum class How { pointer, key, granted } how;
        gint64 at;           // monotonic microseconds
        double x = 0, y = 0;  // the pointer's, in the page's own pixels
        PressTarget granted;
    };
    void pressed(Press press) { last_ = std::move(press); }

    WebKitWebView* page_;
    std::optional<Press> last_;
    glib::SignalHandler key_, button_;
    glib::Owned<GCancellable> cancellable_{g_cancellable_new()};
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace mireo::host::gtk
