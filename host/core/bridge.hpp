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
#include <vector>

#include <nlohmann/json.hpp>

#include "pending_reply.hpp"
#include "platform.hpp"
#include "routes.hpp"
#include "transcript_store.hpp"

namespace mireo::host {

// The question a stream of the gateway's chat carries: its session (the request's x-openclaw-session-key) and
// the text of its last message. A stream without a session key carries none: nothing of it is kept there.
struct StreamQuestion {
    std::string session_key;
    std::string text;
};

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
    // Offers the page the interface's language (its choices, and the user's choice).
    void set_language(InterfaceLanguage* language) { services_.language = language; }

    // A new document replaced the old one. The streams it started for a turn of a session the gateway keeps go on
    // to their end with nobody reading them (ten minutes at most), so that the gateway finishes the reply it is
    // giving (the next page finds it in the gateway's record); one that fails or is cut on the way has its
    // question handed to the sink of set_unanswered. Any other stream is stopped. A read still waiting on one of
    // them is rejected.
    void document_changed();
    // Where the question of a stream that ended without its answer, with no page to take it back, goes.
    void set_unanswered(std::function<void(StreamQuestion)> sink) { unanswered_ = std::move(sink); }
    // How many streams are open, read by the page or not.
    std::size_t open_streams() const { return streams_.size(); }
    // Stops every stream (Mireo quits) and returns the questions they carried.
    std::vector<StreamQuestion> cancel_streams();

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
    std::function<void(StreamQuestion)> unanswered_;
};

// Texts the page sees when the bridge itself refuses a call.
std::string not_allowed_text(std::string_view operation);
std::string not_found_text(std::string_view command);
inline constexpr std::string_view refused_caller_text = "call refused: it does not come from the app's own page";

}  // namespace mireo::host
