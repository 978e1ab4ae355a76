#include "gtk_app.hpp"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "../core/bridge_script.hpp"
#include "../core/identity.hpp"
#include "../core/link_pattern.hpp"
#include "../core/navigation.hpp"
#include "../core/operations.hpp"
#include "../core/secure_random.hpp"
#include "../glib/main_loop.hpp"
#include "page_events.hpp"
#include "single_instance.hpp"

namespace mireo::host::gtk {
namespace {

std::string app_dir(const char* base) {
    g_autofree char* dir = g_build_filename(base, "mireo", nullptr);
    return dir;
}

// Why nothing can be stored in `dir` (made first if missing), or "". Tried for real: permissions alone do not
// tell, for example for root or on a read-only mount.
std::string folder_write_problem(const std::string& dir) {
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0)
        return "the folder " + dir + " cannot be made (" + g_strerror(errno) + ")";
    g_autofree char* probe = g_build_filename(dir.c_str(), ".write-check", nullptr);
    const int fd = g_open(probe, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return "the folder " + dir + " cannot be written (" + g_strerror(errno) + ")";
    close(fd);
    g_unlink(probe);
    return {};
}

void serve_request(WebKitURISchemeRequest* request, gpointer self) {
    const auto& server = *static_cast<const PageServer*>(self);
    const ServedResponse r = server.serve(webkit_uri_scheme_request_get_uri(request));

    g_autoptr(GBytes) bytes = g_bytes_new(r.body.data(), r.body.size());
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
    g_autoptr(WebKitURISchemeResponse) response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", r.content_type.c_str());
    for (const auto& [name, value] : r.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
}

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
                          gpointer self) {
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
        if (verdict == MainFrameNavigation::open_in_browser && link_allowed(target))
            (void)static_cast<App*>(self)->open_external(target);  // nobody waits on a clicked link
        return TRUE;
    }
    return FALSE;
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

// The web view's reply to one script message, and the JS context its answer is made in. Both stay alive until
// the call settles, however late that is, and are released then.
class ScriptReply final : public ReplyTarget {
public:
    ScriptReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~ScriptReply() override {
        webkit_script_message_reply_unref(reply_);
        g_object_unref(context_);
    }
    ScriptReply(const ScriptReply&) = delete;
    ScriptReply& operator=(const ScriptReply&) = delete;

