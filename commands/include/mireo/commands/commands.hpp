#pragma once
// The application's HTTP commands, as the host's command router sees them.
// Nothing here knows about GTK or the web view: the host hands in a way to run closures on its main
// thread, and every answer comes back through it.

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <mireo/commands/trust.hpp>
#include <mireo/result.hpp>
#include <nlohmann/json.hpp>

namespace mireo::commands {

// What a command ends in: one text for the page, or the error it shows as is (with curl's code when an HTTP
// exchange failed).
using Outcome = Result<std::string>;

// Runs a closure on the thread that owns the page (the host's main thread). Must be callable from any thread.
using PostToMain = std::function<void(std::function<void()>)>;

// Called exactly once, on the main thread (through PostToMain).
using Reply = std::function<void(Outcome)>;

// Called on the main thread, once per piece of a streamed body, in order, before the final Reply.
using OnPiece = std::function<void(std::string piece)>;

class Engine;

// Stops a running stream: no piece and no reply is delivered after cancel() returns (main thread only).
class StreamControl {
public:
    virtual ~StreamControl() = default;
    virtual void cancel() = 0;
    // The reader took `bytes` of the pieces handed over (main thread only). While more than
    // kMaxUnreadStreamBytes of delivered pieces wait unread, the stream stops reading from its connection.
    virtual void consumed(std::size_t bytes) = 0;
};

inline constexpr std::size_t kMaxUnreadStreamBytes = 1024 * 1024;

// Owns the HTTP engine (one thread driving every transfer). Destroying it ends every transfer in flight;
// their replies are dropped.
class Runtime {
public:
    explicit Runtime(PostToMain post_to_main);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Engine& engine();
    // Any thread. While held, no request gives up for hearing nothing from its server: the gateway then waits
    // for the user (an approval, a question), and a turn's reply comes once they answer.
    void hold_idle_limits(bool held);
    // The certificates every request trusts (reading: any thread; changing: the main thread).
    TrustStore& trust();

private:
    std::unique_ptr<Engine> engine_;
};

// One HTTP command, under the name the page calls it by.
struct Command {
    std::string_view name;
    // Takes the arguments (an argument error is the reply) and starts the exchange. Returns at once; the reply
    // comes later on the main thread.
    void (*run)(Runtime& runtime, const nlohmann::json& args, Reply reply);
};

// The HTTP commands, in one table: "http_post", "chat_with_openclaw", "transcribe_audio",
// "test_gateway_connection" (openclawUrl, token, and optionally caFile, a CA file trusted for this request only
// instead of the one in force: GET <openclawUrl>/v1/models, success text the JSON list of the listed model ids,
// in order) and "read_local_openclaw_config" (no arguments: the JSON text
// {"openclawUrl","token"} from this computer's gateway configuration). The host's bridge routes the page's calls
// by these names.
std::span<const Command> http_commands();

// Runs the command of that byte-exact name from the table, for a caller without the bridge (the tests and the
// benchmarks). Returns false, keeping nothing, for any other name.
bool dispatch(Runtime& runtime, std::string_view command, const nlohmann::json& args, Reply reply);

// The streaming form of http_post ("http_post_stream": url, headers, body). For a 2xx answer the body is handed
// over as lossy UTF-8 text pieces as it arrives (never splitting a character), then the reply succeeds with the
// empty text; any failure ends with the same error texts as http_post. Returns null (and replies with the
// argument error) when the arguments are invalid.
std::shared_ptr<StreamControl> start_stream(Runtime& runtime, const nlohmann::json& args, OnPiece on_piece,
                                            Reply reply);

}  // namespace mireo::commands
