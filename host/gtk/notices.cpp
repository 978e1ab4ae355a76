/*
 * Shows, replaces and withdraws desktop notifications over the session bus, each known to the
 * caller by a tag. The connection is made at the first notice; work that arrives before the proxy
 * exists waits in a queue, which runs once the service has answered about its capabilities. shown_
 * ties each tag to the id the service gave, and is read forwards to replace or withdraw a notice
 * and backwards to turn a signal into a tag. The bus calls share one cancellable, cancelled by the
 * destructor, and their callbacks look for that before they touch the object.
 */
#include "notices.hpp"

#include <cstdio>
#include <memory>

#include "../core/i18n.hpp"

namespace mireo::host::gtk {
namespace {

constexpr const char* service_name = "org.freedesktop.Notifications";
constexpr const char* service_path = "/org/freedesktop/Notifications";
constexpr const char* app_name = "Mireo";
constexpr const char* app_icon = "mireo";
constexpr const char* desktop_entry = "mireo";
constexpr const char* default_action = "default";
constexpr const char* default_action_label = N_("Show Mireo");

// A callback of the bus's that does nothing once the notices are gone.
struct Call {
    Notices* self;
    std::function<void(GVariant*, const GError*)> done;
};

}  // namespace

Notices::Notices(std::function<void(const std::string&)> activated) : activated_(std::move(activated)) {}

Notices::~Notices() { g_cancellable_cancel(cancellable_.get()); }

void Notices::failed(const char* what, const GError* error) {
    // One line per object is enough: without this flag each further notice would print the same
    // failure again.
    if (told_failure_) return;
    told_failure_ = true;
    const std::string line =
        fill(tr("Mireo: the desktop's notifications cannot be used ({what}: {error}); Mireo tells of what the agent "
                "asks in its window only"),
             {{"what", what}, {"error", error ? std::string(error->message) : tr("no answer")}});
    std::fprintf(stderr, "%s\n", line.c_str());
}

void Notices::with_service(std::function<void(GDBusProxy*)> then) {
    if (service_) return then(service_.get());
    waiting_.push_back(std::move(then));
    // One attempt serves everything in the queue, so several notices in a row do not open several
    // proxies.
    if (connecting_) return;
    connecting_ = true;
    g_dbus_proxy_new_for_bus(
        G_BUS_TYPE_SESSION, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES, nullptr, service_name, service_path,
        service_name, cancellable_.get(),
        +[](GObject*, GAsyncResult* result, gpointer data) {
            g_autoptr(GError) error = nullptr;
            GDBusProxy* proxy = g_dbus_proxy_new_for_bus_finish(result, &error);
            // Must come before data is used: a cancelled call still completes later, when the
            // Notices it points to may be gone.
            if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
            auto* self = static_cast<Notices*>(data);
            self->connecting_ = false;
            if (!proxy) {
                self->failed(tr("no session bus").c_str(), error);
                // The waiting notices are dropped, not retried. As connecting_ is false again, the
                // next show() makes a new attempt.
                self->waiting_.clear();
                return;
            }
            self->service_.reset(proxy);
            self->signals_ = {proxy, g_signal_connect(proxy, "g-signal",
                                                      G_CALLBACK(+[](GDBusProxy*, char*, char* signal,
                                                                     GVariant* parameters, gpointer me) {
                                                          static_cast<Notices*>(me)->on_signal(signal, parameters);
                                                      }),
                                                      self)};
            // Whether the service reads markup in the body: then the text is escaped, else sent as it is.
            g_dbus_proxy_call(
                proxy, "GetCapabilities", nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, self->cancellable_.get(),
                +[](GObject* source, GAsyncResult* res, gpointer me) {
                    g_autoptr(GError) err = nullptr;
                    g_autoptr(GVariant) caps = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), res, &err);
                    if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
                    auto* notices = static_cast<Notices*>(me);
                    // When the question fails, markup_ stays as it was and the queue still runs,
                    // so a service that does not answer it can still show notices.
                    if (caps) {
                        g_autoptr(GVariantIter) iter = nullptr;
                        const char* cap = nullptr;
                        g_variant_get(caps, "(as)", &iter);
                        while (g_variant_iter_next(iter, "&s", &cap))
                            if (std::string_view(cap) == "body-markup") notices->markup_ = true;
                    }
                    // The queue is emptied before its entries run, so none of them can run twice.
                    for (auto& then : std::exchange(notices->waiting_, {})) then(notices->service_.get());
                },
                self);
        },
        this);
}

