/*
 * Turns a page call into the parameters the host sends, or into an error text. The method is
 * looked up in the table, unknown fields are refused, and then the method's own rules are walked
 * to build a fresh object, each value passing through the check for its kind. Since the result is
 * built from the rules and not by editing the page's object, a field without a rule cannot slip
 * through. The first failure ends the call.
 */
#include "page_calls.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "frames.hpp"

namespace mireo::link {
namespace {

using nlohmann::json;

// The names of a table's rows, as a list in a text: "a, b, c".
template <class Rows>
std::string names_of(const Rows& rows) {
    std::string list;
    for (const auto& row : rows) list += (list.empty() ? "" : ", ") + std::string(row.name);
    return list;
}

// A value as an error text quotes it: short, whatever the page put there.
std::string quoted(const json& value) {
    std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
    // A dump of 61 bytes is cut to 57 and three dots, 60 in all; one of exactly 60 stays whole.
    if (text.size() > 60) text = text.substr(0, 57) + "...";
    return text;
}

bool is_base64(const std::string& text) {
    // Empty text is refused here, which also keeps the size() - 2 below from wrapping around.
    if (text.empty() || text.size() % 4 != 0) return false;
    const auto padding = text.find('=');
    // Padding may fill only the last two places and must run to the end: "QQ==" passes, "Q==="
    // fails as its first = is at 1, below 2, and "QQ=Q" fails because a letter follows the =.
    if (padding != std::string::npos && (padding < text.size() - 2 || text.find_first_not_of('=', padding) != std::string::npos))
        return false;
    // Without padding the position is npos and substr takes the whole text. The unsigned char
    // matters, as isalnum is undefined for negative values.
    return std::ranges::all_of(text.substr(0, padding), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '/';
    });
}

// Mireo's picture as chat.send carries it: the fields the page's screen picture has, and no other.
Result<json> picture_attachments(const json& value, std::string_view method) {
    const auto field = [&](const std::string& name) { return "`" + name + "` of " + std::string(method); };
    // An empty list is accepted and comes out as an empty list.
    if (!value.is_array() || value.size() > 1)
        return failure(field("attachments") + " must be a list of at most one picture of the screen");
    json out = json::array();
    for (const json& picture : value) {
        if (!picture.is_object()) return failure(field("attachments[0]") + " must be a picture of the screen");
        for (const auto& [key, v] : picture.items()) {
            if (key != "type" && key != "mimeType" && key != "fileName" && key != "content")
                return failure("the link does not let the page set `attachments[0]." + key + "` in " +
                               std::string(method) + " (a picture takes type, mimeType, fileName, content)");
        }
        // A missing field or one that is not a text reads as empty, which each of the checks below
        // refuses. The contains() test must come first, since [] on a const object needs the key
        // to exist.
        const auto text = [&](const char* key) {
            return picture.contains(key) && picture[key].is_string() ? picture[key].get<std::string>() : std::string();
        };
        const std::string mime = text("mimeType"), name = text("fileName"), content = text("content");
        const char* extension = mime == "image/png" ? "png" : mime == "image/jpeg" ? "jpg" : nullptr;
        if (text("type") != "image") return failure(field("attachments[0].type") + " must be \"image\"");
        if (!extension) return failure(field("attachments[0].mimeType") + " must be image/png or image/jpeg");
        // The name has to agree with the type: image/jpeg goes with screen.jpg, and screen.jpeg is
        // refused.
        if (name != std::string("screen.") + extension)
            return failure(field("attachments[0].fileName") + " must be screen." + extension);
        if (!is_base64(content)) return failure(field("attachments[0].content") + " must be the picture in base64");
        out.push_back({{"content", content}, {"fileName", name}, {"mimeType", mime}, {"type", "image"}});
    }
    return out;
}

// One field of a page call, as the host sends it.
Result<json> field_value(const PageMethod& method, const PageFieldRule& rule, const json* given) {
    const std::string name = "`" + std::string(rule.name) + "` of " + std::string(method.name);
    // given is null only for session and history_limit, because page_call_params skips other
    // fields left out. The remaining cases therefore dereference it unchecked, and a new kind that
    // may be absent has to be handled in both places.
    switch (rule.kind) {
        case PageField::session:
            if (given && *given != client::main_session)
                return failure(name + " must be Mireo's own session " + std::string(client::main_session) +
                               ", not " + quoted(*given));
            return json(client::main_session);
        case PageField::message:
            if (!given->is_string()) return failure(name + " must be a text");
            return *given;
        case PageField::id:
            // is_string() has to be tested first, as get_ref throws on another type. The length is
            // counted in bytes, not in letters.
            if (!given->is_string() || given->get_ref<const std::string&>().empty() ||
                given->get_ref<const std::string&>().size() > longest_page_id)
                return failure(name + " must be a text of 1 to " + std::to_string(longest_page_id) + " characters");
            return *given;
        case PageField::history_limit:
            if (!given) return json(longest_history);
            // A number such as 5.0 is refused because it is stored as a float. An unsigned value
            // too large for long long turns negative in the conversion, so it fails the lower
            // bound.
            if (!given->is_number_integer() || given->get<long long>() < 1 ||
                given->get<long long>() > static_cast<long long>(longest_history))
                return failure(name + " must be a whole number from 1 to " + std::to_string(longest_history));
            return *given;
        case PageField::pictures:
            return picture_attachments(*given, method.name);
        case PageField::reset_reason:
            if (*given != "new" && *given != "reset") return failure(name + " must be \"new\" or \"reset\"");
            return *given;
    }
    return failure(name + " cannot be sent");
}

}  // namespace

Result<json> page_call_params(std::string_view method_name, const json& params) {
    const auto method = std::ranges::find(page_methods, method_name, &PageMethod::name);
    if (method == std::end(page_methods))
        return failure("the link does not carry " + std::string(method_name) + "; it carries " + names_of(page_methods));
    // Null parameters are refused as well; a call without fields has to pass an empty object.
    if (!params.is_object()) return failure("the parameters of " + std::string(method_name) + " must be an object");
    for (const auto& [key, value] : params.items()) {
        // Names are checked before values, so an unknown field is refused even when it holds null.
        if (std::ranges::find(method->fields, key, &PageFieldRule::name) == method->fields.end())
            return failure("the link does not let the page set `" + key + "` in " + std::string(method_name) +
                           " (it takes " + names_of(method->fields) + ")");
    }
    json out = json::object();
    for (const auto& rule : method->fields) {
        const auto it = params.find(rule.name);
        // A null counts as left out: it fails a required field and is dropped from an optional
        // one.
        const json* given = it == params.end() || it->is_null() ? nullptr : &*it;
        if (!given && rule.required)
            return failure(std::string(method_name) + " needs `" + std::string(rule.name) + "`");
        // Fields left out stay out, but those the host always decides (the session, the history's bound).
        if (!given && rule.kind != PageField::session && rule.kind != PageField::history_limit) continue;
        // For chat.history with an empty object, both rules get here without a value, and the
        // result is sessionKey "agent:main:main" and limit 200.
        auto value = field_value(*method, rule, given);
        if (!value) return std::move(value).error();
        out[std::string(rule.name)] = std::move(value).value();
    }
    return out;
}

}  // namespace mireo::link
