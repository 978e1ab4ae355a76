/*
 * Maps the names of the HTTP commands to the functions that carry them out. dispatch searches one
 * constant table for the name and runs the matching entry, which gets the Engine from the Runtime
 * and passes the Reply on.
 */
#include "command_support.hpp"

#include <algorithm>

namespace mireo::commands {
namespace {

// The command is a template argument, so no capture is needed and each instance is a plain
// function.
template <void (*run)(Engine&, const nlohmann::json&, Reply)>
void on_engine(Runtime& runtime, const nlohmann::json& args, Reply reply) {
    run(runtime.engine(), args, std::move(reply));
}

constexpr Command table[] = {
    {"chat_with_openclaw", on_engine<run_chat_with_openclaw>},
    {"transcribe_audio", on_engine<run_transcribe_audio>},
    {"http_post", on_engine<run_http_post>},
    {"test_gateway_connection", on_engine<run_test_gateway_connection>},
    {"read_local_openclaw_config",
     [](Runtime& runtime, const nlohmann::json&, Reply reply) {
         run_read_local_openclaw_config(runtime.engine(), std::move(reply));
     }},
};

}  // namespace

std::span<const Command> http_commands() { return table; }

bool dispatch(Runtime& runtime, std::string_view command, const nlohmann::json& args, Reply reply) {
    const auto it = std::ranges::find(table, command, &Command::name);
    if (it == std::end(table)) return false;
    it->run(runtime, args, std::move(reply));
    return true;
}

}  // namespace mireo::commands