void Notices::show(const std::string& tag, const std::string& title, const std::string& body) {
    // The texts are captured by copy, because this may run long after show() has returned.
    with_service([this, tag, title, body](GDBusProxy* proxy) {
        const auto it = shown_.find(tag);
        // Zero asks the service for a new notice. If the tag was shown before and got id 7, 7 is
        // sent and that notice is replaced in place.
        const guint32 replaces = it == shown_.end() ? 0 : it->second;
        g_autofree char* escaped = markup_ ? g_markup_escape_text(body.c_str(), -1) : g_strdup(body.c_str());
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        // The list holds pairs of key and label. The key "default" stands for a click on the
        // notice itself and comes back in ActionInvoked.
        g_variant_builder_add(&actions, "s", default_action);
        g_variant_builder_add(&actions, "s", tr(default_action_label).c_str());
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(desktop_entry));
        // Urgency 1 is the normal level; the hint has to be a byte, not an integer.
        g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
        auto* call = new Call{this, [this, tag](GVariant* answer, const GError* error) {
                                  if (!answer) return failed("Notify", error);
                                  guint32 id = 0;
                                  g_variant_get(answer, "(u)", &id);
                                  shown_[tag] = id;
                              }};
        // The message takes over both builders and the call takes over the message, so neither is
        // freed here. The final -1 leaves the display time to the service.
        g_dbus_proxy_call(proxy, "Notify",
                          g_variant_new("(susssasa{sv}i)", app_name, replaces, app_icon, title.c_str(), escaped,
                                        &actions, &hints, -1),
                          G_DBUS_CALL_FLAGS_NONE, 5000, cancellable_.get(),
                          +[](GObject* source, GAsyncResult* res, gpointer data) {
                              // Takes the Call back into ownership first, so it is freed on the
                              // cancelled path as well.
                              std::unique_ptr<Call> call(static_cast<Call*>(data));
                              g_autoptr(GError) error = nullptr;
                              g_autoptr(GVariant) answer = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), res, &error);
                              if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
                              call->done(answer, error);
                          },
                          call);
    });
}

void Notices::withdraw(const std::string& tag) {
    const auto it = shown_.find(tag);
    if (it == shown_.end() || !service_) return;
    const guint32 id = it->second;
    // Forgotten before the service is told, so the NotificationClosed that follows finds no entry
    // and is ignored. The call has no callback, since nothing depends on its answer.
    shown_.erase(it);
    g_dbus_proxy_call(service_.get(), "CloseNotification", g_variant_new("(u)", id), G_DBUS_CALL_FLAGS_NONE, 5000,
                      cancellable_.get(), nullptr, nullptr);
}

void Notices::on_signal(const char* signal, GVariant* parameters) {
    const std::string_view name(signal);
    if (name != "ActionInvoked" && name != "NotificationClosed") return;
    guint32 id = 0;
    const char* action = "";
    if (name == "ActionInvoked")
        g_variant_get(parameters, "(u&s)", &id, &action);
    else
        g_variant_get(parameters, "(uu)", &id, nullptr);
    for (auto it = shown_.begin(); it != shown_.end(); ++it) {
        // Ids that are not in shown_, such as those of other programs' notices, fall through the
        // loop without effect.
        if (it->second != id) continue;
        // Copied, because activated_ may withdraw this very tag and so erase the entry that holds
        // the string.
        const std::string tag = it->first;
        if (name == "NotificationClosed") {
            shown_.erase(it);
        } else if (std::string_view(action) == default_action) {
            activated_(tag);
        }
        return;
    }
}

}  // namespace mireo::host::gtk
