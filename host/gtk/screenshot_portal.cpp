#include "screenshot_portal.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <utility>

#include "../core/i18n.hpp"
#include "../glib/handles.hpp"
#include "../glib/main_loop.hpp"
#include "picture_encoding.hpp"

namespace mireo::host::gtk {
namespace {

constexpr std::string_view refused_text =
    N_("The desktop did not allow a picture of the screen. Nothing was attached.");
constexpr std::string_view failed_text =
    N_("The desktop could not take a picture of the screen. Nothing was attached.");
constexpr std::string_view missing_text =
    N_("The desktop's screenshot portal does not answer: {why}. Nothing was attached.");

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* request_interface = "org.freedesktop.portal.Request";
// A picture file larger than this is no screen up to 8K, whatever its format.
constexpr goffset largest_file = 256 * 1024 * 1024;

Error portal_missing(const char* why) {
    return failure(fill(tr(missing_text), {{"why", why}}));
}

// A portal request's object path is known before the call, so its answer cannot arrive unheard.
std::string request_path(GDBusConnection* bus, const std::string& token) {
    std::string sender = g_dbus_connection_get_unique_name(bus);
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    std::ranges::replace(sender, '.', '_');
    return std::string(portal_path) + "/request/" + sender + "/" + token;
}

// A subscription to a signal on the bus.
using Subscription = glib::OwnedId<GDBusConnection*, guint, g_dbus_connection_signal_unsubscribe>;

}  // namespace

// Let go of from the last member to the first: nothing is heard from the portal any more once the bus goes.
struct PortalScreenshot::State {
    Done done;
    glib::Owned<GDBusConnection> bus;
    glib::Owned<GCancellable> cancel{g_cancellable_new()};
    std::string request;  // the request's object path, while the portal has not answered it
    glib::Owned<GFile> named;  // the portal's picture file, until it is removed
    Subscription subscription;
};

PortalScreenshot::PortalScreenshot(Done done) : state_(std::make_unique<State>()) { state_->done = std::move(done); }

PortalScreenshot::~PortalScreenshot() {
    g_cancellable_cancel(state_->cancel.get());
    remove_named_file();
    if (state_->bus && !state_->request.empty())
        g_dbus_connection_call(state_->bus.get(), portal_name, state_->request.c_str(), request_interface, "Close",
                               nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

std::shared_ptr<PortalScreenshot> PortalScreenshot::take(std::chrono::milliseconds call_timeout, Done done) {
    std::shared_ptr<PortalScreenshot> screenshot(new PortalScreenshot(std::move(done)));
    screenshot->self_ = screenshot;
    screenshot->ask(call_timeout);
    return screenshot;
}

void PortalScreenshot::ask(std::chrono::milliseconds call_timeout) {
    g_autoptr(GError) error = nullptr;
    state_->bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!state_->bus) {
        // Answered from the loop like every other outcome, and only while the request stands.
        return glib::post_to_main([self = self_, why = std::string(error->message)] {
            if (auto s = self.lock()) s->finish(portal_missing(why.c_str()));
        });
    }
    g_autofree char* random = g_uuid_string_random();
    std::string token = std::string("mireo_") + random;
    std::ranges::replace(token, '-', '_');
    listen(request_path(state_->bus.get(), token));

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
    using Called = std::function<void(GVariant*, GError*)>;
    g_dbus_connection_call(
        state_->bus.get(), portal_name, portal_path, "org.freedesktop.portal.Screenshot", "Screenshot",
        // No parent window: Mireo's own is off the screen while the desktop takes the picture.
        g_variant_new("(sa{sv})", "", &options), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
        static_cast<int>(call_timeout.count()), state_->cancel.get(),
        [](GObject* bus, GAsyncResult* result, gpointer p) {
            const std::unique_ptr<Called> called(static_cast<Called*>(p));
            g_autoptr(GError) error = nullptr;
            g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
            (*called)(reply, error);
        },
        new Called([self = self_](GVariant* reply, GError* error) {
            const auto s = self.lock();
            if (!s || !s->state_->done) return;
            if (!reply) {
                s->state_->request.clear();  // no request was made: there is nothing to close
                return s->finish(portal_missing(error->message));
            }
            const char* request = nullptr;
            g_variant_get(reply, "(&o)", &request);
            // Portals older than handle tokens answer on a path of their own choosing.
            if (request && s->state_->request != request && s->state_->subscription) s->listen(request);
        }));
}

void PortalScreenshot::listen(const std::string& request) {
    state_->request = request;
    using Listener = std::function<void(guint32, GVariant*)>;
    // Only the portal's own answer counts: the bus delivers this signal from the name's owner alone.
    state_->subscription = Subscription(
        state_->bus.get(),
        g_dbus_connection_signal_subscribe(
            state_->bus.get(), portal_name, request_interface, "Response", request.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters, gpointer p) {
                if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
                guint32 response = 0;
                g_autoptr(GVariant) results = nullptr;
                g_variant_get(parameters, "(u@a{sv})", &response, &results);
                (*static_cast<Listener*>(p))(response, results);
            },
            new Listener([self = self_](guint32 response, GVariant* results) {
                const auto s = self.lock();
                if (!s || !s->state_->done) return;
                const char* uri = nullptr;
                s->answered(response, response == 0 && g_variant_lookup(results, "uri", "&s", &uri) && uri ? uri : "");
            }),
            [](gpointer p) { delete static_cast<Listener*>(p); }));
}

void PortalScreenshot::answered(unsigned response, const std::string& uri) {
    state_->subscription.reset();
    state_->request.clear();  // answered: nothing to close any more
    if (response == 1) return finish(failure(tr(refused_text)));
    if (response != 0 || uri.empty()) return finish(failure(tr(failed_text)));
    read_file(uri);
}

void PortalScreenshot::read_file(const std::string& uri) {
    g_autoptr(GFile) file = g_file_new_for_uri(uri.c_str());
    g_autoptr(GFileInfo) info =
        g_file_has_uri_scheme(file, "file")
            ? g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_TYPE "," G_FILE_ATTRIBUTE_STANDARD_SIZE,
                                G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, nullptr, nullptr)
            : nullptr;
    // Only a plain file is the portal's picture to remove; anything else it named is left as it is.
    if (!info || g_file_info_get_file_type(info) != G_FILE_TYPE_REGULAR) return finish(failure(tr(failed_text)));
    state_->named = glib::add_ref(file);
    if (g_file_info_get_size(info) <= 0 || g_file_info_get_size(info) > largest_file)
        return finish(failure(tr(failed_text)));
    using Loaded = std::function<void(Result<std::string>)>;
    g_file_load_contents_async(
        file, state_->cancel.get(),
        [](GObject* source, GAsyncResult* result, gpointer p) {
            const std::unique_ptr<Loaded> loaded(static_cast<Loaded*>(p));
            g_autofree char* contents = nullptr;
            gsize length = 0;
            g_autoptr(GError) error = nullptr;
            if (!g_file_load_contents_finish(G_FILE(source), result, &contents, &length, nullptr, &error))
                return (*loaded)(unreadable_picture(error->message));
            (*loaded)(std::string(contents, length));
        },
        new Loaded([self = self_](Result<std::string> file) {
            if (const auto s = self.lock(); s && s->state_->done) s->finish(std::move(file));
        }));
}

void PortalScreenshot::finish(Result<std::string> file) {
    state_->subscription.reset();
    remove_named_file();
    if (Done done = std::exchange(state_->done, nullptr)) done(std::move(file));
}

void PortalScreenshot::remove_named_file() {
    const glib::Owned<GFile> file(state_->named.release());
    if (!file) return;
    g_autoptr(GError) error = nullptr;
    if (!g_file_delete(file.get(), nullptr, &error) && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND)) {
        g_autofree char* path = g_file_get_path(file.get());
        g_warning("screen picture: the desktop's picture file %s could not be removed: %s", path, error->message);
    }
}

}  // namespace mireo::host::gtk
