#pragma once
// What the host tells the page unasked: a `mireo:host` event on the page's window, its detail a JSON object
// whose `type` says what it is about. Main thread only.

#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

namespace mireo::host::gtk {

// Told only while the web view shows the app's own page; otherwise dropped.
void tell_page(WebKitWebView* web_view, const nlohmann::json& detail);

}  // namespace mireo::host::gtk
