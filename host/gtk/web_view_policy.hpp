#pragma once
// What the main window's web view lets happen: it shows the app's page and nothing else (an http(s) address that
// the user's click sends it to opens in the user's browser instead; a script's navigation alone opens nothing), no
// second window, the camera and the microphone only for
// the app's page and the frames it delegated them to, a context menu without the browser's navigation, and a
// crashed page brought back. Main thread only.

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

namespace mireo::host::gtk {

struct WebViewPolicyHooks {
    // An http(s) address the user's click or key sent the top-level document to; nobody waits on it.
    std::function<void(const std::string& address)> open_in_browser;
    // The web view committed a new top-level document, whatever its address.
    std::function<void()> document_changed;
    // The page's process ended; the page is loaded again right after.
    std::function<void()> page_ended;
};

// The line the host prints when the page's process ends under it (the page is then loaded again), in English:
// translated where it is printed.
std::string_view page_process_ended_text(WebKitWebProcessTerminationReason reason);

// Connects the policy to the web view for as long as it lives.
void apply_web_view_policy(WebKitWebView* web_view, WebViewPolicyHooks hooks);

}  // namespace mireo::host::gtk
