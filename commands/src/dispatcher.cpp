/*
 * Finds the function for a command name in one constant table and hands it the call. A false
 * result means that the name is not in the table and that reply has not been called.
 */
#include "command_support.hpp"

#include <algorithm>

namespace mireo::commands {
namespace {

struct Route {
    std::string_view command;
    void (*run)(Engine& engine, const nlohmann::json& args, Reply reply);
};

// The last entry needs a lambda because its function takes no arguments from the page, while run
// has the three-parameter form.
constexpr Route routes[] = {
    {"chat_with_openclaw", run_chat_with_openclaw},
    {"transcribe_audio", run_transcribe_audio},
    {"http_post", run_http_post},
    {"test_gateway_connection", run_test_gateway_connection},
    {"read_local_openclaw_config",
     [](Engine& engine, const nlohmann::json&, Reply reply) { run_read_local_openclaw_config(engine, std::move(reply)); }},
};

}  // namespace

bool dispatch(Runtime& runtime, std::string_view command, const nlohmann::json& args, Reply reply) {
    const auto route = std::ranges::find(routes, command, &Route::command);
    if (route == std::end(routes)) return false;
    route->run(runtime.engine(), args, std::move(reply));
    return true;
}

}  // namespace mireo::commands
