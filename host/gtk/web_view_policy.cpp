#include "web_view_policy.hpp"

#include <cstdio>
#include <string>
#include <string_view>

#include "../core/i18n.hpp"
#include "../core/identity.hpp"
#include "../core/link_pattern.hpp"
#include "../core/navigation.hpp"

namespace mireo::host::gtk {
namespace {

MainFrameNavigation navigation_of(const char* address) { return main_frame_navigation(address ? address : ""); }

// What the policy keeps for one web view while it lives.
struct PolicyState {
    WebViewPolicyHooks hooks;
    NavigationGestures gestures;
};

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
    // The avatar widget's voice mode needs the microphone (and may ask for the camera). Only the app's own page
    // and the frames it delegated capture to get them; screen capture and every other permission are refused.
    const bool capture = (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) &&
                          !webkit_user_media_permission_is_for_display_device(
                              WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request))) ||
                         WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request);
    const char* top = webkit_web_view_get_uri(view);
    if (capture && media_capture_allowed(top ? top : ""))
        webkit_permission_request_allow(request);
    else
        webkit_permission_request_deny(request);
    return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* state = static_cast<PolicyState*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* address = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        state->gestures.noted(address ? address : "", webkit_navigation_action_is_user_gesture(action),
                              webkit_navigation_action_is_redirect(action));
        return FALSE;
    }
    // There is one web view; a new-window request never opens a second one (links meant for a new window go to
    // the user's browser through the bridge's link handler).
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // The window shows the app's page and nothing else. A navigation action does not say which frame it is for,
    // so the main document is held at its response, before anything of it is shown; frames are left alone.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
        const char* address = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        const std::string target = address ? address : "";
        const MainFrameNavigation verdict = main_frame_navigation(target);
        if (verdict == MainFrameNavigation::stay_in_app) return FALSE;
        webkit_policy_decision_ignore(decision);
        // Only the user's own click or key opens the browser; a script of the page or of a frame that sends the
        // window elsewhere on its own is refused without a word.
        if (verdict == MainFrameNavigation::open_in_browser && link_allowed(target) && state->gestures.by_user(target))
            state->hooks.open_in_browser(target);
        return TRUE;
    }
    return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    const MainFrameNavigation verdict = navigation_of(webkit_web_view_get_uri(view));
    if (event == WEBKIT_LOAD_STARTED && verdict != MainFrameNavigation::stay_in_app) {
        // Loads that never reach a response check (about:blank, data:, ...) end here; http(s) ones are
        // refused at their response, where the address after any redirect is known.
        if (verdict == MainFrameNavigation::refused) webkit_web_view_stop_loading(view);
        return;
    }
    if (event != WEBKIT_LOAD_COMMITTED) return;
    static_cast<PolicyState*>(data)->hooks.document_changed();
    // Nothing but the app's page may stay in the window: should another document ever get this far, the page
    // comes back in its place.
    if (verdict != MainFrameNavigation::stay_in_app) webkit_web_view_load_uri(view, std::string(start_address).c_str());
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    // Keep editing entries (copy, paste, spelling) and drop the browser's navigation entries.
    for (GList* l = webkit_context_menu_get_items(menu); l;) {
        auto* item = static_cast<WebKitContextMenuItem*>(l->data);
        l = l->next;
        switch (webkit_context_menu_item_get_stock_action(item)) {
            case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
            case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
            case WEBKIT_CONTEXT_MENU_ACTION_STOP:
            case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
            case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
            case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
            case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
            case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
            case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
            case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
            case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
            case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
            case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK:
            case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
                webkit_context_menu_remove(menu, item);
                break;
            default:
                break;
        }
    }
    // Separators left at the edges look broken; an empty menu is not shown at all.
    while (GList* first = webkit_context_menu_get_items(menu)) {
        auto* item = static_cast<WebKitContextMenuItem*>(first->data);
        if (!webkit_context_menu_item_is_separator(item)) break;
        webkit_context_menu_remove(menu, item);
    }
    while (GList* last = g_list_last(webkit_context_menu_get_items(menu))) {
        auto* item = static_cast<WebKitContextMenuItem*>(last->data);
        if (!webkit_context_menu_item_is_separator(item)) break;
        webkit_context_menu_remove(menu, item);
    }
    return webkit_context_menu_get_n_items(menu) == 0;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    // The page is the whole interface: bring it back rather than leave a blank window, and say so, since what the
    // page held (a reply on its way, a half-typed message) is gone with it.
    std::fprintf(stderr, "%s\n", tr(page_process_ended_text(reason)).c_str());
    static_cast<PolicyState*>(data)->hooks.page_ended();
    webkit_web_view_reload(view);
}

}  // namespace

std::string_view page_process_ended_text(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            return N_("Mireo: the page's process used more memory than allowed and was ended; the page is loaded "
                      "again.");
        case WEBKIT_WEB_PROCESS_CRASHED:
            return N_("Mireo: the page's process crashed; the page is loaded again.");
        default:
            return N_("Mireo: the page's process ended; the page is loaded again.");
    }
}

void apply_web_view_policy(WebKitWebView* web_view, WebViewPolicyHooks hooks) {
    // The hooks live as long as the web view.
    auto* held = new PolicyState{std::move(hooks), {}};
    g_object_set_data_full(G_OBJECT(web_view), "mireo-web-view-policy", held,
                           [](gpointer p) { delete static_cast<PolicyState*>(p); });
    g_signal_connect(web_view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
    g_signal_connect(web_view, "decide-policy", G_CALLBACK(on_decide_policy), held);
    g_signal_connect(web_view, "load-changed", G_CALLBACK(on_load_changed), held);
    g_signal_connect(web_view, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(web_view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    g_signal_connect(web_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), held);
}

}  // namespace mireo::host::gtk
