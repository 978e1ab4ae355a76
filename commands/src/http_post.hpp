#pragma once
// The generic POST, shared by http_post and its streaming form.

#include "http_client.hpp"

#include <mireo/result.hpp>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace mireo::commands {

// The page's headers, given as the JSON text of one object of texts; the empty text stands for no header. On
// anything else (a text that is not JSON, not an object, or a value that is not a text) the reason, naming the
// header where there is one.
Result<std::vector<Header>> headers_from_json_text(const std::string& text);

// Takes url, headers and body in that order and builds the POST; on an argument error, the error text.
Result<HttpRequest> post_request_from_args(std::string_view command, const nlohmann::json& args);

}  // namespace mireo::commands
