#pragma once
// Drives the real application in-process: the GTK window, the WebKit web view with the embedded page, the
// bridge, the commands and the Secret Service. Tests run inside scripts/desktop-session.sh (Xvfb, openbox,
// D-Bus, gnome-keyring); each test process gets its own HOME, so web storage starts empty.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>
#include <string>

#include <nlohmann/json.hpp>

#include "gtk/gtk_app.hpp"

namespace mireo::e2e {

using namespace std::chrono_literals;

// Points HOME and the XDG folders at a fresh temporary folder. Call before anything touches GLib.
std::string use_fresh_home();

// A loopback port a test has to itself: bound, never listening, so a connection there is refused at once and no
// other program gets the port while this lives.
class OwnLoopbackPort {
public:
    OwnLoopbackPort();
    ~OwnLoopbackPort();
    OwnLoopbackPort(const OwnLoopbackPort&) = delete;
    OwnLoopbackPort& operator=(const OwnLoopbackPort&) = delete;
    std::string address() const;  // http://127.0.0.1:<port>
    int port() const { return port_; }

private:
    int fd_ = -1, port_ = 0;
};

// For Mireo run as a program of its own under `home` (where no start script reaches): writes its settings' gateway
// address into the web storage it will read.
void keep_gateway_address_for_program(const std::string& home, const std::string& address);

class HostDriver {
public:
    // Starts the app and waits until the page has loaded. extra_start_script runs at document start after the
    // bridge, in the top frame, like the page's own first script would. Until a test sets one, the gateway's
    // address is one of this driver's own, where nothing answers.
    explicit HostDriver(std::string extra_start_script = {});
    ~HostDriver();

    host::gtk::App& app() { return *app_; }

    // Runs an async function body in the page (it may await) and returns its JSON-converted result.
    // An answer that does not come within the timeout fails the test; the late answer is dropped safely.
    nlohmann::json eval(const std::string& body, std::chrono::milliseconds timeout = 30s);
    // Polls the expression until it is truthy; fails the test after the timeout.
    bool wait_for(const std::string& expression, std::chrono::milliseconds timeout = 15s);
    // Turns the main loop until pred() holds or the time is up.
    static bool spin_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 15s);
    void wait_for_load();

    // Real input through the X server, as a user gives it: the window is raised and focused first.
    void click(const std::string& selector);            // a mouse click at the element's centre
    void type_into(const std::string& selector, const std::string& text);  // click, empty the field, type
    void press_key(const std::string& key);             // xdotool key name, e.g. "Return"

    // Skips onboarding when it shows and waits for it to close.
    void skip_onboarding();
    // Opens the settings dialog and waits for it to show.
    void open_settings();
    // Skips onboarding when it shows, then sets the gateway's address and token in the settings dialog (a fake
    // gateway takes any token unless told one).
    void use_gateway(const std::string& base, const std::string& token = "test-token");
    // Types a chat message and sends it with Return.
    void send(const std::string& text);

    unsigned long xid();
    std::string net_wm_state();  // xprop's _NET_WM_STATE line

private:
    std::unique_ptr<host::gtk::App> app_;
    // Where this Mireo's gateway is until a test sets one: the default address, where a developer's own gateway
    // may listen, is never tried.
    OwnLoopbackPort own_gateway_;
};

// Sends this process's standard output and error (and so its children's) to a file while it lives.
class OutputCapture {
public:
    explicit OutputCapture(const std::string& path);
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

private:
    int fd_, out_, err_;
};

// The regular files under the folder, but the keyring's own, whose content holds the text (the test fails on
// each, naming it).
void expect_nowhere_under(const std::string& folder, const std::string& text, const std::string& what);

// Runs a program and returns its standard output (the test fails when it cannot start).
std::string run_capture(const std::vector<std::string>& argv, int* exit_status = nullptr);

// Makes a recorder the user's default browser and mail program (for xdg-open, both through the desktop's default
// handlers and $BROWSER). Returns the file to which it appends each address it is asked to open, one a line.
std::string install_browser_recorder(const std::string& home);
// The addresses recorded so far.
std::vector<std::string> recorded_addresses(const std::string& record);

// secret-tool's view of the stored gateway token; nullopt when there is none.
std::optional<std::string> keyring_token();
void clear_keyring_token();

}  // namespace mireo::e2e
