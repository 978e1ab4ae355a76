/*
 * Builds one lookup table from the HTTP commands, the host's own commands and the operations,
 * wrapping the first and last so that they all run through the same Route signature. A caller
 * first asks permitted() for the route, then calls its run with the services, the arguments and a
 * PendingReply that the route settles at once or later. The wrappers keep references to the source
 * entries, so those must outlive the table.
 */
#include "routes.hpp"

#include <glib.h>

#include <memory>

#include <mireo/commands/args.hpp>

#include "host_commands.hpp"
#include "identity.hpp"
#include "operations.hpp"

namespace mireo::host {
namespace {

using nlohmann::json;

Route http_command_route(const commands::Command& command) {
    // PendingReply is move-only; the shared pointer lets the callback be copied while every copy
    // still settles the same answer.
    return {Needs::nothing, [&command](Services& services, const json& args, PendingReply answer) {
                // The command holds the answer until it replies; should it let go of it unanswered, it rejects.
                auto held = std::make_shared<PendingReply>(std::move(answer));
                command.run(services.runtime, args, [held, name = command.name](commands::Outcome outcome) {
                    // Logged first, because settling moves the outcome away.
                    log_transfer_failure(name, outcome);
                    held->settle(std::move(outcome));
                });
            }};
}

Route host_command_route(const HostCommand& command) { return {Needs::nothing, command.run}; }

// The operation's one argument is read and checked here, with the commands' reader and wording, before its
// handler runs.
Route operation_route(const Operation& op) {
    return {op.needs, [&op](Services& services, const json& args, PendingReply answer) {
                // Stays null for an operation that takes no argument.
                json arg;
                commands::ArgReader reader(op.name, args);
                switch (op.arg.kind) {
                    case ArgKind::none: break;
                    case ArgKind::boolean: arg = reader.boolean(op.arg.key); break;
                    case ArgKind::string: arg = reader.string(op.arg.key); break;
                    case ArgKind::object: arg = reader.object(op.arg.key); break;
                }
                if (!reader.ok()) return answer(false, reader.error());
                // A run_later handler takes over the answer and may settle it after this returns;
                // a plain run handler returns its result, which is settled here.
                if (op.run_later) return op.run_later(services, arg, std::move(answer));
                answer.settle(op.run(services, arg));
            }};
}

bool offered(Needs needs, const Services& s) {
    switch (needs) {
        case Needs::nothing: return true;
        case Needs::desktop: return s.desktop != nullptr;
        case Needs::link: return s.link != nullptr;
        case Needs::transcript: return s.transcript != nullptr;
        case Needs::voice: return s.voice != nullptr;
        case Needs::language: return s.language != nullptr;
    }
    return false;
}

// An operation may name the window it is for; one that names none is for the main window.
std::string_view window_label(const json& args) {
    // Arguments that are no object, or a label that is no string, count as naming no window:
    // {"label": 5} means the main one. The returned view may point into args, so it must not
    // outlive them.
    const auto it = args.is_object() ? args.find("label") : args.end();
    return it != args.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>())
                                               : main_window_label;
}

}  // namespace

RouteTable::RouteTable() {
    const auto add = [this](CallKind kind, std::string_view name, Route route) {
        // The kind is part of the key, so a command and an operation may share a name; a duplicate
        // within one kind ends the program through g_error.
        if (!routes_.emplace(std::pair(kind, std::string(name)), std::move(route)).second)
            g_error("two routes are named %.*s", static_cast<int>(name.size()), name.data());
    };
    for (const commands::Command& command : commands::http_commands())
        add(CallKind::command, command.name, http_command_route(command));
    for (const HostCommand& command : host_commands()) add(CallKind::command, command.name, host_command_route(command));
    for (const Operation& op : operations()) add(CallKind::operation, op.name, operation_route(op));
}

const Route* RouteTable::permitted(CallKind kind, std::string_view name, const json& args,
                                   const Services& services) const {
    const auto it = routes_.find(std::pair(kind, std::string(name)));
    if (it == routes_.end() || !offered(it->second.needs, services)) return nullptr;
    // Commands skip this check: a "label" among their arguments has no effect here.
    if (kind == CallKind::operation && window_label(args) != main_window_label) return nullptr;
    return &it->second;
}

void log_transfer_failure(std::string_view command, const commands::Outcome& outcome) {
    // A curl code of 0 marks a failure without a libcurl error, so nothing is logged for it.
    if (!outcome && outcome.error().curl_code != 0)
        g_debug("%.*s: the transfer failed with libcurl code %d", static_cast<int>(command.size()), command.data(),
                outcome.error().curl_code);
}

}  // namespace mireo::host
