#pragma once
// What the host core needs from the platform it runs on. The GTK/WebKitGTK backend implements these; a
// Cocoa/WKWebView backend would implement the same. Every member is called on the main thread, and every
// callback must be invoked on the main thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <mireo/commands/commands.hpp>
#include <mireo/result.hpp>
#include <nlohmann/json.hpp>

#include "pending_reply.hpp"

namespace mireo::host {

struct WindowFacts {
    bool always_on_top = false, focused = false, maximized = false, minimized = false, fullscreen = false,
         visible = false, decorated = true;
    int inner_x = 0, inner_y = 0, inner_width = 0, inner_height = 0;  // logical points
    int outer_x = 0, outer_y = 0, outer_width = 0, outer_height = 0;
    double scale_factor = 1.0;
    std::string title;
};

// The page's element that a press must have been on for a page call to stand for it: every one of these attributes
// with this value (e.g. {"data-press", "screen"}).
using PressTarget = std::vector<std::pair<std::string, std::string>>;

class WindowShell {
public:
    virtual ~WindowShell() = default;
    // Queues the change; it takes effect on a later turn of the main loop.
    virtual void queue_always_on_top(bool on) = 0;
    virtual WindowFacts window_facts() = 0;
    // Hands the address to the system's opener without waiting for it.
    virtual Result<void> open_external(const std::string& address) = 0;
    // Why the folder that keeps the page's storage cannot be written, or "" when it can. The web view does not
    // tell the page when its storage goes nowhere.
    virtual std::string data_folder_problem() { return {}; }
    // Whether the user's own last press, within the last second, was on the element `target` names: a real mouse
    // press on the page, or Return, Enter or space with that element focused (or a press the host itself made for
    // it, such as a global shortcut). Each press answers one check; `done` is called once. A page call alone never
    // passes: a backend that cannot tell refuses.
    virtual void check_press(PressTarget target, std::function<void(bool pressed)> done) {
        (void)target;
        done(false);
    }
};

// How the app lives on the desktop beyond its window: the tray, the global shortcuts, start at login, the avatar
// alone and the ghost. A backend without these simply offers none (the bridge then refuses the page's desktop operations).
struct DesktopFacts {
    bool tray = false;               // a tray host shows the app's icon: closing the window hides it
    std::string summon_shortcut;     // as the user writes it, e.g. "Ctrl+Alt+M"; empty: turned off
    std::string summon_problem;      // why the shortcut does not work, or ""
    bool start_at_login = false;     // the login entry exists and is enabled
    std::string capture_shortcut;    // takes a picture of the screen for the next message; empty: turned off
    std::string capture_problem;
    std::string talk_shortcut;       // switches voice mode on or off, showing the window first; empty: turned off
    std::string talk_problem;
    std::string screen_capture;      // where pictures of the screen come from: "x11" (the X server) or "portal"
    // The avatar alone: the window shrunk to the avatar, without the chat, moved by the band along its border.
    bool compact = false;
    std::string compact_shortcut;    // switches the avatar alone on or off; empty: turned off
    std::string compact_problem;
    int compact_edge = 0;            // the width of the band that moves it, in logical pixels
    // The ghost: pointer and clicks pass through the window, which fades. Off at every start; switched only by its
    // shortcut and the tray (and turned off by the summon shortcut), never from the page, which cannot be clicked
    // while it lasts.
    bool ghost = false;
    std::string ghost_shortcut;
    std::string ghost_problem;
    std::string ghost_unavailable;   // why this desktop cannot let clicks pass through, or ""
    // What could turn a ghost off again right now, each sure to reach Mireo: "tray" (its menu), "shortcut" (the
    // ghost shortcut). Without any, a ghost is refused, and one that lasts ends.
    std::vector<std::string> ghost_ways_back;
    // The global shortcuts are grabbed through XWayland on a Wayland session: they reach Mireo only while an X11
    // window has the focus, so none counts as a sure way back out of a ghost.
    bool shortcuts_through_xwayland = false;
    bool composited = false;         // a compositor draws the window, so a ghost is seen to fade
};

// A picture of the screen, scaled and encoded for the gateway.
struct ScreenPicture {
    std::string mime_type;  // "image/jpeg" or "image/png"
    std::string bytes;      // the encoded image
    int width = 0, height = 0;
};

class DesktopShell {
public:
    virtual ~DesktopShell() = default;
    virtual DesktopFacts desktop_facts() = 0;
    // Stores and grabs the shortcut; "" turns it off. Fails when the text is no shortcut at all (nothing changes
    // then); a shortcut that is stored but cannot be grabbed shows in summon_problem.
    virtual Result<void> set_summon_shortcut(const std::string& shortcut) = 0;
    // Writes or removes the login entry.
    virtual Result<void> set_start_at_login(bool on) = 0;
    // The page's mute changed (by its own controls or on the tray's request).
    virtual void mute_changed(bool muted) = 0;
    // Stores and grabs the other global shortcuts, as set_summon_shortcut does.
    virtual Result<void> set_capture_shortcut(const std::string& shortcut) = 0;
    virtual Result<void> set_talk_shortcut(const std::string& shortcut) = 0;
    virtual Result<void> set_compact_shortcut(const std::string& shortcut) = 0;
    virtual Result<void> set_ghost_shortcut(const std::string& shortcut) = 0;
    // Shows the avatar alone, or the full window again.
    virtual Result<void> set_compact(bool on) = 0;
    // Takes a picture of the screen the window is on, without the window in it; `done` is called once, later.
    virtual void capture_screen(std::function<void(Result<ScreenPicture>)> done) = 0;
    // A desktop notification, shown only while the window is out of the user's view (hidden, minimised, on another
    // workspace, a ghost); one with the same tag replaces it. Activating it brings the window back and tells the
    // page {type: 'notice-activated', tag}. Returns whether it was shown.
    virtual bool notify(const std::string& tag, const std::string& title, const std::string& body) = 0;
    virtual void withdraw_notice(const std::string& tag) = 0;
};

// This computer's own voice: the desktop's speech service (speech-dispatcher on Linux, the system synthesizer
// elsewhere), which speaks a reply's pieces when the avatar cannot. The user's own voice and rate come from the
// service's configuration. One piece is spoken at a time; the page sends the next once the last one ended.
class SystemVoice {
public:
    // How a piece ended: spoken to its end, stopped (by stop(), or by the service for another client), or failed
    // (the service took it but never began, or never ended it, within a bound: no sound server, say).
    enum class PieceEnd { spoken, stopped, failed };
    struct Events {
        std::function<void(std::uint64_t piece)> began;
        std::function<void(std::uint64_t piece, PieceEnd end, const std::string& problem)> ended;
    };
    struct Piece {
        std::string text;
        std::string language;  // a language tag ("de", "pt-BR"); "" or one the service has no voice for: the user's
        int volume = 100;      // 0 to 100 of the user's own volume
    };
    virtual ~SystemVoice() = default;
    // Called on the main thread, like every event.
    virtual void set_events(Events events) = 0;
    // Connects to the service (once; again after it went away) so that the first piece need not wait for it.
    // `done` once: "" when it is there, else why not, in a line the page shows.
    virtual void prepare(std::function<void(std::string problem)> done) = 0;
    // Hands one piece to the service; `done` once, with the piece's number (which its events carry) or why the
    // service took nothing.
    virtual void speak(Piece piece, std::function<void(Result<std::uint64_t>)> done) = 0;
    // Silences the piece being spoken and drops what was handed but not begun; their `ended` says `stopped`.
    virtual void stop() = 0;
};

class CredentialStore {
public:
    using Done = std::function<void(commands::Outcome)>;
    virtual ~CredentialStore() = default;
    // Success text: the token, or "" when none is stored.
    virtual void read_token(Done done) = 0;
    // Empty token: remove the item (a missing item counts as removed). Success text: "".
    virtual void write_token(std::string token, Done done) = 0;

