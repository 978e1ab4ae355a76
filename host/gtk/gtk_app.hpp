#pragma once
// The GTK 3 + WebKitGTK backend: the main window, its web view, the private scheme and the bridge transport.
// Everything here runs on the main thread.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>

#include "../core/bridge.hpp"
#include "../core/page_server.hpp"
#include "../core/platform.hpp"
#include "../link/link_service.hpp"
#include "../link/soup_transport.hpp"
#include "desktop.hpp"
#include "secret_store.hpp"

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
    ~App() override;

    // Runs the main loop until the window is closed or quit() is called.
    void run();
    void quit();
    // Shows, raises and focuses the window (another launch asked for it).
    void summon();

    GtkWindow* window() const { return window_; }
    WebKitWebView* web_view() const { return web_view_; }

    void queue_always_on_top(bool on) override;
    WindowFacts window_facts() override;
    Result<void> open_external(const std::string& address) override;
    std::string data_folder_problem() override { return data_folder_problem_; }

private:
    App();
    Result<void> build(const AppOptions& options);
    void install_accelerators();
    void on_load_changed(WebKitLoadEvent event);
    void close_window();
    void show_about();

    static void on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                  gpointer self);

    PageServer page_server_;
    SecretStore secrets_;
    std::unique_ptr<commands::Runtime> runtime_;
    std::unique_ptr<Bridge> bridge_;
    std::unique_ptr<Desktop> desktop_;
    std::unique_ptr<link::SoupTransport> link_transport_;
    std::unique_ptr<link::LinkService> link_;
    // The conversation as shown, in the user data folder; one Mireo at a time writes it (single instance).
    std::unique_ptr<TranscriptStore> transcript_;
    GtkWindow* window_ = nullptr;        // one reference of ours, dropped in the destructor
    WebKitWebView* web_view_ = nullptr;  // owned by window_
    bool keep_above_ = true;
    std::string data_folder_problem_;
    bool running_ = false;
};

// Process entry: builds the app and runs it. Returns the process exit status.
int run_main_app();

}  // namespace mireo::host::gtk
