#include "http_post.hpp"

#include <mireo/commands/args.hpp>
#include "command_support.hpp"
#include "utf8.hpp"

namespace mireo::commands {

std::variant<std::vector<Header>, std::string> headers_from_json_text(const std::string& text) {
    std::vector<Header> headers;
    if (text.empty()) return headers;
    const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return std::string("expected the JSON text of an object of header texts, found text that is not JSON");
    if (!parsed.is_object())
        return "expected the JSON text of an object of header texts, found " + describe_json_value(parsed);
    for (const auto& [name, value] : parsed.items()) {
        if (!value.is_string())
            return "header `" + name + "`: invalid type: " + describe_json_value(value) + ", expected a string";
        headers.push_back({name, value.get<std::string>()});
    }
    return headers;
}

std::string http_status_error(long status, const std::string& body_text) {
    return "HTTP " + std::to_string(status) + ": " + body_text;
}

std::variant<HttpRequest, std::string> post_request_from_args(std::string_view command, const nlohmann::json& args) {
    ArgReader reader(command, args);
    std::string url = reader.string("url");
    const std::string headers = reader.string("headers");
    std::string body = reader.string("body");
    if (!reader.ok()) return reader.error();
    auto parsed = headers_from_json_text(headers);
    if (auto* reason = std::get_if<std::string>(&parsed)) {
        reader.fail("headers", *reason);
        return reader.error();
    }
    return HttpRequest{std::move(url), std::get<std::vector<Header>>(std::move(parsed)), std::move(body)};
}

void run_http_post(Engine& engine, const nlohmann::json& args, Reply reply) {
    auto request = post_request_from_args("http_post", args);
    if (auto* error = std::get_if<std::string>(&request)) {
        reply_later(engine, std::move(reply), Outcome::failure(std::move(*error)));
        return;
    }
    auto interpret = [](HttpResult result) {
        if (const auto* failure = std::get_if<HttpFailure>(&result)) {
            return Outcome::failure(std::string(kRequestFailed) + failure->description);
        }
        const auto& response = std::get<HttpResponse>(result);
        std::string text = decode_utf8_lossy(response.body);
        if (is_success_status(response.status)) return Outcome::success(std::move(text));
        return Outcome::failure(http_status_error(response.status, text));
    };
    run_request(engine, std::get<HttpRequest>(std::move(request)), std::move(interpret), std::move(reply));
}

}  // namespace mireo::commands
