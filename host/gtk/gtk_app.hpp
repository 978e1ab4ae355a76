#pragma once
// The GTK 3 + WebKitGTK backend: the main window with its web view, which it hands with the Linux platform
// services (the keyring, libsoup's socket, the GLib main loop) to the host's shell, and the desktop services.
// Everything here runs on the main thread.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "../core/platform.hpp"
#include "../core/wording.hpp"
#include "../shell/host.hpp"
#include "desktop.hpp"
#include "owned_widget.hpp"
#include "press_check.hpp"

namespace mireo::host::gtk {

struct AppOptions {
    // A fake microphone and camera for machines without devices (tests under Xvfb).
    bool mock_capture_devices = false;
    // The tray icon, the summon shortcut, the remembered place and start at login.
    bool desktop = true;
};

class App final : public WindowShell {
public:
    // Initialises GTK if needed and builds the window with its web view loading the page.
    static Result<std::unique_ptr<App>> create(const AppOptions& options);
    // A reply still arriving has its question taken back out of the gateway's session first (the main loop turns
    // for that, a few seconds at most).
    ~App() override;

    // Runs the main loop until the window is closed or quit() is called.
    void run();
    void quit();
    // Shows, raises and focuses the window (another launch asked for it).
    void summon();

    GtkWindow* window() const { return window_.get(); }
    WebKitWebView* web_view() const { return web_view_; }
    // The tray, the shortcuts and the window's modes; null when the app was made without them.
    Desktop* desktop() const { return desktop_.get(); }

    void queue_always_on_top(bool on) override;
    WindowFacts window_facts() override;
    Result<void> open_external(const std::string& address) override;
    std::string data_folder_problem() override { return data_folder_problem_.text(); }
    void check_press(PressTarget target, std::function<void(bool)> done) override;

private:
    App() = default;
    Result<void> build(const AppOptions& options);
    void install_accelerators();
    void close_window();
    void show_about();

    // Let go of from the last to the first: the desktop and the host before the window they work with.
    OwnedWidget<GtkWindow> window_;
    WebKitWebView* web_view_ = nullptr;  // window_'s
    std::unique_ptr<Host> host_;
    std::unique_ptr<PressCheck> presses_;
    std::unique_ptr<Desktop> desktop_;
    bool keep_above_ = true;
    Wording data_folder_problem_;
    bool running_ = false;
};

// Process entry: builds the app and runs it. Returns the process exit status.
int run_main_app();

}  // namespace mireo::host::gtk
