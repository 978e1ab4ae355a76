#include "page_events.hpp"

#include "../core/navigation.hpp"

namespace mireo::host::gtk {
namespace {

// The page listens for this event on its window.
constexpr std::string_view page_event = "mireo:host";

}  // namespace

void tell_page(WebKitWebView* web_view, const nlohmann::json& detail) {
    const char* address = webkit_web_view_get_uri(web_view);
    if (!is_app_document(address ? address : "")) return;
    // JSON is a JavaScript expression; text that is not UTF-8 is replaced rather than let the dump fail.
    const std::string script =
        "window.dispatchEvent(new CustomEvent(" + nlohmann::json(std::string(page_event)).dump() + ", { detail: " +
        detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + " }));";
    webkit_web_view_evaluate_javascript(web_view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace mireo::host::gtk
