#pragma once
// The main window's web view: its storage in the user's folders, the app's private scheme served by the host,
// the bridge (the host's script injected at document start, each call handed to the host with the web view's
// reply), and the policy of web_view_policy.hpp. Main thread only.

#include <webkit2/webkit2.h>

#include <string>

#include <mireo/result.hpp>

#include "../core/platform.hpp"
#include "../shell/host.hpp"

namespace mireo::host::gtk {

struct WebViewSetup {
    std::string data_dir, cache_dir;  // where the page's storage and caches are kept
    // A fake microphone and camera for machines without devices (tests under Xvfb).
    bool mock_capture_devices = false;
};

// A new web view, not loading anything yet (its reference is floating: the window's container takes it). `host`
// and `opener` must outlive it.
Result<WebKitWebView*> make_web_view(Host& host, WindowShell& opener, const WebViewSetup& setup);

}  // namespace mireo::host::gtk
