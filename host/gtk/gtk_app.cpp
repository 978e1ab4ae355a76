/*
 * Builds the main window around the web view, connects it to the host and the optional desktop
 * services, and runs the GTK main loop. The entry function claims the single instance, then create
 * prepares the process before GTK opens the display, and build makes the host first because the
 * web view is built on it. Afterwards the host reaches the window through the WindowShell methods,
 * while key presses, the close button and the desktop's hooks end in the same few methods here. On
 * the way out the destructor turns the main loop itself, so that the host can finish its turns
 * while window and web view still exist.
 */
#include "gtk_app.hpp"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "../core/i18n.hpp"
#include "../core/identity.hpp"
#include "../glib/main_loop.hpp"
#include "../link/soup_transport.hpp"
#include "../speechd/speechd_voice.hpp"
#include "interface_language.hpp"
#include "page_events.hpp"
#include "secret_store.hpp"
#include "single_instance.hpp"
#include "web_view.hpp"

namespace mireo::host::gtk {
namespace {

std::string app_dir(const char* base) {
    g_autofree char* dir = g_build_filename(base, "mireo", nullptr);
    return dir;
}

// Why nothing can be stored in `dir` (made first if missing), or nothing to say. Tried for real: permissions alone
// do not tell, for example for root or on a read-only mount.
Wording folder_write_problem(const std::string& dir) {
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0)
        return {N_("the folder {folder} cannot be made ({error})"), {{"folder", dir}, {"error", g_strerror(errno)}}};
    g_autofree char* probe = g_build_filename(dir.c_str(), ".write-check", nullptr);
    // Creating and truncating together let a probe file left by an interrupted run be used again
    // instead of counting as a failure.
    const int fd = g_open(probe, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return {N_("the folder {folder} cannot be written ({error})"), {{"folder", dir}, {"error", g_strerror(errno)}}};
    close(fd);
    g_unlink(probe);
    return {};
}

}  // namespace

Result<std::unique_ptr<App>> App::create(const AppOptions& options) {
    // Keep-above is a no-op for Wayland clients; on a Wayland desktop the window goes through XWayland.
    gdk_set_allowed_backends("x11,*");
    // Set before GTK starts, because GDK derives the X11 window class from the program name at
    // that point.
    g_set_prgname("mireo");
    g_set_application_name(std::string(product_name).c_str());
    start_interface_language();  // before GTK's own start, which sets the locale too, and before any thread
    if (!gtk_init_check(nullptr, nullptr)) return failure(tr("cannot open the display (is DISPLAY set?)"));
    // The constructor is private, so std::make_unique cannot reach it. If build fails, the
    // destructor runs on the half-built object and copes with a missing host.
    std::unique_ptr<App> app(new App());
    if (auto built = app->build(options); !built) return built.error();
    return app;
}

Result<void> App::build(const AppOptions& options) {
    const std::string data_dir = app_dir(g_get_user_data_dir()), cache_dir = app_dir(g_get_user_cache_dir());
    // A folder that cannot be written does not stop the start: the reason is kept, and
    // data_folder_problem() puts it into words when asked.
    data_folder_problem_ = folder_write_problem(data_dir);
    auto host = Host::create({
        .window = *this,
        .credentials = std::make_unique<SecretStore>(),
        .link_transport = std::make_unique<link::SoupTransport>(std::string(product_name) + "/" + std::string(version)),
        .post_to_main = glib::post_to_main,
        .tell_page = [this](const nlohmann::json& detail) { tell_page(web_view_, detail); },
        .data_folder = data_dir,
        .voice = std::make_unique<speechd::SpeechDispatcherVoice>(),
        .language = make_interface_language(),
    });
    if (!host) return host.error();
    host_ = std::move(host).value();

    auto web_view = make_web_view(*host_, *this, {data_dir, cache_dir, options.mock_capture_devices});
    if (!web_view) return web_view.error();
    web_view_ = *web_view;

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!window) return failure(tr("cannot create the main window"));
    // A new toplevel belongs to GTK; the extra reference keeps the object valid for window_ even
    // after GTK has destroyed the widget.
    window_.reset(GTK_WINDOW(g_object_ref_sink(window)));
    gtk_window_set_title(window_.get(), std::string(product_name).c_str());
    gtk_window_set_default_size(window_.get(), main_window_width, main_window_height);
    gtk_window_set_icon_name(window_.get(), "mireo");
    gtk_window_set_keep_above(window_.get(), TRUE);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(web_view_));
    presses_ = std::make_unique<PressCheck>(window_.get(), web_view_);
    // Returning TRUE keeps GTK from destroying the window, which is its default answer to this
    // event. close_window alone decides between hiding and quitting.
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         static_cast<App*>(self)->close_window();
                         return TRUE;
                     }),
                     this);
    install_accelerators();

    if (options.desktop) {
        // The desktop's keep-above switch takes the same path as the host's, so keep_above_ stays
        // right whichever of them changed it.
        desktop_ = std::make_unique<Desktop>(
            window_.get(), web_view_, *presses_,
            DesktopHooks{.set_always_on_top = [this](bool on) { queue_always_on_top(on); }, .quit = [this] { quit(); }});
        host_->offer_desktop(*desktop_);
    }

    webkit_web_view_load_uri(web_view_, std::string(start_address).c_str());
    // Hidden to the tray (or until that is known): the page still loads and runs.
    gtk_widget_show(GTK_WIDGET(web_view_));
    gtk_widget_grab_focus(GTK_WIDGET(web_view_));
    // The window pointer is captured by value, since the desktop may call this after build has
    // returned. With false nothing is done and the window stays hidden.
    const auto first_show = [window](bool show) {
        if (show) gtk_widget_show_all(window);
    };
    if (desktop_)
        desktop_->prepare_first_show(first_show);
    else
        first_show(true);
    return {};
}

