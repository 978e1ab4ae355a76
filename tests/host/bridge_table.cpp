// Prints the bridge as the host builds it, for the page tests' harness (tests/page/harness.mjs), so that the page
// suite's stand-in for the host offers the page the very `window.__HOST__` the host injects: the script itself,
// for the harness's origin, and the names the route table answers to.
//
// Usage: bridge_table ORIGIN SECRET   ->   one JSON object on stdout:
//   { script, handler, app: { name, version, identifier }, commands: [name, ...],
//     operations: [{ name, needs, argKey, group, member }, ...] }
#include <cstdio>
#include <string>

#include <mireo/commands/commands.hpp>
#include <nlohmann/json.hpp>

#include "bridge_script.hpp"
#include "host_commands.hpp"
#include "identity.hpp"
#include "operations.hpp"

using nlohmann::json;
using namespace mireo::host;

namespace {

const char* needs_name(Needs needs) {
    switch (needs) {
        case Needs::nothing: return "nothing";
        case Needs::desktop: return "desktop";
        case Needs::link: return "link";
        case Needs::transcript: return "transcript";
        case Needs::voice: return "voice";
        case Needs::language: return "language";
    }
    return "?";
}

const char* group_name(ScriptGroup group) {
    switch (group) {
        case ScriptGroup::window: return "window";
        case ScriptGroup::app: return "app";
        case ScriptGroup::opener: return "opener";
        case ScriptGroup::desktop: return "desktop";
        case ScriptGroup::link: return "link";
        case ScriptGroup::transcript: return "transcript";
        case ScriptGroup::voice: return "voice";
        case ScriptGroup::language: return "language";
    }
    return "?";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bridge_table ORIGIN SECRET\n");
        return 2;
    }
    json commands = json::array();
    for (const auto& command : mireo::commands::http_commands()) commands.push_back(std::string(command.name));
    for (const HostCommand& command : host_commands()) commands.push_back(std::string(command.name));
    json ops = json::array();
    for (const Operation& op : operations()) {
        ops.push_back({{"name", std::string(op.name)},
                       {"needs", needs_name(op.needs)},
                       {"argKey", op.arg.kind == ArgKind::none ? json(nullptr) : json(std::string(op.arg.key))},
                       {"group", group_name(op.script.group)},
                       {"member", std::string(op.script.member)}});
    }
    const json table = {
        {"script", bridge_script(argv[2], argv[1])},
        {"handler", std::string(bridge_handler_name)},
        {"app", {{"name", std::string(product_name)}, {"version", std::string(version)}, {"identifier", std::string(identifier)}}},
        {"commands", commands},
        {"operations", ops},
    };
    std::puts(table.dump().c_str());
}
