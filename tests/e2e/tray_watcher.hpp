#pragma once
// A stand-in tray host: owns org.kde.StatusNotifierWatcher on the session bus and records the items that register
// with it. It serves from a thread of its own, so it answers whatever the main thread is doing.

#include <gio/gio.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "stand_in_service.hpp"

namespace mireo::e2e {

struct TrayItem {
    std::string bus_name;     // the registering connection
    std::string object_path;  // where its StatusNotifierItem lives
};

class TestTrayWatcher {
public:
    TestTrayWatcher();  // returns once the name is owned (or the test has failed)
    ~TestTrayWatcher();

    std::vector<TrayItem> items();
    // The tray host that draws the icons registers with this watcher, or goes while the watcher stays (a panel
    // that quit beside a watcher of its own process): the property changes and the watcher's signal says so.
    void set_host_registered(bool registered);

private:
    void serve();

    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;  // the thread's, while its loop runs
    std::mutex mutex_;
    std::vector<TrayItem> items_;
    bool owned_ = false, failed_ = false;
    bool host_registered_ = true;
};

// A stand-in notification service: owns org.freedesktop.Notifications on a connection of its own, records each
// notice and what was closed, and can activate a notice as a click on it does. Served on the main loop, which the
// tests turn while they wait.
class TestNotifications {
public:
    struct Notice {
        guint32 id;
        guint32 replaces;
        std::string app, summary, body;
        std::vector<std::string> actions;
    };

    TestNotifications();  // returns once the name is owned; throws when it is not
    TestNotifications(const TestNotifications&) = delete;
    TestNotifications& operator=(const TestNotifications&) = delete;

    const std::vector<Notice>& shown() const { return shown_; }
    const std::vector<guint32>& closed() const { return closed_; }
    // What a click on the notice does: its default action.
    void activate(guint32 id);

private:
    void on_call(const char* sender, const char* method, GVariant* parameters, GDBusMethodInvocation* invocation);

    guint32 next_id_ = 0;
    std::string client_;
    std::vector<Notice> shown_;
    std::vector<guint32> closed_;
    StandInService service_;  // last: it may call on_call() as soon as it is made
};

// One entry of a dbusmenu layout, as a tray host would show it.
struct MenuEntry {
    int id = 0;
    std::string label, toggle_type, type;
    int toggle_state = -1;
};

// Calls a method on the session bus without blocking the main loop (the app under test may be serving it on this
// very thread). Returns null when the call failed; *error then says why.
GVariant* call_on_session_bus(const std::string& bus_name, const std::string& path, const std::string& interface,
                              const std::string& method, GVariant* parameters, std::string* error);

// The item's menu entries (top level), read through com.canonical.dbusmenu.
std::vector<MenuEntry> tray_menu(const TrayItem& item, std::string* error);
// Clicks the entry with the given label, as a tray host does when the user picks it.
bool click_tray_entry(const TrayItem& item, const std::string& label, std::string* error);
// A text property of the item's StatusNotifierItem ("Status", "Title", ...), or "(why not)".
std::string tray_item_property(const TrayItem& item, const char* name);

}  // namespace mireo::e2e