void App::install_accelerators() {
    // The window takes its own reference to the group, so dropping this one at the end of the
    // function leaves the shortcuts working.
    g_autoptr(GtkAccelGroup) accel = gtk_accel_group_new();
    gtk_window_add_accel_group(window_.get(), accel);
    const auto bind = [&](guint key, GdkModifierType mods, void (*action)(App*)) {
        struct Binding {
            App* app;
            void (*action)(App*);
        };
        // Each key gets its own Binding on the heap, because the closure outlives this function;
        // GLib calls the second lambda to delete it when the closure goes. The actions are plain
        // function pointers, so they capture nothing and get the App as their argument.
        GClosure* closure = g_cclosure_new(
            G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) -> gboolean {
                auto* b = static_cast<Binding*>(data);
                b->action(b->app);
                // TRUE marks the key as handled, so it does not go on to the focused web view.
                return TRUE;
            }),
            new Binding{this, action}, [](gpointer data, GClosure*) { delete static_cast<Binding*>(data); });
        gtk_accel_group_connect(accel, key, mods, GtkAccelFlags(0), closure);
    };
    bind(GDK_KEY_q, GDK_CONTROL_MASK, [](App* a) { a->quit(); });
    bind(GDK_KEY_w, GDK_CONTROL_MASK, [](App* a) { a->close_window(); });
    bind(GDK_KEY_m, GDK_CONTROL_MASK, [](App* a) { gtk_window_iconify(a->window()); });
    // The state is asked of the GdkWindow rather than remembered, since the window manager can
    // change it too. Before the window is realised there is no GdkWindow, and F11 asks for
    // fullscreen.
    bind(GDK_KEY_F11, GdkModifierType(0), [](App* a) {
        GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(a->window()));
        if (w && (gdk_window_get_state(w) & GDK_WINDOW_STATE_FULLSCREEN))
            gtk_window_unfullscreen(a->window());
        else
            gtk_window_fullscreen(a->window());
    });
    bind(GDK_KEY_F1, GdkModifierType(0), [](App* a) { a->show_about(); });
}

void App::show_about() {
    gtk_show_about_dialog(window(), "program-name", std::string(product_name).c_str(), "version",
                          std::string(version).c_str(), "comments", tr(description).c_str(), "logo-icon-name", "mireo",
                          nullptr);
}

App::~App() {
    // Without a host, build failed early and there are no turns to finish.
    if (!host_) return;
    bool finished = false;
    host_->finish_turns([&finished] { finished = true; });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    // gtk_main has already returned, so the callbacks that set the flag get their chance here. If
    // finish_turns reports at once, the loop is not entered; if it does not report, the wait ends
    // after about six seconds.
    while (!finished && std::chrono::steady_clock::now() < deadline) {
        // Never blocked for long: the deadline is looked at again soon.
        glib::Source wake = glib::run_after(std::chrono::milliseconds(50), [] {});
        // TRUE lets the iteration sleep until something happens, and the 50 ms timer above makes
        // sure something does.
        g_main_context_iteration(nullptr, TRUE);
    }
}

