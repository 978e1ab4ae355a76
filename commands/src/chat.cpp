/*
 * Builds the HTTP request for one chat message and picks the reply text out of the JSON answer.
 * run_chat_with_openclaw joins the two halves: it gives run_request either a request or an
 * argument error, plus a callable that reads the result through interpret_json_exchange and
 * reply_text. No state is kept between calls, so each request carries a single message and no
 * earlier turns.
 */
#include <mireo/commands/args.hpp>
#include "command_support.hpp"

namespace mireo::commands {
namespace {

using nlohmann::json;

constexpr std::string_view kNoResponse = "No response";
constexpr std::string_view kCompletionsPath = "/v1/chat/completions";

// Members come out in ascending key order (the library keeps objects sorted), compact, non-ASCII as is.
std::string request_body(const std::string& message) {
    json body = {
        {"messages", json::array({{{"content", message}, {"role", "user"}}})},
        {"model", "openclaw:main"},
        {"user", "mireo"},
    };
    // Invalid UTF-8 in the message becomes U+FFFD; the library's default strict handler would
    // throw here instead.
    return body.dump(-1, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace);
}

// choices[0].message.content when it is a text; "No response" when any step finds nothing or something else.
std::string reply_text(const json& reply) {
    if (!reply.is_object()) return std::string(kNoResponse);
    const auto choices = reply.find("choices");
    // The emptiness test has to come before front(), which is undefined on an empty array.
    if (choices == reply.end() || !choices->is_array() || choices->empty()) return std::string(kNoResponse);
    const json& first = choices->front();
    if (!first.is_object()) return std::string(kNoResponse);
    const auto message = first.find("message");
    if (message == first.end() || !message->is_object()) return std::string(kNoResponse);
    const auto content = message->find("content");
    if (content == message->end() || !content->is_string()) return std::string(kNoResponse);
    return content->get<std::string>();
}

}  // namespace

Result<HttpRequest> chat_request_from_args(const json& args) {
    ArgReader reader("chat_with_openclaw", args);
    const std::string base = reader.string("openclawUrl");
    const std::string token = reader.string("token");
    const std::string message = reader.string("message");
    if (!reader.ok()) return failure(reader.error());

    HttpRequest request;
    request.url = base + std::string(kCompletionsPath);
    request.headers = {
        {"Authorization", "Bearer " + token},
        {"Content-Type", "application/json"},
        {"x-openclaw-agent-id", "main"},
    };
    request.body = request_body(message);
    return request;
}

void run_chat_with_openclaw(Engine& engine, const json& args, Reply reply) {
    const JsonExchange texts{{"Failed to reach OpenClaw: ", "OpenClaw returned"}, "Failed to parse response: ", reply_text};
    // Runs after this function has returned, hence the copy of texts; its views point at string
    // literals, which last as long as the program.
    auto interpret = [texts](HttpResult result) { return interpret_json_exchange(texts, std::move(result)); };
    run_request(engine, chat_request_from_args(args), std::move(interpret), std::move(reply));
}

}  // namespace mireo::commands
