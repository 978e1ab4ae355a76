/*
 * Carries a command from its built request to the page's answer. An exchange's result is
 * interpreted in the engine's completion handler, and the outcome is then posted as a closure; a
 * request that could not be built skips the exchange but is posted the same way. JSON answers pass
 * through status check, decoding, parsing and extraction, and the first stage to fail supplies the
 * error.
 */
#include "command_support.hpp"
#include "utf8.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace mireo::commands {

void reply_later(Engine& engine, Reply reply, Outcome outcome) {
    // Mutable because the call moves the outcome out, so the closure is good for one run only.
    engine.post_to_main([reply = std::move(reply), outcome = std::move(outcome)]() mutable { reply(std::move(outcome)); });
}

void run_request(Engine& engine, Result<HttpRequest> request, std::function<Outcome(HttpResult)> interpret,
                 Reply reply) {
    if (!request) return reply_later(engine, std::move(reply), std::move(request).error());
    ExchangeHandlers handlers;
    // The engine outlives every exchange it holds, so the reference stays good for as long as this handler can run.
    handlers.on_done = [&engine, interpret = std::move(interpret), reply = std::move(reply)](HttpResult result) mutable {
        reply_later(engine, std::move(reply), interpret(std::move(result)));
    };
    engine.start(std::make_unique<Exchange>(std::move(request).value(), std::move(handlers),
                                            ProxySettings::from_environment()));
}

Result<HttpResponse> successful_response(HttpResult result, const FailureWording& wording) {
    if (auto* failure = std::get_if<HttpFailure>(&result))
        return mireo::failure(std::string(wording.send_failed) + failure->description, failure->curl_code);
    auto& response = std::get<HttpResponse>(result);
    if (!is_success_status(response.status))
        return mireo::failure(std::string(wording.status_prefix) + " " + std::to_string(response.status) + ": " +
                              decode_utf8_lossy(response.body));
    // `response` refers into `result`, so without the move the whole body would be copied.
    return std::move(response);
}

Result<nlohmann::json> parse_json_text(const std::string& text) {
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        // Drop the library's "[json.exception.parse_error.N] " tag; the rest says what and where.
        std::string what = e.what();
        if (const size_t tag_end = what.find("] "); what.starts_with("[json.exception.") && tag_end != std::string::npos) {
            what.erase(0, tag_end + 2);
        }
        return mireo::failure(std::move(what));
    }
}

Outcome interpret_json_exchange(const JsonExchange& texts, HttpResult result) {
    auto response = successful_response(std::move(result), texts.wording);
    if (!response) return std::move(response).error();
    // Decoding first keeps a stray non-UTF-8 byte inside a JSON string from failing the whole
    // parse.
    auto parsed = parse_json_text(decode_utf8_lossy(response->body));
    if (!parsed) return mireo::failure(std::string(texts.parse_failed) + parsed.error().text);
    return texts.extract(*parsed);
}

std::string home_directory() {
    // An empty HOME counts as unset.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
    return {};
}

}  // namespace mireo::commands
