#pragma once
// A gateway on loopback that speaks the client protocol's handshake as the real one does on the points the link
// depends on: the challenge, the check of the signed device proof (v3 payload, id = SHA-256 of the key), the
// shared token or the device token it issued, pairing, hello-ok with policy and device token, the subscription,
// and events pushed to every client. It runs on the GLib main loop of the test.

#include <libsoup/soup.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace mireo::link::testing {

// Turns the main loop until pred() holds or the time is up.
inline bool spin_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    const guint beat = g_timeout_add(20, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
    bool held = pred();
    while (!held && std::chrono::steady_clock::now() < end) {
        g_main_context_iteration(nullptr, TRUE);
        held = pred();
    }
    g_source_remove(beat);
    return held;
}

class FakeLinkGateway {
public:
    explicit FakeLinkGateway(std::string shared_token = "shared-secret");
    // Over TLS with this certificate and key (PEM files): its addresses are https:// and wss://.
    struct Tls {
        std::string cert_file, key_file;
    };
    FakeLinkGateway(std::string shared_token, const Tls& tls);
    ~FakeLinkGateway();
    FakeLinkGateway(const FakeLinkGateway&) = delete;
    FakeLinkGateway& operator=(const FakeLinkGateway&) = delete;

    std::string http_address() const;  // http://127.0.0.1:<port> (https:// over TLS)
    std::string ws_address() const;    // ws://127.0.0.1:<port>/ (wss:// over TLS)

    // New devices wait for approve() before they may connect.
    void require_pairing(bool on) { require_pairing_ = on; }
    void approve_all() { approved_.insert(seen_devices_.begin(), seen_devices_.end()); }
    // Every open connection is closed, as when the gateway restarts.
    void drop_all(int code = 1012, const char* reason = "service restart");
    void push_event(const std::string& event, const nlohmann::json& payload);
    // Answers calls other than connect and the subscription: a payload, or an error object to refuse with.
    std::function<nlohmann::json(const std::string& method, const nlohmann::json& params, bool& ok)> on_call;

    struct Connect {
        nlohmann::json params;
        bool proof_valid = false;
        std::string outcome;  // "hello", or the error's details code
    };
    std::vector<Connect> connects;
    std::vector<std::string> origins;  // each upgrade's Origin header, "" when it had none
    std::vector<std::string> paths;
    std::vector<std::string> calls;    // methods of calls after the handshake, subscriptions included
    std::vector<nlohmann::json> call_params;  // their parameters, in the same order
    int open_connections() const { return static_cast<int>(clients_.size()); }
    std::string device_token_of(const std::string& device_id) const;

private:
    struct Client;
    static void on_websocket(SoupServer*, SoupServerMessage* message, const char* path,
                             SoupWebsocketConnection* connection, gpointer self);
    void on_frame(Client& client, const std::string& text);
    void handle_connect(Client& client, const nlohmann::json& frame);
    static void send(Client& client, const nlohmann::json& frame);

    std::string shared_token_;
    SoupServer* server_;
    bool tls_ = false;
    int port_ = 0;
    bool require_pairing_ = false;
    std::set<std::string> seen_devices_, approved_;
    std::map<std::string, std::string> issued_;  // device id -> device token
    std::vector<Client*> clients_;
    long long event_seq_ = 0;
};

}  // namespace mireo::link::testing
