#pragma once
// A JSON5 reader (the format of hand-edited configuration files): comments, trailing commas, unquoted keys,
// single-quoted strings, hexadecimal numbers, Infinity and NaN, explicit plus signs, line continuations.

#include <mireo/result.hpp>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace mireo::commands {

// The parsed value, or where and why reading stopped: "line L, column C: <what>". The description never quotes
// the text itself (a configuration file holds secrets).
Result<nlohmann::json> parse_json5(std::string_view text);

}  // namespace mireo::commands
