#include "soup_transport.hpp"

#include <memory>

#include "../core/i18n.hpp"
#include "../glib/main_loop.hpp"

namespace mireo::link {
namespace {

using host::glib::Owned;

// A bound on what one frame may hold in memory; the protocol refuses frames over the gateway's own, smaller limit.
constexpr guint64 largest_frame = 64ull << 20;

}  // namespace

// One opening socket. It outlives the transport when the transport goes first: the callback then only cleans up.
struct SoupTransport::Attempt {
    SoupTransport* self;
    Owned<GCancellable> cancellable;
    // The transport cancels the attempt when it closes, opens another or goes away.
    bool stands() const { return !g_cancellable_is_cancelled(cancellable.get()); }
};

SoupTransport::SoupTransport(const std::string& user_agent)
    : session_(soup_session_new_with_options("user-agent", user_agent.c_str(), nullptr)) {}

SoupTransport::~SoupTransport() { close(1001, "going away"); }

void SoupTransport::open(const std::string& url) {
    close(1000, "reconnecting");
    last_error_.clear();
    g_autoptr(SoupMessage) message = soup_message_new(SOUP_METHOD_GET, url.c_str());
    connecting_.reset(g_cancellable_new());
    auto attempt = std::make_unique<Attempt>(Attempt{this, host::glib::add_ref(connecting_.get())});
    if (!message) {
        // Reported from the loop, like every other outcome, and only if the attempt still stands by then.
        host::glib::post_to_main([attempt = std::shared_ptr<Attempt>(std::move(attempt))] {
            if (!attempt->stands()) return;
            attempt->self->connecting_.reset();
            attempt->self->report_closed(host::tr("the gateway address cannot be opened"));
        });
        return;
    }
    // No origin: the gateway applies its browser-origin allow-list only to sockets that carry one.
    soup_session_websocket_connect_async(session_.get(), message, nullptr, nullptr, G_PRIORITY_DEFAULT,
                                         connecting_.get(), on_connected, attempt.release());
}

void SoupTransport::on_connected(GObject* session, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<Attempt> attempt(static_cast<Attempt*>(data));
    g_autoptr(GError) error = nullptr;
    Owned<SoupWebsocketConnection> socket(soup_session_websocket_connect_finish(SOUP_SESSION(session), result, &error));
    if (!attempt->stands()) return;
    SoupTransport* self = attempt->self;
    self->connecting_.reset();
    if (!socket) return self->events_->closed(error ? error->message : host::tr("the socket could not be opened"));
    self->socket_ = std::move(socket);
    SoupWebsocketConnection* connection = self->socket_.get();
    soup_websocket_connection_set_max_incoming_payload_size(connection, largest_frame);
    g_signal_connect(connection, "message", G_CALLBACK(+[](SoupWebsocketConnection*, gint type, GBytes* bytes, gpointer t) {
                         if (type != SOUP_WEBSOCKET_DATA_TEXT) return;  // the gateway speaks text only
                         gsize size = 0;
                         const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
                         static_cast<SoupTransport*>(t)->events_->received(std::string(data, size));
                     }),
                     self);
    g_signal_connect(connection, "error", G_CALLBACK(+[](SoupWebsocketConnection*, GError* e, gpointer t) {
                         static_cast<SoupTransport*>(t)->last_error_ = e->message;
                     }),
                     self);
    g_signal_connect(connection, "closed", G_CALLBACK(+[](SoupWebsocketConnection* s, gpointer t) {
                         auto* self = static_cast<SoupTransport*>(t);
                         const gushort code = soup_websocket_connection_get_close_code(s);
                         // Without a close code of its own the connection broke rather than being closed.
                         std::string why = host::tr("the connection was lost");
                         if (code != 0 && code != SOUP_WEBSOCKET_CLOSE_NO_STATUS && code != SOUP_WEBSOCKET_CLOSE_ABNORMAL) {
                             const char* data = soup_websocket_connection_get_close_data(s);
                             why = data && *data ? host::fill(host::tr("the gateway closed it (code {code}: {reason})"),
                                                              {{"code", std::to_string(code)}, {"reason", data}})
                                                 : host::fill(host::tr("the gateway closed it (code {code})"),
                                                              {{"code", std::to_string(code)}});
                         }
                         // TRANSLATORS: how the connection ended, then the socket's own error.
                         if (!self->last_error_.empty())
                             why = host::fill(host::tr("{why}, {error}"), {{"why", why}, {"error", self->last_error_}});
                         g_signal_handlers_disconnect_by_data(s, self);
                         self->socket_.reset();
                         self->report_closed(std::move(why));
                     }),
                     self);
    self->events_->opened();
}

void SoupTransport::send(const std::string& text) {
    if (socket_ && soup_websocket_connection_get_state(socket_.get()) == SOUP_WEBSOCKET_STATE_OPEN)
        soup_websocket_connection_send_text(socket_.get(), text.c_str());
}

void SoupTransport::close(int code, const std::string& reason) {
    if (connecting_) {
        g_cancellable_cancel(connecting_.get());
        connecting_.reset();
    }
    if (!socket_) return;
    g_signal_handlers_disconnect_by_data(socket_.get(), this);
    if (soup_websocket_connection_get_state(socket_.get()) != SOUP_WEBSOCKET_STATE_OPEN) return socket_.reset();
    // The connection lives on until the closing handshake ends: its own "closed" lets our reference go then.
    SoupWebsocketConnection* closing = socket_.release();
    g_signal_connect(closing, "closed", G_CALLBACK(+[](SoupWebsocketConnection* s, gpointer) { g_object_unref(s); }),
                     nullptr);
    soup_websocket_connection_close(closing, static_cast<gushort>(code), reason.c_str());
}

void SoupTransport::report_closed(std::string why) {
    if (events_) events_->closed(std::move(why));
}

Millis SoupTransport::now() { return g_get_monotonic_time() / 1000; }

void SoupTransport::wake_at(std::optional<Millis> when) {
    timer_.reset();
    if (!when) return;
    timer_ = host::glib::run_after(std::chrono::milliseconds(std::max<Millis>(0, *when - now())), [this] {
        if (events_) events_->wake();
    });
}

}  // namespace mireo::link
