/*
 * Reads a call's arguments out of a JSON object and turns the first fault into an error text. Each
 * typed take goes through find_as, which looks the key up with find and then checks its type. The
 * error text is the only failure state: once it is set, find returns null and later takes give
 * back empty defaults. An empty result can therefore also be a real argument, and only ok() tells
 * the two apart.
 */
#include <mireo/commands/args.hpp>

#include <string>

namespace mireo::commands {
namespace {

using nlohmann::json;

constexpr std::string_view kExpectString = "a string";
constexpr std::string_view kExpectBoolean = "a boolean";
constexpr std::string_view kExpectObject = "an object";
constexpr std::string_view kExpectByteArray = "an array of integers from 0 to 255";
constexpr std::string_view kExpectByte = "an integer from 0 to 255";

// Names a JSON value's type for a mismatch description. Texts are not quoted back: an argument may hold a key or
// a whole recording.
std::string describe_found(const json& value) {
    switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean:
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return std::string(value.is_boolean() ? "boolean" : "integer") + " `" + value.dump() + "`";
    case json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "binary data";
    }
}

std::string type_mismatch(const json& found, std::string_view expected) {
    return "invalid type: " + describe_found(found) + ", expected " + std::string(expected);
}

}  // namespace

std::string describe_json_value(const json& value) { return describe_found(value); }

// Keeps a reference to the arguments, not a copy, so they must outlive the reader.
ArgReader::ArgReader(std::string_view command, const json& args) : command_(command), args_(args) {}

const json* ArgReader::find(std::string_view key) {
    if (!ok()) return nullptr;
    // Arguments that are not an object count as lacking the key.
    if (args_.is_object()) {
        auto it = args_.find(key);
        if (it != args_.end()) return &*it;
    }
    fail(key, "command " + command_ + " missing required key " + std::string(key));
    return nullptr;
}

// Replaces an error already held. The takes don't do that, since find stops them after the first
// failure. The fixed prefix keeps the text non-empty even for an empty reason, which ok() relies
// on.
void ArgReader::fail(std::string_view key, const std::string& reason) {
    error_ = "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + reason;
}

const json* ArgReader::find_as(std::string_view key, bool (json::*fits)() const noexcept, std::string_view expected) {
    const json* value = find(key);
    // A key sent as JSON null is found, so it fails here as "invalid type: null, expected a
    // string" and not as a missing key.
    if (value != nullptr && !((*value).*fits)()) {
        fail(key, type_mismatch(*value, expected));
        return nullptr;
    }
    return value;
}

std::string ArgReader::string(std::string_view key) {
    const json* value = find_as(key, &json::is_string, kExpectString);
    return value != nullptr ? value->get<std::string>() : std::string();
}

bool ArgReader::boolean(std::string_view key) {
    const json* value = find_as(key, &json::is_boolean, kExpectBoolean);
    return value != nullptr && value->get<bool>();
}

json ArgReader::object(std::string_view key) {
    const json* value = find_as(key, &json::is_object, kExpectObject);
    return value != nullptr ? *value : json::object();
}

std::string ArgReader::bytes(std::string_view key) {
    const json* value = find_as(key, &json::is_array, kExpectByteArray);
    if (value == nullptr) return {};
    std::string out;
    out.reserve(value->size());
    size_t index = 0;
    for (const json& element : *value) {
        if (element.is_number_unsigned() || element.is_number_integer()) {
            // Each number is compared in its own signedness, so a huge unsigned one is not
            // converted before the check. In [1, 2, 300] the last gives "invalid value at index 2:
            // integer `300`"; 3.0 is a float and fails as a type.
            const bool in_range = element.is_number_unsigned() ? element.get<uint64_t>() <= 255
                                                               : element.get<int64_t>() >= 0 && element.get<int64_t>() <= 255;
            if (!in_range) {
                fail(key, "invalid value at index " + std::to_string(index) + ": " + describe_found(element) +
                              ", expected " + std::string(kExpectByte));
                // The bytes gathered so far are dropped, so no partial result gets out.
                return {};
            }
            out.push_back(static_cast<char>(element.get<int64_t>()));
        } else {
            fail(key, "invalid type at index " + std::to_string(index) + ": " + describe_found(element) +
                          ", expected " + std::string(kExpectByte));
            return {};
        }
        ++index;
    }
    return out;
}

}  // namespace mireo::commands
