// The two set-up helpers behind the settings dialog: asking a gateway whether the address and token work, and
// taking both from the configuration file of a gateway on this computer.

#include <mireo/commands/args.hpp>
#include "command_support.hpp"
#include "http_post.hpp"
#include "json5.hpp"
#include "utf8.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace mireo::commands {
namespace {

using nlohmann::json;

constexpr std::string_view kModelsPath = "/v1/models";
// Listing the models is quick on a healthy gateway; a port that accepts and never answers must not keep the
// dialog waiting for ever.
constexpr long kTestTimeoutMs = 20'000;

constexpr long kDefaultGatewayPort = 18789;
constexpr std::string_view kConfigEnv = "OPENCLAW_CONFIG_PATH";
constexpr std::string_view kConfigHomePath = "/.openclaw/openclaw.json";
constexpr std::string_view kConfigFailed = "Could not use OpenClaw's configuration: ";
// A configuration file is a few kilobytes; anything far larger is not one.
constexpr std::uintmax_t kMaxConfigBytes = 1 << 20;

// The media type without its parameters, e.g. "text/html" of "text/html; charset=utf-8".
std::string media_type_essence(const std::string& content_type) {
    // Without a ';' find gives npos, and substr then keeps the whole string.
    std::string essence = content_type.substr(0, content_type.find(';'));
    while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.pop_back();
    // Where char is signed, bytes above 127 are negative, and tolower is undefined for those;
    // hence the cast to unsigned char.
    for (char& c : essence) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return essence;
}

// "Text/HTML; charset=utf-8" is reported as "text/html", and an empty content type as "an
// unlabelled answer".
std::string not_a_model_list(const std::string& content_type) {
    const std::string type = media_type_essence(content_type);
    return "The gateway answered with " + (type.empty() ? std::string("an unlabelled answer") : type) +
           ", not a model list. Is the address right?";
}

// Reduces the gateway's answer to a JSON array of model ids. A body that is not JSON is reported
// by its content type and not by the parser's fault, since a web page at a wrong address is better
// named as such.
Outcome interpret_models(HttpResult result) {
    auto response = successful_response(std::move(result), kRequestWording);
    if (!response) return std::move(response).error();
    // With exceptions off, invalid text gives a discarded value instead of a throw.
    const json answer = json::parse(decode_utf8_lossy(response->body), nullptr, /*allow_exceptions=*/false);
    if (answer.is_discarded()) return Outcome::failure(not_a_model_list(response->content_type));
    // A value that is not an object gets end() as a stand-by, and the test below rules it out
    // before data is dereferenced.
    const auto data = answer.is_object() ? answer.find("data") : answer.end();
    if (!answer.is_object() || data == answer.end() || !data->is_array()) {
        return Outcome::failure("The gateway's answer has no list of models. Is the address right?");
    }
    // The ids as listed; the page tells agents from the aliases that stand for one.
    json ids = json::array();
    // Entries without a text id are skipped, not treated as a fault: [{"id":"a"},{"id":7},3] gives
    // ["a"]. An empty list is still a success and gives "[]".
    for (const json& model : *data) {
        const auto id = model.is_object() ? model.find("id") : model.end();
        if (model.is_object() && id != model.end() && id->is_string()) ids.push_back(*id);
    }
    return Outcome::success(ids.dump(-1, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace));
}

// The environment variable names the file itself, not its folder, and is used as it stands.
// Otherwise a home of "/home/u" gives "/home/u/.openclaw/openclaw.json". The result is empty when
// there is no home folder, and the caller has to check for that.
std::string config_path() {
    if (const char* path = std::getenv(std::string(kConfigEnv).c_str()); path != nullptr && *path != '\0') return path;
    const std::string home = home_directory();
    return home.empty() ? std::string() : home + std::string(kConfigHomePath);
}

// The file's text, or the reason it could not be had.
Result<std::string> read_config_file(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        // Saved at once, because building the messages below may change errno.
        const int err = errno;
        // ENOTDIR means that a part of the path is not a folder, so the file cannot exist either
        // and gets the same message.
        if (err == ENOENT || err == ENOTDIR)
            return failure("there is no file " + path + " (is OpenClaw set up on this computer?)");
        return failure(path + " cannot be read: " + std::strerror(err));
    }
    // Tested before the file is opened, since opening a named pipe would block until something
    // writes to it. stat follows symbolic links, so a link to a regular file passes.
    if (!S_ISREG(st.st_mode)) return failure(path + " is not a file");
    // The limit is 1,048,576 bytes, and a file of exactly that size is still read.
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxConfigBytes)
        return failure(path + " is too large for a configuration file");
    std::ifstream in(path, std::ios::binary);
    if (!in) return failure(path + " cannot be read: " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    // An empty file sets the fail bit on text, not the bad bit on in, so it comes back as empty
    // text and is left to the JSON5 parser.
    if (in.bad()) return failure(path + " cannot be read");
    return text.str();
}

