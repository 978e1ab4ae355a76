/*
 * Builds a WebKitGTK view and ties it to the host in two ways. Requests for the app's scheme go
 * through serve_request to host.serve, and script messages go through on_script_message to
 * host.handle, with a ScriptReply to carry the answer back into the page. make_web_view prepares
 * the context, content manager and settings first because the view is constructed from them, then
 * connects the bridge and the policy while nothing is loading. The callbacks share the caller's
 * Host by plain reference or pointer.
 */
#include "web_view.hpp"

#include "../core/bridge_script.hpp"
#include "../core/i18n.hpp"
#include "../core/identity.hpp"
#include "../glib/handles.hpp"
#include "web_view_policy.hpp"

namespace mireo::host::gtk {
namespace {

void serve_request(WebKitURISchemeRequest* request, gpointer host) {
    const ServedResponse r = static_cast<const Host*>(host)->serve(webkit_uri_scheme_request_get_uri(request));

    // g_bytes_new copies the body, so the stream stays readable after r is gone, however late
    // WebKit reads it.
    g_autoptr(GBytes) bytes = g_bytes_new(r.body.data(), r.body.size());
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
    g_autoptr(WebKitURISchemeResponse) response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", r.content_type.c_str());
    // Appending keeps several headers of the same name, where replacing would leave only the last
    // one.
    for (const auto& [name, value] : r.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
}

// The web view's reply to one script message, and the JS context its answer is made in. Both stay alive until
// the call settles, however late that is, and are released then.
class ScriptReply final : public ReplyTarget {
public:
    // Both arguments are borrowed from the signal's call, so each gets a reference of its own
    // here.
    ScriptReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(glib::add_ref(context)) {}

    // A failure is also returned as a value, and only "ok" tells the two apart: settle(false,
    // "busy") gives the page {"ok":false,"v":"busy"}.
    void settle(bool ok, nlohmann::json value) override {
        // Invalid UTF-8 in the value becomes the replacement character; by default dump would
        // throw and the call would go unanswered.
        const std::string envelope = nlohmann::json{{"ok", ok}, {"v", std::move(value)}}.dump(
            -1, ' ', false, nlohmann::json::error_handler_t::replace);
        g_autoptr(JSCValue) answer = jsc_value_new_from_json(context_.get(), envelope.c_str());
        webkit_script_message_reply_return_value(reply_.get(), answer);
    }

private:
    glib::Handle<WebKitScriptMessageReply, webkit_script_message_reply_unref> reply_;
    glib::Owned<JSCContext> context_;
};

// Where the bridge's messages go: the host, with the address of the document the web view shows as they arrive.
struct BridgeEnd {
    Host& host;
    // Not a counted reference: the view holds the content manager, whose signal closure owns this
    // struct, so a reference back would keep all of them alive for good.
    WebKitWebView* web_view;
};

void on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer end) {
    const auto& [host, web_view] = *static_cast<BridgeEnd*>(end);
    // Either string can be null, the address for one before anything is loaded; the host then gets
    // an empty string.
    g_autofree char* text = jsc_value_to_json(message, 0);
    const char* address = webkit_web_view_get_uri(web_view);
    host.handle(text ? text : "", address ? address : "",
                PendingReply(std::make_unique<ScriptReply>(reply, jsc_value_get_context(message))));
}

}  // namespace

Result<WebKitWebView*> make_web_view(Host& host, WindowShell& opener, const WebViewSetup& setup) {
    g_autoptr(WebKitWebsiteDataManager) data = webkit_website_data_manager_new(
        "base-data-directory", setup.data_dir.c_str(), "base-cache-directory", setup.cache_dir.c_str(), nullptr);
    g_autoptr(WebKitWebContext) context = webkit_web_context_new_with_website_data_manager(data);
    // One page that never navigates: no back/forward cache and small memory caches are all it needs.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    const std::string scheme_name(scheme);
    webkit_web_context_register_uri_scheme(context, scheme_name.c_str(), serve_request, &host, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme_name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme_name.c_str());

    g_autoptr(WebKitUserContentManager) content = webkit_user_content_manager_new();
    const std::string handler(bridge_handler_name);
    // Failing here is harmless to the caller: no view exists yet, and the g_autoptr locals release
    // what was built.
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr))
        return failure(tr("cannot register the page bridge"));
    // The script is fetched once, so this view keeps injecting the same text at each load, into
    // the top document but not its frames.
    const std::string script = host.injected_script();
    g_autoptr(WebKitUserScript) user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);

    // Enabling media streams only makes capture possible; each request still has to pass the
    // policy's permission handler.
    g_autoptr(WebKitSettings) settings = webkit_settings_new_with_settings(
        "enable-javascript", TRUE, "enable-developer-extras", FALSE, "enable-media-stream", TRUE,
        "media-playback-requires-user-gesture", FALSE, "javascript-can-open-windows-automatically", FALSE,
        "enable-mock-capture-devices", setup.mock_capture_devices ? TRUE : FALSE, nullptr);

    // Held by a plain pointer, since an automatic release would destroy the view before the
    // caller's container takes the floating reference.
    auto* web_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                  "user-content-manager", content, "settings", settings, nullptr));
    // The content manager lives as long as the web view that holds it, and the bridge's end with it.
    g_signal_connect_data(content, ("script-message-with-reply-received::" + handler).c_str(),
                          G_CALLBACK(on_script_message), new BridgeEnd{host, web_view},
                          [](gpointer end, GClosure*) { delete static_cast<BridgeEnd*>(end); }, GConnectFlags(0));
    // document_changed is called at each committed load, and page_ended when the web process ends,
    // just before the page is reloaded.
    apply_web_view_policy(web_view, {.open_in_browser = [&opener](const std::string& address) {
                                         (void)opener.open_external(address);  // nobody waits on a clicked link
                                     },
                                     .document_changed = [&host] { host.document_changed(); },
                                     .page_ended = [&host] { host.page_ended(); }});
    return web_view;
}

}  // namespace mireo::host::gtk
