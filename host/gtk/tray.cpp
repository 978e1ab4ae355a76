#include "tray.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "../core/identity.hpp"
#include "../glib/main_loop.hpp"

namespace mireo::host::gtk {
namespace {

constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
constexpr const char* icon_name = "mireo";
constexpr const char* ghost_icon_name = "mireo-ghost";
constexpr const char* ghost_icon_text = N_("Mireo is a ghost: clicks pass through it");
constexpr const char* ghost_title = N_("Mireo (ghost: clicks pass through)");
constexpr const char* show_text = N_("Show Mireo");
constexpr const char* hide_text = N_("Hide Mireo");
constexpr const char* settings_text = N_("Settings...");
constexpr const char* quit_text = N_("Quit");
// How long a new icon may take to be taken by the tray host, and how often a new one is made when it was not.
constexpr std::chrono::milliseconds registration_wait{2000};
constexpr int icon_remakes = 3;

}  // namespace
}  // namespace mireo::host::gtk

// The library puts up an old-style status icon of its own when the tray host goes away; this app then
// behaves as a plain window instead, so the indicator is a subclass without that fallback.
// The library's dispose lets go of its menu server without forgetting it, so a second dispose (one asked for
// while the library's own calls still held the object, then its last reference going) would let go of it twice:
// the subclass runs it once.
struct MireoIndicator {
    AppIndicator parent;
    gboolean disposed;
};
struct MireoIndicatorClass {
    AppIndicatorClass parent_class;
};
G_DEFINE_TYPE(MireoIndicator, mireo_indicator, APP_INDICATOR_TYPE)
static void mireo_indicator_dispose(GObject* object) {
    auto* self = reinterpret_cast<MireoIndicator*>(object);
    if (self->disposed) return;
    self->disposed = TRUE;
    G_OBJECT_CLASS(mireo_indicator_parent_class)->dispose(object);
}
static void mireo_indicator_class_init(MireoIndicatorClass* klass) {
    APP_INDICATOR_CLASS(klass)->fallback = nullptr;
    APP_INDICATOR_CLASS(klass)->unfallback = nullptr;
    G_OBJECT_CLASS(klass)->dispose = mireo_indicator_dispose;
}
static void mireo_indicator_init(MireoIndicator* self) { self->disposed = FALSE; }

namespace mireo::host::gtk {

Tray::Tray(TrayActions actions) : actions_(std::move(actions)) {
    watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                              on_watcher_vanished, this, nullptr);
    language_listener_ = on_language_change([this] { draw_texts(); });
}

Tray::~Tray() {
    forget_language_listener(language_listener_);
    g_bus_unwatch_name(watch_);
    if (host_query_) g_cancellable_cancel(host_query_.get());
    if (watcher_signals_) g_dbus_connection_signal_unsubscribe(bus_, watcher_signals_);
    drop_icon();
}

void Tray::ask_host_running(GCancellable* cancellable, std::function<void(bool running)> answer) {
    // The bus is reached and asked asynchronously: the main loop (the page's start among it) goes on meanwhile.
    struct Ask {
        std::function<void(bool)> answer;
        glib::Owned<GCancellable> cancellable;
        void done(bool running) {
            if (!g_cancellable_is_cancelled(cancellable.get())) answer(running);
            delete this;
        }
    };
    auto* ask = new Ask{std::move(answer), glib::add_ref(cancellable)};
    g_bus_get(G_BUS_TYPE_SESSION, cancellable, [](GObject*, GAsyncResult* result, gpointer data) {
        auto* ask = static_cast<Ask*>(data);
        g_autoptr(GDBusConnection) bus = g_bus_get_finish(result, nullptr);
        if (!bus) return ask->done(false);
        g_dbus_connection_call(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", watcher_name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
            ask->cancellable.get(),
            [](GObject* source, GAsyncResult* result, gpointer data) {
                g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                gboolean owned = FALSE;
                if (reply) g_variant_get(reply, "(b)", &owned);
                static_cast<Ask*>(data)->done(owned);
            },
            ask);
    }, ask);
}

