#include "soup_transport.hpp"

#include <memory>

namespace mireo::link {
namespace {

// A bound on what one frame may hold in memory; the protocol refuses frames over the gateway's own, smaller limit.
constexpr guint64 largest_frame = 64ull << 20;

}  // namespace

// One opening socket. It outlives the transport when the transport goes first: the callback then only cleans up.
struct SoupTransport::Attempt {
    SoupTransport* self;
    GCancellable* cancellable;
};

SoupTransport::SoupTransport(const std::string& user_agent)
    : session_(soup_session_new_with_options("user-agent", user_agent.c_str(), nullptr)) {}

SoupTransport::~SoupTransport() {
    close(1001, "going away");
    wake_at(std::nullopt);
    g_object_unref(session_);
}

void SoupTransport::open(const std::string& url) {
    close(1000, "reconnecting");
    last_error_.clear();
    g_autoptr(SoupMessage) message = soup_message_new(SOUP_METHOD_GET, url.c_str());
    connecting_ = g_cancellable_new();
    auto* attempt = new Attempt{this, G_CANCELLABLE(g_object_ref(connecting_))};
    if (!message) {
        // Reported from the loop, like every other outcome, and only if the attempt still stands by then.
        g_idle_add_once([](gpointer data) {
            std::unique_ptr<Attempt> a(static_cast<Attempt*>(data));
            const bool cancelled = g_cancellable_is_cancelled(a->cancellable);
            g_object_unref(a->cancellable);
            if (cancelled) return;
            g_clear_object(&a->self->connecting_);
            a->self->report_closed("the gateway address cannot be opened");
        }, attempt);
        return;
    }
    // No origin: the gateway applies its browser-origin allow-list only to sockets that carry one.
    soup_session_websocket_connect_async(session_, message, nullptr, nullptr, G_PRIORITY_DEFAULT, connecting_,
                                         on_connected, attempt);
}

void SoupTransport::on_connected(GObject* session, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Attempt> attempt(static_cast<Attempt*>(data));
    g_autoptr(GError) error = nullptr;
    SoupWebsocketConnection* socket = soup_session_websocket_connect_finish(SOUP_SESSION(session), result, &error);
    const bool cancelled = g_cancellable_is_cancelled(attempt->cancellable);
    g_object_unref(attempt->cancellable);
    if (cancelled) {
        if (socket) g_object_unref(socket);
        return;
    }
    SoupTransport* self = attempt->self;
    g_clear_object(&self->connecting_);
    if (!socket) return self->events_->closed(error ? error->message : "the socket could not be opened");
    self->socket_ = socket;
    soup_websocket_connection_set_max_incoming_payload_size(socket, largest_frame);
    g_signal_connect(socket, "message", G_CALLBACK(+[](SoupWebsocketConnection*, gint type, GBytes* bytes, gpointer t) {
                         if (type != SOUP_WEBSOCKET_DATA_TEXT) return;  // the gateway speaks text only
                         gsize size = 0;
                         const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
                         static_cast<SoupTransport*>(t)->events_->received(std::string(data, size));
                     }),
                     self);
    g_signal_connect(socket, "error", G_CALLBACK(+[](SoupWebsocketConnection*, GError* e, gpointer t) {
                         static_cast<SoupTransport*>(t)->last_error_ = e->message;
                     }),
                     self);
    g_signal_connect(socket, "closed", G_CALLBACK(+[](SoupWebsocketConnection* s, gpointer t) {
                         auto* self = static_cast<SoupTransport*>(t);
                         const gushort code = soup_websocket_connection_get_close_code(s);
                         // Without a close code of its own the connection broke rather than being closed.
                         std::string why = "the connection was lost";
                         if (code != 0 && code != SOUP_WEBSOCKET_CLOSE_NO_STATUS && code != SOUP_WEBSOCKET_CLOSE_ABNORMAL) {
                             why = "the gateway closed it (code " + std::to_string(code);
                             if (const char* data = soup_websocket_connection_get_close_data(s); data && *data)
                                 why += std::string(": ") + data;
                             why += ")";
                         }
                         if (!self->last_error_.empty()) why += ", " + self->last_error_;
                         g_signal_handlers_disconnect_by_data(s, self);
                         g_clear_object(&self->socket_);
                         self->report_closed(std::move(why));
                     }),
                     self);
    self->events_->opened();
}

void SoupTransport::send(const std::string& text) {
    if (socket_ && soup_websocket_connection_get_state(socket_) == SOUP_WEBSOCKET_STATE_OPEN)
        soup_websocket_connection_send_text(socket_, text.c_str());
}

void SoupTransport::close(int code, const std::string& reason) {
    if (connecting_) {
        g_cancellable_cancel(connecting_);
        g_clear_object(&connecting_);
    }
    if (!socket_) return;
    g_signal_handlers_disconnect_by_data(socket_, this);
    if (soup_websocket_connection_get_state(socket_) == SOUP_WEBSOCKET_STATE_OPEN) {
        // The connection lives on until the closing handshake ends, then lets itself go.
        g_signal_connect(socket_, "closed", G_CALLBACK(+[](SoupWebsocketConnection* s, gpointer) { g_object_unref(s); }),
                         nullptr);
        soup_websocket_connection_close(socket_, static_cast<gushort>(code), reason.c_str());
        socket_ = nullptr;
        return;
    }
    g_clear_object(&socket_);
}

void SoupTransport::report_closed(std::string why) {
    if (events_) events_->closed(std::move(why));
}

Millis SoupTransport::now() { return g_get_monotonic_time() / 1000; }

void SoupTransport::wake_at(std::optional<Millis> when) {
    if (timer_) g_source_remove(timer_);
    timer_ = 0;
    if (!when) return;
    const Millis delay = std::max<Millis>(0, *when - now());
    timer_ = g_timeout_add(static_cast<guint>(std::min<Millis>(delay, G_MAXINT32)), [](gpointer t) -> gboolean {
        auto* self = static_cast<SoupTransport*>(t);
        self->timer_ = 0;
        if (self->events_) self->events_->wake();
        return G_SOURCE_REMOVE;
    }, this);
}

}  // namespace mireo::link
