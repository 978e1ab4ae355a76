// Each command's argument reading, then the building of its first transfer (address parsing, header checks,
// the form), for any argument object. Nothing is sent: the transfer is never handed to the engine.
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "command_support.hpp"
#include "http_client.hpp"
#include "http_post.hpp"

using namespace mireo::commands;
using nlohmann::json;

namespace {

constexpr const char* commands[] = {"http_post", "http_post_stream", "chat_with_openclaw", "transcribe_audio"};

void check_error(const std::string& command, const std::string& error) {
    if (command == "transcribe_audio" && error.starts_with("Failed to create audio part: ")) return;
    if (!error.starts_with("invalid args `") || error.find("` for command `" + command + "`: ") == std::string::npos)
        std::abort();
}

void build(HttpRequest request) {
    bool done = false;
    ExchangeHandlers handlers;
    handlers.on_done = [&](HttpResult result) {
        if (done) std::abort();  // an exchange ends once
        done = true;
        if (const auto* failure = std::get_if<HttpFailure>(&result)) {
            if (failure->description.empty()) std::abort();
        } else {
            std::abort();  // nothing was sent, so there can be no response
        }
    };
    Exchange exchange(std::move(request), std::move(handlers), ProxySettings{});
    CURL* easy = exchange.begin();
    if ((easy == nullptr) != done) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string command = commands[data[0] % std::size(commands)];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const json args = json::parse(text, nullptr, false);
    if (args.is_discarded()) return 0;

    auto request = command == "chat_with_openclaw" ? chat_request_from_args(args)
                   : command == "transcribe_audio" ? transcribe_request_from_args(args, "https://api.groq.com")
                                                   : post_request_from_args(command, args);
    if (!request) {
        check_error(command, request.error().text);
        return 0;
    }
    build(std::move(request).value());
    return 0;
}