void Tray::on_watcher_appeared(GDBusConnection* bus, const char*, const char* owner, gpointer self) {
    auto* tray = static_cast<Tray*>(self);
    tray->present_ = true;
    tray->host_registered_ = true;
    tray->remakes_ = 0;
    tray->icon_refused_ = false;
    if (!tray->indicator_) tray->build_icon();  // it registers itself again with any later tray host
    tray->check_registered_later();
    // Any signal of the watcher (a host registered or gone, its properties changed) is a reason to ask again.
    if (tray->watcher_signals_) g_dbus_connection_signal_unsubscribe(tray->bus_, tray->watcher_signals_);
    tray->bus_ = bus;
    tray->watcher_signals_ = g_dbus_connection_signal_subscribe(
        bus, owner, nullptr, nullptr, watcher_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*, gpointer self) {
            static_cast<Tray*>(self)->ask_host_registered();
        },
        tray, nullptr);
    tray->ask_host_registered();
    if (tray->actions_.presence_changed) tray->actions_.presence_changed(true);
}

void Tray::ask_host_registered() {
    if (!bus_) return;
    if (host_query_) g_cancellable_cancel(host_query_.get());
    host_query_.reset(g_cancellable_new());
    g_dbus_connection_call(
        bus_, watcher_name, watcher_path, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", watcher_name, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, host_query_.get(),
        [](GObject* source, GAsyncResult* result, gpointer self) {
            g_autoptr(GError) error = nullptr;
            g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
            // A watcher that does not say is taken to have its host.
            bool registered = true;
            if (reply) {
                g_autoptr(GVariant) value = nullptr;
                g_variant_get(reply, "(v)", &value);
                if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) registered = g_variant_get_boolean(value);
            }
            static_cast<Tray*>(self)->set_host_registered(registered);
        },
        this);
}

void Tray::set_host_registered(bool registered) {
    if (registered == host_registered_) return;
    const bool was_present = present();
    host_registered_ = registered;
    if (present() != was_present && actions_.presence_changed) actions_.presence_changed(present());
}

void Tray::on_watcher_vanished(GDBusConnection*, const char*, gpointer self) {
    auto* tray = static_cast<Tray*>(self);
    const bool was_present = tray->present();
    tray->present_ = false;
    tray->registration_check_.reset();
    if (tray->host_query_) g_cancellable_cancel(tray->host_query_.get());
    if (tray->watcher_signals_) g_dbus_connection_signal_unsubscribe(tray->bus_, tray->watcher_signals_);
    tray->watcher_signals_ = 0;
    tray->bus_ = nullptr;
    if (!tray->told_absent_) {
        tray->told_absent_ = true;
        std::fprintf(stderr, "%s\n", tr(no_tray_text).c_str());
    }
    if (was_present && tray->actions_.presence_changed) tray->actions_.presence_changed(false);
}

// The library watches for the tray host and opens its bus connection side by side; when the host's name is seen
// first, it never asks the host to take the icon, and says so only in a GLib critical (a busy machine does this
// now and then). The icon then has no link to the host: it is made anew, a few times at most, and when the host
// still has not taken it the window behaves as without a tray, so that closing it does not hide it where nobody
// can get it back.
void Tray::check_registered_later() {
    registration_check_ = glib::run_after(registration_wait, [this] {
        if (!present_ || !indicator_) return;
        gboolean connected = FALSE;
        g_object_get(indicator_.get(), "connected", &connected, nullptr);
        if (connected) return;
        if (remakes_ == icon_remakes) {
            icon_refused_ = true;
            std::fprintf(stderr, "%s\n", tr(icon_refused_text).c_str());
            if (actions_.presence_changed) actions_.presence_changed(false);
            return;
        }
        ++remakes_;
        drop_icon();
        build_icon();
        check_registered_later();
    });
}

void Tray::drop_icon() {
    // Disposed, not only let go of: the library's own calls may still hold it, and its place on the bus (which a
    // new icon takes) is freed only in its dispose.
    if (indicator_) g_object_run_dispose(indicator_.get());
    indicator_.reset();
}

