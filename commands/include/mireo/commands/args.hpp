#pragma once
// Taking a call's arguments from the argument object the page sent: the commands and the bridge's own
// operations read them the same way and word their faults the same way.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace mireo::commands {

// "integer `5`", "string", "null", ...: a JSON value's type for an error text (texts are not quoted back).
std::string describe_json_value(const nlohmann::json& value);

// Arguments are taken one after another in the command's order. The first one that is missing, null or of the
// wrong type fails the reader; every later take is then skipped, so the error names that first argument only.
class ArgReader {
public:
    ArgReader(std::string_view command, const nlohmann::json& args);

    std::string string(std::string_view key);
    bool boolean(std::string_view key);
    // A JSON object, as sent (an empty object when the take fails).
    nlohmann::json object(std::string_view key);
    // An array of integers from 0 to 255, as the bytes they stand for.
    std::string bytes(std::string_view key);

    bool ok() const { return error_.empty(); }
    // Fails the reader with a reason of the caller's own, for an argument it took but could not use.
    void fail(std::string_view key, const std::string& reason);
    // "invalid args `{key}` for command `{command}`: {reason}"
    const std::string& error() const { return error_; }

private:
    const nlohmann::json* find(std::string_view key);
    // The argument when it is there and fits; else fails the reader ("invalid type: ..., expected <expected>").
    const nlohmann::json* find_as(std::string_view key, bool (nlohmann::json::*fits)() const noexcept,
                                  std::string_view expected);

    std::string command_;
    const nlohmann::json& args_;
    std::string error_;
};

}  // namespace mireo::commands