    void settle(bool ok, nlohmann::json value) override {
        const std::string envelope = nlohmann::json{{"ok", ok}, {"v", std::move(value)}}.dump(
            -1, ' ', false, nlohmann::json::error_handler_t::replace);
        g_autoptr(JSCValue) answer = jsc_value_new_from_json(context_, envelope.c_str());
        webkit_script_message_reply_return_value(reply_, answer);
    }

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

}  // namespace

App::App() = default;

App::~App() {
    bridge_.reset();
    link_.reset();
    link_transport_.reset();
    desktop_.reset();
    runtime_.reset();
    if (window_) {
        gtk_widget_destroy(GTK_WIDGET(window_));
        g_object_unref(window_);  // the reference taken when the window was made
    }
}

Result<std::unique_ptr<App>> App::create(const AppOptions& options) {
    // Keep-above is a no-op for Wayland clients; on a Wayland desktop the window goes through XWayland.
    gdk_set_allowed_backends("x11,*");
    g_set_prgname("mireo");
    g_set_application_name(std::string(product_name).c_str());
    if (!gtk_init_check(nullptr, nullptr)) return failure("cannot open the display (is DISPLAY set?)");
    std::unique_ptr<App> app(new App());
    if (auto built = app->build(options); !built) return built.error();
    return app;
}

Result<void> App::build(const AppOptions& options) {
    auto secret = secure_random_hex(32);
    if (!secret) return secret.error();
    runtime_ = std::make_unique<commands::Runtime>(glib::post_to_main);
    bridge_ = std::make_unique<Bridge>(*this, secrets_, *runtime_, std::move(secret).value());

    const std::string data_dir = app_dir(g_get_user_data_dir()), cache_dir = app_dir(g_get_user_cache_dir());
    data_folder_problem_ = folder_write_problem(data_dir);
    g_autoptr(WebKitWebsiteDataManager) data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    g_autoptr(WebKitWebContext) context = webkit_web_context_new_with_website_data_manager(data);
    // One page that never navigates: no back/forward cache and small memory caches are all it needs.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    const std::string scheme_name(scheme);
    webkit_web_context_register_uri_scheme(context, scheme_name.c_str(), serve_request, &page_server_, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme_name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme_name.c_str());

    g_autoptr(WebKitUserContentManager) content = webkit_user_content_manager_new();
    const std::string handler(bridge_handler_name);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr))
        return failure("cannot register the page bridge");
    g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(),
                     G_CALLBACK(on_script_message), this);
    const std::string script = bridge_script(bridge_->secret());
    g_autoptr(WebKitUserScript) user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);

    g_autoptr(WebKitSettings) settings = webkit_settings_new_with_settings(
        "enable-javascript", TRUE, "enable-developer-extras", FALSE, "enable-media-stream", TRUE,
        "media-playback-requires-user-gesture", FALSE, "javascript-can-open-windows-automatically", FALSE,
        "enable-mock-capture-devices", options.mock_capture_devices ? TRUE : FALSE, nullptr);

    web_view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                             content, "settings", settings, nullptr));
    g_signal_connect(web_view_, "permission-request", G_CALLBACK(on_permission_request), nullptr);
    g_signal_connect(web_view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(web_view_, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(web_view_, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    g_signal_connect(web_view_, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                         static_cast<App*>(self)->on_load_changed(event);
                     }),
                     this);
    g_signal_connect(web_view_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
                         // The page is the whole interface: bring it back rather than leave a blank window.
                         webkit_web_view_reload(view);
                     }),
                     nullptr);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    if (!window_) return failure("cannot create the main window");
    g_object_ref_sink(window_);
    gtk_window_set_title(window_, std::string(product_name).c_str());
    gtk_window_set_default_size(window_, main_window_width, main_window_height);
    gtk_window_set_icon_name(window_, "mireo");
    gtk_window_set_keep_above(window_, TRUE);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         static_cast<App*>(self)->close_window();
                         return TRUE;
                     }),
                     this);
    install_accelerators();

    // The link to the gateway's own protocol stays off until the page configures it.
    link_transport_ = std::make_unique<link::SoupTransport>(std::string(product_name) + "/" + std::string(version));
    link_ = std::make_unique<link::LinkService>(
        *link_transport_, secrets_, [this](const nlohmann::json& detail) { tell_page(web_view_, detail); },
        std::string(version), [] { return g_random_double(); });
    bridge_->set_link(link_.get());
    transcript_ = std::make_unique<TranscriptStore>(std::filesystem::path(app_dir(g_get_user_data_dir())) / "transcript.jsonl");
    bridge_->set_transcript(transcript_.get());
    // The newest entries go with the page, so that its first frame can show them (WebKit calls this on the main
    // thread, like every other use of the file).
    page_server_.set_kept_conversation([this] {
        const nlohmann::json kept = transcript_at_start(*transcript_);
        return kept.is_null() ? std::string() : kept.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    });

    bool show = true;
    if (options.desktop) {
        desktop_ = std::make_unique<Desktop>(window_, web_view_,
                                             DesktopHooks{.set_always_on_top = [this](bool on) { queue_always_on_top(on); },
                                                          .quit = [this] { quit(); }});
        bridge_->set_desktop(desktop_.get());
        show = desktop_->prepare_first_show();
    }

    webkit_web_view_load_uri(web_view_, std::string(start_address).c_str());
    if (show)
        gtk_widget_show_all(GTK_WIDGET(window_));
    else
        gtk_widget_show(GTK_WIDGET(web_view_));  // hidden to the tray: the page still loads and runs
    gtk_widget_grab_focus(GTK_WIDGET(web_view_));
    return {};
}

void App::on_load_changed(WebKitLoadEvent event) {
    const char* address = webkit_web_view_get_uri(web_view_);
    const bool in_app = main_frame_navigation(address ? address : "") == MainFrameNavigation::stay_in_app;
    if (event == WEBKIT_LOAD_STARTED && !in_app) {
        // Loads that never reach a response check (about:blank, data:, ...) end here; http(s) ones are
        // refused at their response, where the address after any redirect is known.
        if (main_frame_navigation(address ? address : "") == MainFrameNavigation::refused)
            webkit_web_view_stop_loading(web_view_);
        return;
    }
    if (event != WEBKIT_LOAD_COMMITTED) return;
    bridge_->document_changed();
    // Nothing but the app's page may stay in the window: should another document ever get this far, the page
    // comes back in its place.
    if (!in_app) webkit_web_view_load_uri(web_view_, std::string(start_address).c_str());
}

