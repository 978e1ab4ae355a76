#pragma once
// The link's transport on Linux: libsoup 3's WebSocket client and a timer, on the GLib main loop.

#include <libsoup/soup.h>

#include "../glib/handles.hpp"
#include "transport.hpp"

namespace mireo::link {

class SoupTransport final : public Transport {
public:
    explicit SoupTransport(const std::string& user_agent);
    ~SoupTransport() override;
    SoupTransport(const SoupTransport&) = delete;
    SoupTransport& operator=(const SoupTransport&) = delete;

    void set_events(Events* events) override { events_ = events; }
    void trust(std::shared_ptr<const commands::TrustedRoots> roots) override;
    void open(const std::string& url) override;
    void send(const std::string& text) override;
    void close(int code, const std::string& reason) override;
    Millis now() override;
    void wake_at(std::optional<Millis> when) override;

private:
    struct Attempt;
    static void on_connected(GObject* session, GAsyncResult* result, gpointer attempt);
    void report_closed(std::string why);

    Events* events_ = nullptr;
    host::glib::Owned<SoupSession> session_;
    host::glib::Owned<GCancellable> connecting_;       // while a socket is being opened
    host::glib::Owned<SoupWebsocketConnection> socket_;  // while one is open
    std::string last_error_;
    std::string trust_problem_;  // why the roots last handed over could not be taken, or ""
    host::glib::Source timer_;
};

}  // namespace mireo::link
