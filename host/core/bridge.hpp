#pragma once
// The host side of the page bridge: proves where a call comes from, then routes it: a `cmd` or `op` call through
// the one table of routes (routes.hpp), a stream call to the streamed command. Platform-neutral; main thread only.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pending_reply.hpp"
#include "platform.hpp"
#include "routes.hpp"
#include "transcript_store.hpp"

namespace mireo::host {

class Bridge {
public:
    // The page's pending call: ok -> resolve with value, !ok -> reject with value (an error text). Let go of
    // unanswered, it rejects by itself.
    using Answer = PendingReply;

    Bridge(WindowShell& shell, CredentialStore& credentials, commands::Runtime& runtime, std::string secret);
    ~Bridge();

    // One call as the injected script posted it, and the address of the document the web view shows now.
    void handle(std::string_view message_json, std::string_view document_address, Answer answer);

    // Offers the page the desktop operations; without it they are refused as not allowed.
    void set_desktop(DesktopShell* desktop) { services_.desktop = desktop; }
    // Offers the page the link operations; without it they are refused as not allowed.
    void set_link(GatewayLink* link) { services_.link = link; }
    // Offers the page the conversation file; without it the transcript operations are refused as not allowed.
    void set_transcript(TranscriptStore* transcript) { services_.transcript = transcript; }
    // Offers the page this computer's voice; without it the voice operations are refused as not allowed.
    void set_voice(SystemVoice* voice) { services_.voice = voice; }

    // A new document replaced the old one: streams it started are stopped and forgotten, and a read still
    // waiting on one of them is rejected.
    void document_changed();

    // The per-run secret that the injected bridge carries; only the app's top-level document ever holds it.
    const std::string& secret() const { return secret_; }

private:
    struct Stream;

    void route(CallKind kind, const std::string& name, const nlohmann::json& args, Answer answer);
    void open_stream(const std::string& name, const nlohmann::json& args, Answer answer);
    void read_stream(const nlohmann::json& args, Answer answer);
    void close_stream(const nlohmann::json& args, Answer answer);
    void flush_stream(std::uint64_t id);

    Services services_;
    const RouteTable routes_;
    std::string secret_;
    std::uint64_t next_stream_id_ = 1;
    std::map<std::uint64_t, std::unique_ptr<Stream>> streams_;
};

// Texts the page sees when the bridge itself refuses a call.
std::string not_allowed_text(std::string_view operation);
std::string not_found_text(std::string_view command);
inline constexpr std::string_view refused_caller_text = "call refused: it does not come from the app's own page";

}  // namespace mireo::host
