#include "command_support.hpp"

namespace mireo::commands {

bool dispatch(Runtime& runtime, std::string_view command, const nlohmann::json& args, Reply reply) {
    if (command == "chat_with_openclaw") {
        run_chat_with_openclaw(runtime.engine(), args, std::move(reply));
        return true;
    }
    if (command == "transcribe_audio") {
        run_transcribe_audio(runtime.engine(), args, std::move(reply));
        return true;
    }
    if (command == "http_post") {
        run_http_post(runtime.engine(), args, std::move(reply));
        return true;
    }
    if (command == "test_gateway_connection") {
        run_test_gateway_connection(runtime.engine(), args, std::move(reply));
        return true;
    }
    if (command == "read_local_openclaw_config") {
        run_read_local_openclaw_config(runtime.engine(), std::move(reply));
        return true;
    }
    return false;
}

}  // namespace mireo::commands
