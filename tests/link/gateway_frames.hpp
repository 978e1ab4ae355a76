/*
 * Builds the gateway's half of the conversation as JSON: a challenge event first, then answers
 * that carry back the id of the request they belong to, then events with an optional sequence
 * number. The frame builders return finished text, while the hello builders return a json payload,
 * which a test wraps with answer_ok and the id of the connect request. The base64url decoder turns
 * keys and signatures back into raw bytes for checking.
 */
#pragma once
// Frames as the gateway writes them, for the tests of the link.

#include <glib.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mireo::link::testing {

using nlohmann::json;

inline std::string challenge_frame(std::string_view nonce, long long ts) {
    return json{{"type", "event"}, {"event", "connect.challenge"}, {"payload", {{"nonce", nonce}, {"ts", ts}}}}.dump();
}

inline std::string answer_ok(const json& id, const json& payload) {
    return json{{"type", "res"}, {"id", id}, {"ok", true}, {"payload", payload}}.dump();
}

inline std::string answer_error(const json& id, const json& error) {
    return json{{"type", "res"}, {"id", id}, {"ok", false}, {"error", error}}.dump();
}

inline std::string event_frame(std::string_view name, const json& payload, std::optional<long long> seq = std::nullopt) {
    json f{{"type", "event"}, {"event", name}, {"payload", payload}};
    if (seq) f["seq"] = *seq;
    return f.dump();
}

// A hello-ok as the gateway sends it; policy fields given replace the defaults.
inline json hello(const json& policy = json::object(), std::string_view device_token = {}) {
    json h{{"type", "hello-ok"},
           {"protocol", 4},
           {"server", {{"version", "2026.9.6"}, {"connId", "c-1"}}},
           {"features", {{"methods", {"chat.history", "chat.send"}}, {"events", {"chat", "agent"}}}},
           {"snapshot", json::object()},
           {"auth", {{"role", "operator"}, {"scopes", {"operator.read", "operator.write", "operator.admin"}}}},
           {"policy", {{"maxPayload", 26214400}, {"maxBufferedBytes", 52428800}, {"tickIntervalMs", 15000}}}};
    // Overrides one key at a time: a policy of {"maxPayload": 400} changes that limit and leaves
    // tickIntervalMs at 15000.
    for (const auto& [key, value] : policy.items()) h["policy"][key] = value;
    if (!device_token.empty()) h["auth"]["deviceToken"] = device_token;
    return h;
}

inline json hello_with_protocol(int version) {
    json h = hello();
    h["protocol"] = version;
    return h;
}

inline std::string from_base64url(const json& text) {
    // GLib decodes the standard alphabet with padding, so both are restored first: 43 characters
    // gain one '=' and give 32 bytes. The size, not a terminating zero, ends the result, as the
    // bytes may hold zeros.
    std::string s = text.get<std::string>();
    std::ranges::replace(s, '-', '+');
    std::ranges::replace(s, '_', '/');
    while (s.size() % 4) s += '=';
    gsize size = 0;
    guchar* raw = g_base64_decode(s.c_str(), &size);
    std::string out(reinterpret_cast<const char*>(raw), size);
    g_free(raw);
    return out;
}

}  // namespace mireo::link::testing
