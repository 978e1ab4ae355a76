/*
 * Turns a command's text arguments into a POST request and its answer into text.
 * post_request_from_args reads the arguments and has headers_from_json_text parse the header
 * object; run_http_post hands the request, or the error in its place, to run_request together with
 * the function that reads the answer.
 */
#include "http_post.hpp"

#include <mireo/commands/args.hpp>
#include "command_support.hpp"
#include "utf8.hpp"

namespace mireo::commands {

Result<std::vector<Header>> headers_from_json_text(const std::string& text) {
    std::vector<Header> headers;
    if (text.empty()) return headers;
    // Without exceptions, bad JSON comes back as a discarded value, which the next check turns
    // into an error text.
    const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded())
        return failure("expected the JSON text of an object of header texts, found text that is not JSON");
    if (!parsed.is_object())
        return failure("expected the JSON text of an object of header texts, found " + describe_json_value(parsed));
    for (const auto& [name, value] : parsed.items()) {
        if (!value.is_string())
            return failure("header `" + name + "`: invalid type: " + describe_json_value(value) + ", expected a string");
        headers.push_back({name, value.get<std::string>()});
    }
    return headers;
}

Result<HttpRequest> post_request_from_args(std::string_view command, const nlohmann::json& args) {
    ArgReader reader(command, args);
    std::string url = reader.string("url");
    const std::string headers = reader.string("headers");
    std::string body = reader.string("body");
    if (!reader.ok()) return failure(reader.error());
    auto parsed = headers_from_json_text(headers);
    if (!parsed) {
        reader.fail("headers", parsed.error().text);
        return failure(reader.error());
    }
    // Method and timeout keep their defaults: POST, and no limit on the whole exchange.
    return HttpRequest{std::move(url), std::move(parsed).value(), std::move(body)};
}

void run_http_post(Engine& engine, const nlohmann::json& args, Reply reply) {
    auto interpret = [](HttpResult result) -> Outcome {
        // A failure becomes the outcome before the body is touched, so only an accepted answer is
        // decoded.
        auto response = successful_response(std::move(result), kRequestWording);
        if (!response) return std::move(response).error();
        return decode_utf8_lossy(response->body);
    };
    run_request(engine, post_request_from_args("http_post", args), std::move(interpret), std::move(reply));
}

}  // namespace mireo::commands
