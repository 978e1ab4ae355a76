/*
 * Builds a multipart upload from the call's arguments and turns the service's JSON answer into
 * plain text. The request comes back as a Result, and run_transcribe_audio passes it on to
 * run_request whether it holds a request or an error, along with the function that interprets the
 * response.
 */
#include <mireo/commands/args.hpp>
#include "command_support.hpp"

namespace mireo::commands {
namespace {

using nlohmann::json;

constexpr std::string_view kAudioPartFailed = "Failed to create audio part: ";
constexpr std::string_view kGroqRequestFailed = "Groq request failed: ";
constexpr std::string_view kTranscriptionsPath = "/openai/v1/audio/transcriptions";
constexpr std::string_view kAudioFileName = "audio.webm";
constexpr std::string_view kAudioMediaType = "audio/webm";
constexpr std::string_view kModel = "whisper-large-v3";

// The member "text" when it is a text; the empty text for anything else.
std::string transcript(const json& reply) {
    if (!reply.is_object()) return {};
    const auto text = reply.find("text");
    if (text == reply.end() || !text->is_string()) return {};
    return text->get<std::string>();
}

}  // namespace

Result<HttpRequest> transcribe_request_from_args(const json& args, const std::string& groq_base) {
    ArgReader reader("transcribe_audio", args);
    std::string audio = reader.bytes("audioBytes");
    const std::string key = reader.string("groqKey");
    // One check covers both reads, so neither value may be used above it.
    if (!reader.ok()) return failure(reader.error());

    FormPart audio_part{"file", std::move(audio), std::string(kAudioFileName), std::string(kAudioMediaType)};
    if (!is_valid_media_type(audio_part.media_type))
        return failure(std::string(kAudioPartFailed) + describe_failure(FailureKind::Builder));

    HttpRequest request;
    // Plain concatenation: the path brings its own leading slash, so a base that ends in one would
    // give two.
    request.url = groq_base + std::string(kTranscriptionsPath);
    request.headers = {{"Authorization", "Bearer " + key}};
    // The model travels as a form part with an empty file name and media type, unlike the audio.
    request.body = Form{{std::move(audio_part), FormPart{"model", std::string(kModel), {}, {}}}};
    return request;
}

void run_transcribe_audio(Engine& engine, const json& args, Reply reply) {
    const JsonExchange texts{{kGroqRequestFailed, "Groq error"}, "Failed to parse Groq response: ", transcript};
    // The closure holds its own copy of texts, so it stays usable after this function has
    // returned.
    auto interpret = [texts](HttpResult result) { return interpret_json_exchange(texts, std::move(result)); };
    run_request(engine, transcribe_request_from_args(args, engine.groq_base_url()), std::move(interpret),
                std::move(reply));
}

}  // namespace mireo::commands