// Gives a pointer into object, valid only while object lives and is not changed. It is null for a
// missing key and also when object is not an object; a key whose value is JSON null still gives a
// pointer.
const json* member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A missing value, one that is not a text and an empty text all come out empty, so callers need
// only one test.
std::string non_empty_text(const json* value) {
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// Address and token from the parsed file: the answer, or the reason there is none.
Outcome gateway_from_config(const json& root, const std::string& path) {
    auto config_fault = [](const std::string& why) { return Outcome::failure(std::string(kConfigFailed) + why); };
    if (!root.is_object()) return config_fault(path + " does not hold a settings object");
    const json* gateway = member(root, "gateway");
    // A missing gateway passes here and leaves the default port in place; one that is present with
    // another type, even null, is a fault.
    if (gateway != nullptr && !gateway->is_object()) return config_fault("gateway in " + path + " is not a settings object");

    long port = kDefaultGatewayPort;
    if (const json* p = gateway ? member(*gateway, "port") : nullptr) {
        // Floats without a fraction count as whole: 18789.0 passes and 18789.5 does not. Infinity
        // equals its own floor, hence the test for finite values.
        const bool whole = p->is_number_integer() || p->is_number_unsigned() ||
                           (p->is_number_float() && std::isfinite(p->get<double>()) &&
                            p->get<double>() == std::floor(p->get<double>()));
        // Compared as a double, so a huge integer fails the range test instead of wrapping in a
        // conversion. Within 1 to 65535 the later cast to long is exact.
        const double value = p->is_number() ? p->get<double>() : 0;
        if (!whole || value < 1 || value > 65535)
            return config_fault("gateway.port in " + path + " is not a port number");
        port = static_cast<long>(value);
    }

    // An auth that is not an object acts like a missing one, because member() finds nothing in it,
    // and ends in the "sets no gateway token" fault.
    const json* auth = gateway ? member(*gateway, "auth") : nullptr;
    const std::string token = non_empty_text(auth ? member(*auth, "token") : nullptr);
    const std::string password = non_empty_text(auth ? member(*auth, "password") : nullptr);
    const json* mode_value = auth ? member(*auth, "mode") : nullptr;
    if (mode_value != nullptr && !mode_value->is_string()) return config_fault("gateway.auth.mode in " + path + " is not a text");
    std::string mode = mode_value != nullptr ? mode_value->get<std::string>() : "";
    // Without a stated mode the gateway goes by which secret is set.
    if (mode.empty()) mode = !token.empty() ? "token" : !password.empty() ? "password" : "";

    std::string secret;
    // A stated mode decides alone: in password mode a token is ignored, and a missing password is
    // a fault even when a token is set. With no mode and both secrets set, the token wins.
    if (mode == "token") {
        if (token.empty()) return config_fault("the gateway is in token mode but " + path + " sets no gateway.auth.token");
        secret = token;
    } else if (mode == "password") {
        if (password.empty())
            return config_fault("the gateway is in password mode but " + path + " sets no gateway.auth.password");
        secret = password;
    } else if (mode.empty()) {
        // Reached only when no mode is stated and both secrets are empty.
        return config_fault(path + " sets no gateway token (gateway.auth.token)");
    } else {
        return config_fault("the gateway's auth mode \"" + mode +
                       "\" gives Mireo no token to use; set gateway.auth.mode to token or password in " + path);
    }
    // The secret goes out under "token" in both modes, so the page need not know which one the
    // gateway uses.
    const json answer = {{"openclawUrl", "http://127.0.0.1:" + std::to_string(port)}, {"token", secret}};
    return Outcome::success(answer.dump(-1, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace));
}

}  // namespace

void run_test_gateway_connection(Engine& engine, const json& args, Reply reply) {
    ArgReader reader("test_gateway_connection", args);
    const std::string base = reader.string("openclawUrl");
    const std::string token = reader.string("token");
    // The CA file as typed in Settings, not yet saved: the test trusts it alone with the compiled-in roots.
    const bool names_ca_file = args.is_object() && args.contains("caFile") && !args["caFile"].is_null();
    const std::string ca_file = names_ca_file ? reader.string("caFile") : std::string();
    if (!reader.ok()) return reply_later(engine, std::move(reply), Outcome::failure(reader.error()));
    HttpRequest request;
    if (names_ca_file) {
        auto roots = roots_with_ca_file(ca_file);
        if (!roots) return reply_later(engine, std::move(reply), std::move(roots).error());
        request.roots = std::move(roots).value();
    }
    request.method = HttpMethod::Get;
    request.url = base + std::string(kModelsPath);
    request.headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};
    request.timeout_ms = kTestTimeoutMs;
    run_request(engine, std::move(request), interpret_models, std::move(reply));
}

// Finds, reads, parses and interprets the file on the calling thread, stopping at the first step
// that fails. The failures made here get the kConfigFailed prefix; gateway_from_config puts it on
// its own, so its outcome is passed on unchanged.
Outcome read_local_openclaw_config() {
    const std::string path = config_path();
    if (path.empty()) return Outcome::failure(std::string(kConfigFailed) + "the home folder is not known");
    const auto text = read_config_file(path);
    if (!text) return Outcome::failure(std::string(kConfigFailed) + text.error().text);
    const auto parsed = parse_json5(*text);
    if (!parsed) return Outcome::failure(std::string(kConfigFailed) + path + " is not valid JSON5 (" + parsed.error().text + ")");
    return gateway_from_config(*parsed, path);
}

void run_read_local_openclaw_config(Engine& engine, Reply reply) {
    // One small local file: read here, answered on a later turn like every other command.
    reply_later(engine, std::move(reply), read_local_openclaw_config());
}

}  // namespace mireo::commands
