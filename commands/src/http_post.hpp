#pragma once
// The generic POST, shared by http_post and its streaming form.

#include "http_client.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mireo::commands {

inline constexpr std::string_view kRequestFailed = "Request failed: ";

// The page's headers, given as the JSON text of one object of texts; the empty text stands for no header. On
// anything else (a text that is not JSON, not an object, or a value that is not a text) the reason, naming the
// header where there is one.
std::variant<std::vector<Header>, std::string> headers_from_json_text(const std::string& text);

// Takes url, headers and body in that order and builds the POST; on an argument error, the error text.
std::variant<HttpRequest, std::string> post_request_from_args(std::string_view command, const nlohmann::json& args);

// "HTTP {status}: {body}"
std::string http_status_error(long status, const std::string& body_text);

}  // namespace mireo::commands
