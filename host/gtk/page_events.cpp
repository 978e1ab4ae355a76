#include "page_events.hpp"

#include "../core/identity.hpp"

namespace mireo::host::gtk {
namespace {

// The page listens for this event on its window.
constexpr std::string_view page_event = "mireo:host";

bool is_app_document(const char* address) {
    const std::string_view a = address ? address : "";
    return a.starts_with(origin) && a.size() > origin.size() && a[origin.size()] == '/';
}

}  // namespace

void tell_page(WebKitWebView* web_view, const nlohmann::json& detail) {
    if (!is_app_document(webkit_web_view_get_uri(web_view))) return;
    // JSON is a JavaScript expression; text that is not UTF-8 is replaced rather than let the dump fail.
    const std::string script =
        "window.dispatchEvent(new CustomEvent(" + nlohmann::json(std::string(page_event)).dump() + ", { detail: " +
        detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + " }));";
    webkit_web_view_evaluate_javascript(web_view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace mireo::host::gtk
