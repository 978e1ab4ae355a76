#include "soup_transport.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "../core/i18n.hpp"
#include "../glib/main_loop.hpp"

namespace mireo::link {
namespace {

using host::glib::Owned;

// A bound on what one frame may hold in memory; the protocol refuses frames over the gateway's own, smaller limit.
constexpr guint64 largest_frame = 64ull << 20;

constexpr const char* roots_not_taken = host::N_("the trusted certificates could not be loaded: {why}");

std::string roots_not_taken_because(std::string_view why) {
    return host::fill(host::tr(roots_not_taken), {{"why", why}});
}

// A database of the roots for GLib's TLS. GLib reads one only from a file, and reads it again for each connection
// it makes with it, so the roots are written to a file in memory that no other process can open and that lasts
// as long as the database: a connection begun under it reads that file, never another that took its number.
Owned<GTlsDatabase> database_of(const std::string& pem, std::string& problem) {
    const int fd = memfd_create("mireo-trusted-roots", MFD_CLOEXEC);
    if (fd < 0) {
        problem = roots_not_taken_because(g_strerror(errno));
        return nullptr;
    }
    bool written = true;
    for (std::size_t done = 0; written && done < pem.size();) {
        const ssize_t n = ::write(fd, pem.data() + done, pem.size() - done);
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (written) done += static_cast<std::size_t>(n);
    }
    if (!written) {
        problem = roots_not_taken_because(g_strerror(errno));
        ::close(fd);
        return nullptr;
    }
    g_autoptr(GError) error = nullptr;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    Owned<GTlsDatabase> database(g_tls_file_database_new(path.c_str(), &error));
    if (!database) {
        problem = roots_not_taken_because(error ? error->message : host::tr("no reason given"));
        ::close(fd);
        return nullptr;
    }
    g_object_set_data_full(G_OBJECT(database.get()), "mireo-roots-file", GINT_TO_POINTER(fd),
                           [](gpointer file) { ::close(GPOINTER_TO_INT(file)); });
    return database;
}

// GLib tells what it found wrong as flags, several at once; the one named is the one OpenSSL (the HTTP door's)
// stops at first: the chain and its dates before the name.
commands::CertificateFault fault_of(GTlsCertificateFlags flags) {
    using commands::CertificateFault;
    if (flags & G_TLS_CERTIFICATE_UNKNOWN_CA) return CertificateFault::untrusted;
    if (flags & G_TLS_CERTIFICATE_EXPIRED) return CertificateFault::expired;
    if (flags & G_TLS_CERTIFICATE_NOT_ACTIVATED) return CertificateFault::not_yet_valid;
    if (flags & G_TLS_CERTIFICATE_REVOKED) return CertificateFault::revoked;
    if (flags & G_TLS_CERTIFICATE_INSECURE) return CertificateFault::insecure;
    if (flags & G_TLS_CERTIFICATE_BAD_IDENTITY) return CertificateFault::wrong_host;
    return CertificateFault::unverified;
}

// The certificates the server sent, DER, its own first.
std::vector<std::string> chain_of(GTlsCertificate* certificate) {
    std::vector<std::string> chain;
    for (GTlsCertificate* c = certificate; c != nullptr && chain.size() < 16; c = g_tls_certificate_get_issuer(c)) {
        GByteArray* der = nullptr;
        g_object_get(c, "certificate", &der, nullptr);
        if (der == nullptr) break;
        chain.emplace_back(reinterpret_cast<const char*>(der->data), der->len);
        g_byte_array_unref(der);
    }
    return chain;
}

}  // namespace

// One opening socket. It outlives the transport when the transport goes first: the callback then only cleans up.
struct SoupTransport::Attempt {
    SoupTransport* self;
    Owned<GCancellable> cancellable;
    Owned<SoupMessage> message;
    std::string certificate_fault;  // the server's certificate, refused, in words; or ""
    // The transport cancels the attempt when it closes, opens another or goes away.
    bool stands() const { return !g_cancellable_is_cancelled(cancellable.get()); }
};

SoupTransport::SoupTransport(const std::string& user_agent)
    : session_(soup_session_new_with_options("user-agent", user_agent.c_str(), nullptr)) {
    // Nothing is trusted before trust() names what: never the system's store.
    soup_session_set_tls_database(session_.get(), nullptr);
}

void SoupTransport::trust(std::shared_ptr<const commands::TrustedRoots> roots) {
    trust_problem_.clear();
    Owned<GTlsDatabase> database = roots ? database_of(roots->pem, trust_problem_) : nullptr;
    if (!roots) trust_problem_ = roots_not_taken_because(host::tr("none were given"));
    soup_session_set_tls_database(session_.get(), database.get());
}

SoupTransport::~SoupTransport() { close(1001, "going away"); }

void SoupTransport::open(const std::string& url) {
    close(1000, "reconnecting");
    last_error_.clear();
    g_autoptr(SoupMessage) message = soup_message_new(SOUP_METHOD_GET, url.c_str());
    connecting_.reset(g_cancellable_new());
    auto attempt = std::make_unique<Attempt>(
        Attempt{this, host::glib::add_ref(connecting_.get()), message ? host::glib::add_ref(message) : nullptr, {}});
    if (!message) {
        // Reported from the loop, like every other outcome, and only if the attempt still stands by then.
        host::glib::post_to_main([attempt = std::shared_ptr<Attempt>(std::move(attempt))] {
            if (!attempt->stands()) return;
            attempt->self->connecting_.reset();
            attempt->self->report_closed(host::tr("the gateway address cannot be opened"));
        });
        return;
    }
    // Called only for a certificate found wanting, which stays refused; what was wrong is kept for the reason.
    g_signal_connect(message, "accept-certificate",
                     G_CALLBACK(+[](SoupMessage* m, GTlsCertificate* certificate, GTlsCertificateFlags flags, gpointer a) {
                         const char* named = g_uri_get_host(soup_message_get_uri(m));
                         std::string host = named ? named : "";
                         if (host.find(':') != std::string::npos) host = "[" + host + "]";
                         static_cast<Attempt*>(a)->certificate_fault =
                             commands::describe_certificate_fault(fault_of(flags), host, chain_of(certificate));
                         return gboolean(FALSE);
                     }),
                     attempt.get());
    // No origin: the gateway applies its browser-origin allow-list only to sockets that carry one.
    soup_session_websocket_connect_async(session_.get(), message, nullptr, nullptr, G_PRIORITY_DEFAULT,
                                         connecting_.get(), on_connected, attempt.release());
}

void SoupTransport::on_connected(GObject* session, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<Attempt> attempt(static_cast<Attempt*>(data));
    g_autoptr(GError) error = nullptr;
    Owned<SoupWebsocketConnection> socket(soup_session_websocket_connect_finish(SOUP_SESSION(session), result, &error));
    g_signal_handlers_disconnect_by_data(attempt->message.get(), attempt.get());
    if (!attempt->stands()) return;
    SoupTransport* self = attempt->self;
    self->connecting_.reset();
    if (!socket) {
        std::string why = !attempt->certificate_fault.empty() ? attempt->certificate_fault
                          : error                              ? std::string(error->message)
                                                               : host::tr("the socket could not be opened");
        // Without its roots the session trusts no certificate at all: that, not the certificate, is the reason.
        const bool refused_certificate = !attempt->certificate_fault.empty() ||
                                         g_error_matches(error, G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE);
        if (refused_certificate && !self->trust_problem_.empty()) why = self->trust_problem_;
        return self->events_->closed(std::move(why));
    }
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