void App::install_accelerators() {
    GtkAccelGroup* accel = gtk_accel_group_new();
    gtk_window_add_accel_group(window_, accel);
    const auto bind = [&](guint key, GdkModifierType mods, void (*action)(App*)) {
        struct Binding {
            App* app;
            void (*action)(App*);
        };
        GClosure* closure = g_cclosure_new(
            G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) -> gboolean {
                auto* b = static_cast<Binding*>(data);
                b->action(b->app);
                return TRUE;
            }),
            new Binding{this, action}, [](gpointer data, GClosure*) { delete static_cast<Binding*>(data); });
        gtk_accel_group_connect(accel, key, mods, GtkAccelFlags(0), closure);
    };
    bind(GDK_KEY_q, GDK_CONTROL_MASK, [](App* a) { a->quit(); });
    bind(GDK_KEY_w, GDK_CONTROL_MASK, [](App* a) { a->close_window(); });
    bind(GDK_KEY_m, GDK_CONTROL_MASK, [](App* a) { gtk_window_iconify(a->window_); });
    bind(GDK_KEY_F11, GdkModifierType(0), [](App* a) {
        GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(a->window_));
        if (w && (gdk_window_get_state(w) & GDK_WINDOW_STATE_FULLSCREEN))
            gtk_window_unfullscreen(a->window_);
        else
            gtk_window_fullscreen(a->window_);
    });
    bind(GDK_KEY_F1, GdkModifierType(0), [](App* a) { a->show_about(); });
    g_object_unref(accel);
}

void App::show_about() {
    gtk_show_about_dialog(window_, "program-name", std::string(product_name).c_str(), "version",
                          std::string(version).c_str(), "comments", std::string(description).c_str(), "logo-icon-name",
                          "mireo", nullptr);
}

void App::run() {
    running_ = true;
    gtk_main();
    running_ = false;
}

void App::quit() {
    if (running_) gtk_main_quit();
}

// Closing the only window ends the app, unless a tray icon is there to bring it back.
void App::close_window() {
    if (desktop_ && desktop_->close_requested()) return;
    quit();
}

void App::summon() {
    if (desktop_)
        desktop_->summon(GDK_CURRENT_TIME);
    else
        gtk_window_present(window_);
}

void App::on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                            gpointer self) {
    auto* app = static_cast<App*>(self);
    g_autofree char* text = jsc_value_to_json(message, 0);
    const char* address = webkit_web_view_get_uri(app->web_view_);
    app->bridge_->handle(text ? text : "", address ? address : "",
                         PendingReply(std::make_unique<ScriptReply>(reply, jsc_value_get_context(message))));
}

void App::queue_always_on_top(bool on) {
    keep_above_ = on;
    if (desktop_) desktop_->always_on_top_changed(on);
    GtkWindow* window = GTK_WINDOW(g_object_ref(window_));
    glib::post_to_main([window, on] {
        gtk_window_set_keep_above(window, on);
        g_object_unref(window);
    });
}

WindowFacts App::window_facts() {
    WindowFacts f;
    GtkWidget* widget = GTK_WIDGET(window_);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    f.always_on_top = keep_above_;
    f.focused = gtk_window_is_active(window_);
    f.maximized = state & GDK_WINDOW_STATE_MAXIMIZED;
    f.minimized = state & GDK_WINDOW_STATE_ICONIFIED;
    f.fullscreen = state & GDK_WINDOW_STATE_FULLSCREEN;
    f.visible = gtk_widget_is_visible(widget) && !f.minimized;
    f.decorated = gtk_window_get_decorated(window_);
    f.title = gtk_window_get_title(window_) ? gtk_window_get_title(window_) : "";
    f.scale_factor = gtk_widget_get_scale_factor(widget);
    gtk_window_get_size(window_, &f.inner_width, &f.inner_height);
    if (gdk) {
        gdk_window_get_origin(gdk, &f.inner_x, &f.inner_y);
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk, &frame);
        f.outer_x = frame.x;
        f.outer_y = frame.y;
        f.outer_width = frame.width;
        f.outer_height = frame.height;
    }
    return f;
}

Result<void> App::open_external(const std::string& address) {
    // No shell: the address is one argument of xdg-open, whatever characters it holds.
    const char* argv[] = {"xdg-open", address.c_str(), nullptr};
    GPid pid = 0;
    g_autoptr(GError) error = nullptr;
    if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr,
                       GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDIN_FROM_DEV_NULL),
                       nullptr, nullptr, &pid, &error))
        return failure(std::string("cannot start xdg-open: ") + error->message);
    g_child_watch_add(pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
    return {};
}

int run_main_app() {
    std::unique_ptr<SingleInstance> instance;
    if (SingleInstance::claim(&instance) == SingleInstance::Claim::handed_over) return 0;
    auto created = App::create(AppOptions{});
    if (!created) {
        std::fprintf(stderr, "Failed to setup app: %s\n", created.error().text.c_str());
        return 101;
    }
    std::unique_ptr<App> app = std::move(created).value();
    instance->on_activate([&app] { app->summon(); });
    app->run();
    return 0;
}

}  // namespace mireo::host::gtk
