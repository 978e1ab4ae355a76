/*
 * Runs a libsoup websocket server on loopback and plays the gateway's side of a conversation that
 * a test can then inspect. An upgraded socket gets its own record and a challenge; until a connect
 * request passes the version, proof, token and pairing checks, in that order, other requests on
 * that socket are dropped. After that, requests are recorded and answered, either here or through
 * the test's on_call, and pushed events reach the socket. Frames are handled in main-loop
 * callbacks without locks, so the loop must turn for a client to get an answer.
 */
#include "fake_link_gateway.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "gateway_frames.hpp"

namespace mireo::link::testing {

using nlohmann::json;

// State of one upgraded socket. It owns a reference on the connection and is freed in one of two
// places: the "closed" handler, or the gateway's destructor for sockets still in the list.
struct FakeLinkGateway::Client {
    FakeLinkGateway* gateway;
    SoupWebsocketConnection* connection;
    std::string nonce;
    bool authenticated = false;
};

namespace {

// Hex in lower case, high half of the byte first: 0xa7 gives "a7". The result is compared as text
// with the device id, so the case matters.
std::string sha256_hex(const std::string& bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned size = 0;
    EVP_Digest(bytes.data(), bytes.size(), md.data(), &size, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned i = 0; i < size; ++i) out += "0123456789abcdef"[md[i] >> 4], out += "0123456789abcdef"[md[i] & 15];
    return out;
}

bool ed25519_verifies(const std::string& key, const std::string& text, const std::string& signature) {
    // A raw Ed25519 public key is 32 bytes; OpenSSL returns null for another length, and the proof
    // then simply counts as not valid.
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                 reinterpret_cast<const unsigned char*>(key.data()), key.size());
    if (!pkey) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 hashes the message itself, so the digest argument stays null and the whole text goes
    // through the one-shot EVP_DigestVerify.
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
                    EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                     reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return ok;
}

// The gateway's own normalisation of signed metadata: trimmed, A-Z lowered.
std::string normalised(const json& value) {
    std::string s = value.is_string() ? value.get<std::string>() : "";
    // Text of nothing but whitespace gives npos here, which erases the whole string; the next line
    // then gets npos + 1 = 0 and erases nothing more.
    s.erase(0, s.find_first_not_of(" \t\r\n"));
    s.erase(s.find_last_not_of(" \t\r\n") + 1);
    // Only ASCII letters change, whatever the locale: "Linux" becomes "linux", and bytes of UTF-8
    // characters stay as they are.
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

std::string random_text(const char* prefix) {
    return std::string(prefix) + std::to_string(g_random_int()) + std::to_string(g_random_int());
}

json error_object(const std::string& code, const std::string& message, const json& details) {
    return {{"code", code}, {"message", message}, {"details", details}};
}

}  // namespace

namespace {

SoupServer* tls_server(const FakeLinkGateway::Tls& tls) {
    GError* error = nullptr;
    GTlsCertificate* certificate = g_tls_certificate_new_from_files(tls.cert_file.c_str(), tls.key_file.c_str(), &error);
    if (!certificate) {
        const std::string why = error->message;
        g_error_free(error);
        throw std::runtime_error("the fake gateway cannot use its certificate: " + why);
    }
    SoupServer* server = soup_server_new("tls-certificate", certificate, nullptr);
    // The server holds its own reference through the "tls-certificate" property, so the one made
    // above is given up here.
    g_object_unref(certificate);
    return server;
}

}  // namespace

// The empty Tls has an empty cert_file, which the other constructor takes as the sign to serve
// plain http and ws.
FakeLinkGateway::FakeLinkGateway(std::string shared_token) : FakeLinkGateway(std::move(shared_token), Tls{}) {}

FakeLinkGateway::FakeLinkGateway(std::string shared_token, const Tls& tls)
    : shared_token_(std::move(shared_token)),
      server_(tls.cert_file.empty() ? soup_server_new(nullptr, nullptr) : tls_server(tls)),
      tls_(!tls.cert_file.empty()) {
    // A handler on "/" also catches longer paths, which is why the path of each upgrade is
    // recorded. With no origin or protocol list given, libsoup turns no client away over them. The
    // callback gets this object as its data, so the object must stay where it is while the server
    // lives.
    soup_server_add_websocket_handler(server_, "/", nullptr, nullptr, on_websocket, this, nullptr);
    GError* error = nullptr;
    const auto options = static_cast<SoupServerListenOptions>(SOUP_SERVER_LISTEN_IPV4_ONLY |
                                                              (tls_ ? SOUP_SERVER_LISTEN_HTTPS : 0));
    // Port 0 lets the system pick a free one, so several gateways can run side by side; the chosen
    // port is read back from the server's URI below.
    if (!soup_server_listen_local(server_, 0, options, &error)) {
        const std::string why = error->message;
        g_error_free(error);
        throw std::runtime_error("the fake gateway cannot listen: " + why);
    }
    GSList* uris = soup_server_get_uris(server_);
    port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
}

FakeLinkGateway::~FakeLinkGateway() {
    for (Client* c : clients_) {
        // The handlers go first, so that "closed" cannot fire for a client that is being freed
        // here, nor erase from the list this loop walks.
        g_signal_handlers_disconnect_by_data(c->connection, c);
        g_object_unref(c->connection);
        delete c;
    }
    soup_server_disconnect(server_);
    g_object_unref(server_);
}

std::string FakeLinkGateway::http_address() const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}
std::string FakeLinkGateway::ws_address() const {
    return (tls_ ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string(port_) + "/";
}

std::string FakeLinkGateway::device_token_of(const std::string& device_id) const {
    const auto it = issued_.find(device_id);
    return it == issued_.end() ? std::string() : it->second;
}

void FakeLinkGateway::on_websocket(SoupServer*, SoupServerMessage* message, const char* path,
                                   SoupWebsocketConnection* connection, gpointer data) {
    auto* self = static_cast<FakeLinkGateway*>(data);
    const char* origin = soup_message_headers_get_one(soup_server_message_get_request_headers(message), "Origin");
    self->origins.emplace_back(origin ? origin : "");
    self->paths.emplace_back(path);
    // libsoup keeps the connection only for the length of this callback, so a reference of our own
    // is needed for it to stay open afterwards.
    auto* client = new Client{self, SOUP_WEBSOCKET_CONNECTION(g_object_ref(connection)),
                              random_text("nonce-")};
    self->clients_.push_back(client);
    // The unary plus turns the captureless lambda into a plain function pointer, which G_CALLBACK
    // can cast. The client travels as the signal's data, and the text is built from the size
    // given, not from a terminator.
    g_signal_connect(connection, "message", G_CALLBACK(+[](SoupWebsocketConnection*, gint, GBytes* bytes, gpointer c) {
                         auto* client = static_cast<Client*>(c);
                         gsize size = 0;
                         const auto* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
                         client->gateway->on_frame(*client, std::string(text, size));
                     }),
                     client);
    g_signal_connect(connection, "closed", G_CALLBACK(+[](SoupWebsocketConnection* conn, gpointer c) {
                         auto* client = static_cast<Client*>(c);
                         auto& list = client->gateway->clients_;
                         // The client leaves the list before it is deleted, so drop_all() and
                         // push_event() do not meet a dangling pointer.
                         list.erase(std::ranges::find(list, client));
                         g_signal_handlers_disconnect_by_data(conn, client);
                         g_object_unref(conn);
                         delete client;
                     }),
                     client);
    // Sent once both handlers are in place, so an answer finds a listener. GLib's clock counts
    // microseconds; the division makes the milliseconds the challenge carries.
    send(*client, json::parse(challenge_frame(client->nonce, g_get_real_time() / 1000)));
}

void FakeLinkGateway::send(Client& client, const json& frame) {
    // A frame for a socket that is closing or closed is dropped without an error.
    if (soup_websocket_connection_get_state(client.connection) == SOUP_WEBSOCKET_STATE_OPEN)
        soup_websocket_connection_send_text(client.connection, frame.dump().c_str());
}

void FakeLinkGateway::on_frame(Client& client, const std::string& text) {
    // With exceptions off, text that does not parse gives a discarded value, which is no object,
    // so the next line ignores it.
    const json frame = json::parse(text, nullptr, false);
    if (!frame.is_object() || frame.value("type", "") != "req") return;
    const std::string method = frame.value("method", "");
    if (!client.authenticated) {
        if (method == "connect") handle_connect(client, frame);
        return;
    }
    // Both lists grow together, so index i in one belongs to index i in the other; a call without
    // params is recorded with an empty object.
    calls.push_back(method);
    call_params.push_back(frame.value("params", json::object()));
    // Subscriptions are answered here and do not reach on_call, so a test's handler needs no case
    // for them.
    if (method == "sessions.messages.subscribe" || method == "sessions.messages.unsubscribe") {
        const bool subscribed = method == "sessions.messages.subscribe";
        send(client, json::parse(answer_ok(frame["id"], {{"subscribed", subscribed}, {"key", frame["params"]["key"]}})));
        return;
    }
    // Starts true, so a handler that only returns a payload need not touch it. Setting it false
    // sends the returned value as the error object instead.
    bool ok = true;
    const json result = on_call ? on_call(method, frame["params"], ok) : json::object();
    send(client, json::parse(ok ? answer_ok(frame["id"], result) : answer_error(frame["id"], result)));
}

void FakeLinkGateway::handle_connect(Client& client, const json& frame) {
    const json& p = frame["params"];
    Connect record{p};
    // Records the attempt, answers, then closes, in that order: after the close the socket is no
    // longer open and send() would drop the answer. The reason is cut to 120 bytes because a close
    // frame has room for 123.
    const auto refuse = [&](const std::string& code, const std::string& message, json details) {
        record.outcome = details["code"];
        connects.push_back(record);
        send(client, json::parse(answer_error(frame["id"], error_object(code, message, details))));
        soup_websocket_connection_close(client.connection, 1008, message.substr(0, 120).c_str());
    };
    // The client's range must include 4. A missing bound counts as 0, so a request without
    // maxProtocol is refused, while a missing minProtocol passes.
    if (p.value("minProtocol", 0) > 4 || p.value("maxProtocol", 0) < 4)
        return refuse("INVALID_REQUEST", "protocol mismatch", {{"code", "PROTOCOL_MISMATCH"}, {"expectedProtocol", 4}});

    const json& device = p["device"];
    const json& auth = p.value("auth", json::object());
    const std::string key = from_base64url(device["publicKey"]);
    const std::string device_id = device["id"];
    // The token the proof must cover: the shared one if sent, else the device token, else empty. A
    // client that sends both has to sign the shared one.
    const json& token = auth.contains("token") ? auth["token"] : auth.value("deviceToken", json(""));
    // The text the device signed, rebuilt from the request field by field. Order, separators and
    // the scopes' own order must match the client's exactly, or the signature fails; two scopes a
    // and b are joined as "a,b".
    const std::string payload = "v3|" + device_id + "|" + p["client"]["id"].get<std::string>() + "|" +
                                p["client"]["mode"].get<std::string>() + "|" + p["role"].get<std::string>() + "|" +
                                [&] {
                                    std::string s;
                                    for (const auto& scope : p["scopes"]) s += (s.empty() ? "" : ",") + scope.get<std::string>();
                                    return s;
                                }() +
                                "|" + std::to_string(device["signedAt"].get<long long>()) + "|" + token.get<std::string>() +
                                "|" + device["nonce"].get<std::string>() + "|" + normalised(p["client"]["platform"]) + "|" +
                                normalised(p["client"].value("deviceFamily", json("")));
    // The id must be the hash of the key, the nonce must be this socket's own, so a proof made for
    // an earlier connection fails, and the signature must fit. The result is recorded even when a
    // later check refuses.
    record.proof_valid = sha256_hex(key) == device_id && device["nonce"] == client.nonce &&
                         ed25519_verifies(key, payload, from_base64url(device["signature"]));
    if (!record.proof_valid)
        return refuse("INVALID_REQUEST", "device signature invalid",
                      {{"code", "DEVICE_AUTH_SIGNATURE_INVALID"}, {"reason", "device-signature"}});

    // Either token is enough. With an empty shared token this gateway asks for none, and each
    // attempt passes this step.
    const bool shared_ok = shared_token_.empty() || auth.value("token", "") == shared_token_;
    const bool device_token_ok = auth.contains("deviceToken") && auth["deviceToken"] == device_token_of(device_id);
    if (!shared_ok && !device_token_ok) {
        // A client that offered a device token is told that this was the one that failed, so it
        // can forget it and fall back on the shared token.
        if (auth.contains("deviceToken"))
            return refuse("INVALID_REQUEST", "unauthorized: device token mismatch (rotate/reissue device token)",
                          {{"code", "AUTH_DEVICE_TOKEN_MISMATCH"}, {"authReason", "device_token_mismatch"}});
        return refuse("INVALID_REQUEST",
                      "unauthorized: gateway token mismatch (provide gateway auth token)",
                      {{"code", "AUTH_TOKEN_MISMATCH"}, {"authReason", "token_mismatch"}});
    }
    // Noted before the pairing check, so approve_all() can approve a device that was just refused;
    // its next attempt then passes. A device that failed the proof or the token is not noted.
    seen_devices_.insert(device_id);
    if (require_pairing_ && !approved_.contains(device_id))
        return refuse("NOT_PAIRED", "pairing required: device is not approved yet",
                      {{"code", "PAIRING_REQUIRED"}, {"reason", "not-paired"}, {"requestId", "req-" + device_id.substr(0, 8)}});

    // The first successful connect makes the token; later ones of the same device find it here and
    // get the same one again.
    std::string& issued = issued_[device_id];
    if (issued.empty()) issued = random_text("device-token-");
    client.authenticated = true;
    record.outcome = "hello";
    connects.push_back(record);
    send(client, json::parse(answer_ok(frame["id"], hello(json::object(), issued))));
}

void FakeLinkGateway::drop_all(int code, const char* reason) {
    // Walks a copy, since the "closed" handler erases from clients_ and would upset a loop over
    // the list itself.
    for (Client* c : std::vector<Client*>(clients_))
        if (soup_websocket_connection_get_state(c->connection) == SOUP_WEBSOCKET_STATE_OPEN)
            soup_websocket_connection_close(c->connection, static_cast<gushort>(code), reason);
}

void FakeLinkGateway::push_event(const std::string& event, const json& payload) {
    // Sockets still in the handshake get nothing. The counter belongs to the gateway, not to the
    // connection, so the numbering runs on after a reconnect.
    for (Client* c : clients_)
        if (c->authenticated) send(*c, json::parse(event_frame(event, payload, ++event_seq_)));
}

}  // namespace mireo::link::testing
