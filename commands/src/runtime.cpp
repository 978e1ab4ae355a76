#include "command_support.hpp"
#include "utf8.hpp"

#include <mutex>

namespace mireo::commands {
namespace {

void init_curl_once() {
    static std::once_flag once;
    // Never undone: libcurl's global state lives as long as the process.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Runtime::Runtime(PostToMain post_to_main) {
    init_curl_once();
    engine_ = std::make_unique<Engine>(std::move(post_to_main));
}

Runtime::~Runtime() = default;

Engine& Runtime::engine() { return *engine_; }

void reply_later(Engine& engine, Reply reply, Outcome outcome) {
    engine.post_to_main([reply = std::move(reply), outcome = std::move(outcome)]() mutable { reply(std::move(outcome)); });
}

void run_request(Engine& engine, HttpRequest request, std::function<Outcome(HttpResult)> interpret, Reply reply) {
    ExchangeHandlers handlers;
    // The engine outlives every exchange it holds, so the reference stays good for as long as this handler can run.
    handlers.on_done = [&engine, interpret = std::move(interpret), reply = std::move(reply)](HttpResult result) mutable {
        reply_later(engine, std::move(reply), interpret(std::move(result)));
    };
    engine.start(std::make_unique<Exchange>(std::move(request), std::move(handlers), ProxySettings::from_environment()));
}

std::variant<nlohmann::json, std::string> parse_json_text(const std::string& text) {
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        // Drop the library's "[json.exception.parse_error.N] " tag; the rest says what and where.
        std::string what = e.what();
        if (const size_t tag_end = what.find("] "); what.starts_with("[json.exception.") && tag_end != std::string::npos) {
            what.erase(0, tag_end + 2);
        }
        return what;
    }
}

Outcome interpret_json_exchange(const JsonExchange& texts, HttpResult result) {
    if (const auto* failure = std::get_if<HttpFailure>(&result))
        return Outcome::failure(std::string(texts.send_failed) + failure->description);
    const auto& response = std::get<HttpResponse>(result);
    const std::string text = decode_utf8_lossy(response.body);
    if (!is_success_status(response.status))
        return Outcome::failure(std::string(texts.status_prefix) + " " + std::to_string(response.status) + ": " + text);
    auto parsed = parse_json_text(text);
    if (const auto* fault = std::get_if<std::string>(&parsed))
        return Outcome::failure(std::string(texts.parse_failed) + *fault);
    return Outcome::success(texts.extract(std::get<nlohmann::json>(parsed)));
}

}  // namespace mireo::commands
