#pragma once
// What the link needs of the platform: one WebSocket at a time and a clock with one wake-up. The Linux one is
// libsoup's client on the GLib main loop (soup_transport); another platform implements the same few members.
// Everything is called, and every event delivered, on the main thread.

#include <memory>
#include <optional>
#include <string>

#include <mireo/commands/trust.hpp>

#include "protocol.hpp"

namespace mireo::link {

class Transport {
public:
    class Events {
    public:
        virtual ~Events() = default;
        virtual void opened() = 0;
        virtual void received(std::string text) = 0;
        // The socket dropped, or could not be opened; why, in words for the user (no secret in them).
        virtual void closed(std::string why) = 0;
        // The time asked for with wake_at came.
        virtual void wake() = 0;
    };

    virtual ~Transport() = default;
    virtual void set_events(Events* events) = 0;
    // The certificates a wss:// server must prove itself with, for every socket opened from now on. Until the
    // first call no server is trusted; the system's trust store never is. A certificate refused is told in
    // closed(), in the words of commands::describe_certificate_fault.
    virtual void trust(std::shared_ptr<const commands::TrustedRoots> roots) = 0;
    // Opens a socket to the ws:// or wss:// address, closing any other first. It sends no Origin header: the
    // gateway checks browser origins, and this is no browser.
    virtual void open(const std::string& url) = 0;
    virtual void send(const std::string& text) = 0;
    // Closes the socket; no event of it is delivered afterwards. Nothing happens when there is none.
    virtual void close(int code, const std::string& reason) = 0;

    virtual Millis now() = 0;
    // One wake-up at that time on the clock of now(); a later call replaces it, nullopt cancels it.
    virtual void wake_at(std::optional<Millis> when) = 0;
};

}  // namespace mireo::link