    // The link's own secrets, kept beside the token and never shown to the page: `account` names what the item
    // holds, `gateway` (may be empty) the gateway it belongs to. Answers as for the token.
    virtual void read_secret(std::string account, std::string gateway, Done done) = 0;
    virtual void write_secret(std::string account, std::string gateway, std::string value, Done done) = 0;
};

// The live link to the gateway's own client protocol (host/link). A backend without it offers none: the bridge
// then refuses the page's link operations.
class GatewayLink {
public:
    struct Settings {
        bool enabled = false;
        std::string address;  // the gateway's http(s) address, as the page keeps it
        std::string token;    // the shared gateway token or password, as the page has it (never empty: a link
                              // asked for without one is off)
    };
    virtual ~GatewayLink() = default;
    // Starts, restarts or stops the link. Fails, changing nothing, for an address the link cannot use.
    virtual Result<void> configure(Settings settings) = 0;
    // The link's state as the page is told it: { type: 'link', state, reason?, requestId?, command? }.
    virtual nlohmann::json status() = 0;
    // One call on the live link. The answer is the gateway's payload, or an error text the page shows.
    virtual void request(std::string method, nlohmann::json params, std::chrono::milliseconds timeout,
                         PendingReply answer) = 0;

    // What the agent waits for the user on (its approvals and questions in Mireo's session), oldest first.
    virtual nlohmann::json pending_asks() = 0;
    // The user's answer to one of them ({kind, id, decision} or {kind, id, answers | skip}); refused, with nothing
    // sent, unless it names an ask pending and an answer the gateway offers for it.
    virtual void resolve_ask(nlohmann::json resolve, PendingReply answer) = 0;
    // Denies every approval and skips every question of a run the user stopped.
    virtual void dismiss_asks(const std::string& run_id) = 0;
};

}  // namespace mireo::host
