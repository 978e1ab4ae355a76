#pragma once
// What the three commands share between taking their arguments and answering the page.

#include "engine.hpp"
#include "http_client.hpp"

#include <mireo/commands/commands.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace mireo::commands {

inline bool is_success_status(long status) { return status >= 200 && status <= 299; }

// Answers on the main thread, later, never from inside the caller's stack.
void reply_later(Engine& engine, Reply reply, Outcome outcome);

// Sends the request, or replies with why there is none (an argument error); `interpret` runs on the engine
// thread and its outcome reaches `reply` on the main thread.
void run_request(Engine& engine, Result<HttpRequest> request, std::function<Outcome(HttpResult)> interpret,
                 Reply reply);

// How a command words an exchange that brought no good answer.
struct FailureWording {
    std::string_view send_failed;    // put before the client failure description
    std::string_view status_prefix;  // "<prefix> <status>: <body>"
};

// http_post's wording, which its streaming form and test_gateway_connection share:
// "Request failed: <description>" and "HTTP <status>: <body>".
inline constexpr FailureWording kRequestWording{"Request failed: ", "HTTP"};

// The one mapping from an exchange's end to the page's text: the answer when its status is 2xx, else the
// error the page shows ("<send_failed><description>", keeping curl's code for the log, or "<status_prefix>
// <status>: <body as lossy UTF-8>").
Result<HttpResponse> successful_response(HttpResult result, const FailureWording& wording);

// Parses one JSON value, nothing but white space after it. On failure: the reader's description of the fault,
// with its line and column.
Result<nlohmann::json> parse_json_text(const std::string& text);

// How a command that expects a JSON answer words its failures, and what it takes from a good answer.
struct JsonExchange {
    FailureWording wording;
    std::string_view parse_failed;  // prefix of the JSON reader's fault description
    std::string (*extract)(const nlohmann::json& answer);
};

// Reads an exchange's result the way chat_with_openclaw and transcribe_audio both do: send failure, status
// outside 2xx, body that is not JSON, else success with what `extract` finds.
Outcome interpret_json_exchange(const JsonExchange& texts, HttpResult result);

// Each command's arguments, taken in order, as the request it sends; or the argument error text.
Result<HttpRequest> chat_request_from_args(const nlohmann::json& args);
Result<HttpRequest> transcribe_request_from_args(const nlohmann::json& args, const std::string& groq_base);

// The commands, each taking over one call: arguments, exchange, answer.
void run_http_post(Engine& engine, const nlohmann::json& args, Reply reply);
void run_chat_with_openclaw(Engine& engine, const nlohmann::json& args, Reply reply);
void run_transcribe_audio(Engine& engine, const nlohmann::json& args, Reply reply);
void run_test_gateway_connection(Engine& engine, const nlohmann::json& args, Reply reply);
void run_read_local_openclaw_config(Engine& engine, Reply reply);

// The user's home folder ($HOME, else the password database's), or "" when neither knows it.
std::string home_directory();

// The address and token of the gateway configured on this computer, as the JSON text
// {"openclawUrl":"http://127.0.0.1:<port>","token":"..."}, or why they cannot be had.
Outcome read_local_openclaw_config();

}  // namespace mireo::commands