void Tray::build_icon() {
    menu_.reset(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
    const auto add = [this](GtkWidget* item, void (*on_activate)(GtkMenuItem*, gpointer)) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_.get()), item);
        if (on_activate) g_signal_connect(item, "activate", G_CALLBACK(on_activate), this);
        return item;
    };
    show_item_ = add(gtk_menu_item_new_with_label(tr(shown_ ? hide_text : show_text).c_str()),
                     [](GtkMenuItem*, gpointer self) { static_cast<Tray*>(self)->actions_.toggle_window(); });
    for (TraySwitch* entry : {&above_, &compact_, &ghost_, &mute_}) {
        entry->item = add(gtk_check_menu_item_new_with_label(tr(entry->text).c_str()), nullptr);
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry->item), entry->on);
        g_signal_connect(entry->item, "toggled", G_CALLBACK(+[](GtkCheckMenuItem* item, gpointer data) {
                             auto* entry = static_cast<TraySwitch*>(data);
                             if (entry->tray->syncing_) return;
                             entry->on = gtk_check_menu_item_get_active(item);
                             (entry->tray->actions_.*(entry->action))(entry->on);
                         }),
                         entry);
    }
    gtk_widget_set_sensitive(ghost_.item, ghost_offered_);
    settings_item_ = add(gtk_menu_item_new_with_label(tr(settings_text).c_str()),
                         [](GtkMenuItem*, gpointer self) { static_cast<Tray*>(self)->actions_.open_settings(); });
    add(gtk_separator_menu_item_new(), nullptr);
    quit_item_ = add(gtk_menu_item_new_with_label(tr(quit_text).c_str()), [](GtkMenuItem*, gpointer self) {
        static_cast<Tray*>(self)->actions_.quit();
    });
    gtk_widget_show_all(menu_.get());

    indicator_.reset(G_OBJECT(g_object_new(mireo_indicator_get_type(), "id", "mireo", "category",
                                           "ApplicationStatus", "icon-name", icon_name, nullptr)));
    auto* indicator = APP_INDICATOR(indicator_.get());
    app_indicator_set_menu(indicator, GTK_MENU(menu_.get()));
    // A middle click on the icon shows or hides the window, like the first menu entry.
    app_indicator_set_secondary_activate_target(indicator, show_item_);
    app_indicator_set_attention_icon_full(indicator, ghost_icon_name, tr(ghost_icon_text).c_str());
    show_icon_state();
}

void Tray::draw_texts() {
    if (!menu_) return;  // drawn as it is built
    gtk_menu_item_set_label(GTK_MENU_ITEM(show_item_), tr(shown_ ? hide_text : show_text).c_str());
    for (TraySwitch* entry : {&above_, &compact_, &ghost_, &mute_})
        gtk_menu_item_set_label(GTK_MENU_ITEM(entry->item), tr(entry->text).c_str());
    gtk_menu_item_set_label(GTK_MENU_ITEM(settings_item_), tr(settings_text).c_str());
    gtk_menu_item_set_label(GTK_MENU_ITEM(quit_item_), tr(quit_text).c_str());
    if (!indicator_) return;
    app_indicator_set_attention_icon_full(APP_INDICATOR(indicator_.get()), ghost_icon_name,
                                          tr(ghost_icon_text).c_str());
    show_icon_state();
}

void Tray::show_ghost(bool on) {
    show(ghost_, on);
    show_icon_state();
}

void Tray::show_icon_state() {
    if (!indicator_) return;
    auto* indicator = APP_INDICATOR(indicator_.get());
    const bool ghost = ghost_.on;
    app_indicator_set_title(indicator, ghost ? tr(ghost_title).c_str() : std::string(product_name).c_str());
    app_indicator_set_status(indicator, ghost ? APP_INDICATOR_STATUS_ATTENTION : APP_INDICATOR_STATUS_ACTIVE);
}

void Tray::show_window_shown(bool shown) {
    shown_ = shown;
    if (show_item_) gtk_menu_item_set_label(GTK_MENU_ITEM(show_item_), tr(shown ? hide_text : show_text).c_str());
}

void Tray::show(TraySwitch& entry, bool on) {
    entry.on = on;
    if (!entry.item) return;
    // GTK emits "toggled" inside the set_active call. With on going from false to true, the
    // handler runs at once, sees syncing_ and returns without calling the action.
    syncing_ = true;
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry.item), on);
    syncing_ = false;
}

void Tray::offer_ghost(bool offered) {
    ghost_offered_ = offered;
    if (ghost_.item) gtk_widget_set_sensitive(ghost_.item, offered);
}

}  // namespace mireo::host::gtk
