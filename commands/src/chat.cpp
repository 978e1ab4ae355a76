#include "args.hpp"
#include "command_support.hpp"
#include "utf8.hpp"

namespace mireo::commands {
namespace {

using nlohmann::json;

constexpr std::string_view kReachFailed = "Failed to reach OpenClaw: ";
constexpr std::string_view kParseFailed = "Failed to parse response: ";
constexpr std::string_view kNoResponse = "No response";
constexpr std::string_view kCompletionsPath = "/v1/chat/completions";

std::string status_error(long status, const std::string& body_text) {
    return "OpenClaw returned " + std::to_string(status) + ": " + body_text;
}

// Members come out in ascending key order (the library keeps objects sorted), compact, non-ASCII as is.
std::string request_body(const std::string& message) {
    json body = {
        {"messages", json::array({{{"content", message}, {"role", "user"}}})},
        {"model", "openclaw:main"},
        {"user", "mireo"},
    };
    return body.dump(-1, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace);
}

// choices[0].message.content when it is a text; "No response" when any step finds nothing or something else.
std::string reply_text(const json& reply) {
    if (!reply.is_object()) return std::string(kNoResponse);
    const auto choices = reply.find("choices");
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

void run_chat_with_openclaw(Engine& engine, const json& args, Reply reply) {
    ArgReader reader("chat_with_openclaw", args);
    const std::string base = reader.string("openclawUrl");
    const std::string token = reader.string("token");
    const std::string message = reader.string("message");
    if (!reader.ok()) {
        reply_later(engine, std::move(reply), Outcome::failure(reader.error()));
        return;
    }

    HttpRequest request;
    request.url = base + std::string(kCompletionsPath);
    request.headers = {
        {"Authorization", "Bearer " + token},
        {"Content-Type", "application/json"},
        {"x-openclaw-agent-id", "main"},
    };
    request.body = request_body(message);

    auto interpret = [](HttpResult result) {
        if (const auto* failure = std::get_if<HttpFailure>(&result)) {
            return Outcome::failure(std::string(kReachFailed) + failure->description);
        }
        const auto& response = std::get<HttpResponse>(result);
        const std::string text = decode_utf8_lossy(response.body);
        if (!is_success_status(response.status)) return Outcome::failure(status_error(response.status, text));
        auto parsed = parse_json_text(text);
        if (const auto* fault = std::get_if<std::string>(&parsed)) {
            return Outcome::failure(std::string(kParseFailed) + *fault);
        }
        return Outcome::success(reply_text(std::get<json>(parsed)));
    };
    run_request(engine, std::move(request), std::move(interpret), std::move(reply));
}

}  // namespace mireo::commands
