#pragma once
// A stand-in tray host: owns org.kde.StatusNotifierWatcher on the session bus and records the items that register
// with it. It serves from a thread of its own, so it answers whatever the main thread is doing.

#include <gio/gio.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

private:
    void serve();

    std::thread thread_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::mutex mutex_;
    std::vector<TrayItem> items_;
    bool owned_ = false, failed_ = false;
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

}  // namespace mireo::e2e