void App::run() {
    running_ = true;
    gtk_main();
    running_ = false;
}

void App::quit() {
    // gtk_main_quit may be called only inside gtk_main. The flag makes quit() harmless before
    // run() and during the destructor's own turns of the loop.
    if (running_) gtk_main_quit();
}

// Closing the only window ends the app, unless a tray icon is there to bring it back.
void App::close_window() {
    // True from close_requested means that the desktop has dealt with the close, so the app keeps
    // running.
    if (desktop_ && desktop_->close_requested()) return;
    quit();
}

void App::summon() {
    if (desktop_)
        desktop_->summon(GDK_CURRENT_TIME);
    else
        gtk_window_present(window());
}

void App::queue_always_on_top(bool on) {
    // Recorded at once, so window_facts() reports the new value even before the posted GTK call
    // has run. That call holds its own reference to the window and does not depend on this App
    // still existing.
    keep_above_ = on;
    if (desktop_) desktop_->always_on_top_changed(on);
    glib::post_to_main([window = std::shared_ptr<GtkWindow>(glib::add_ref(window())), on] {
        gtk_window_set_keep_above(window.get(), on);
    });
}

WindowFacts App::window_facts() {
    WindowFacts f;
    GtkWindow* window = this->window();
    GtkWidget* widget = GTK_WIDGET(window);
    // Null until the window is realised: the state flags then read as unset, and the positions and
    // outer size keep the defaults of WindowFacts.
    GdkWindow* gdk = gtk_widget_get_window(widget);
    const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    f.always_on_top = keep_above_;
    f.focused = gtk_window_is_active(window);
    f.maximized = state & GDK_WINDOW_STATE_MAXIMIZED;
    f.minimized = state & GDK_WINDOW_STATE_ICONIFIED;
    f.fullscreen = state & GDK_WINDOW_STATE_FULLSCREEN;
    // GTK still counts a minimised window as visible, so that case is taken out by hand.
    f.visible = gtk_widget_is_visible(widget) && !f.minimized;
    f.decorated = gtk_window_get_decorated(window);
    f.title = gtk_window_get_title(window) ? gtk_window_get_title(window) : "";
    f.scale_factor = gtk_widget_get_scale_factor(widget);
    gtk_window_get_size(window, &f.inner_width, &f.inner_height);
    if (gdk) {
        gdk_window_get_origin(gdk, &f.inner_x, &f.inner_y);
        GdkRectangle frame;
        // The frame extents include the window manager's borders and title bar, unlike the inner
        // size above.
        gdk_window_get_frame_extents(gdk, &frame);
        f.outer_x = frame.x;
        f.outer_y = frame.y;
        f.outer_width = frame.width;
        f.outer_height = frame.height;
    }
    return f;
}

void App::check_press(PressTarget target, std::function<void(bool)> done) {
    presses_->check(std::move(target), std::move(done));
}

Result<void> App::open_external(const std::string& address) {
    // No shell: the address is one argument of xdg-open, whatever characters it holds.
    const char* argv[] = {"xdg-open", address.c_str(), nullptr};
    GPid pid = 0;
    g_autoptr(GError) error = nullptr;
    // Success means only that xdg-open was started; its exit status is not looked at. Leaving the
    // child unreaped is what the watch below requires, and that watch then reaps it, so no zombie
    // stays behind.
    if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr,
                       GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDIN_FROM_DEV_NULL),
                       nullptr, nullptr, &pid, &error))
        return failure(fill(tr("cannot start xdg-open: {error}"), {{"error", error->message}}));
    g_child_watch_add(pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
    return {};
}

int run_main_app() {
    std::unique_ptr<SingleInstance> instance;
    // Another running instance has taken over the launch, so this process ends with success before
    // GTK is touched.
    if (SingleInstance::claim(&instance) == SingleInstance::Claim::handed_over) return 0;
    auto created = App::create(AppOptions{});
    if (!created) {
        const std::string line = fill(tr("Failed to setup app: {why}"), {{"why", created.error().text}});
        std::fprintf(stderr, "%s\n", line.c_str());
        return 101;
    }
    std::unique_ptr<App> app = std::move(created).value();
    // Registered once the app exists, because the handler uses it; a later launch then brings this
    // window forward.
    instance->on_activate([&app] { app->summon(); });
    app->run();
    return 0;
}

}  // namespace mireo::host::gtk
