#pragma once
// Every call the page makes by name, in one table that the bridge builds once from three sources: the HTTP
// commands (`http_commands()` in commands/, `cmd` calls), the commands the host answers itself (host_commands.cpp,
// `cmd` calls) and the operations (operations.cpp, `op` calls). One permission check stands before every route.
// Platform-neutral; main thread only.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <mireo/commands/commands.hpp>
#include <nlohmann/json.hpp>

#include "pending_reply.hpp"
#include "platform.hpp"
#include "transcript_store.hpp"

namespace mireo::host {

// What the routes work with. The desktop, the link, the conversation file and this computer's voice are there
// only where the host offers them.
class InterfaceLanguage;

struct Services {
    WindowShell& window;
    CredentialStore& credentials;
    commands::Runtime& runtime;
    DesktopShell* desktop = nullptr;
    GatewayLink* link = nullptr;
    TranscriptStore* transcript = nullptr;
    SystemVoice* voice = nullptr;
    InterfaceLanguage* language = nullptr;
};

// What a route needs beyond what every host has; without it the route is not offered.
enum class Needs { nothing, desktop, link, transcript, voice, language };

// The page's `cmd` and `op` calls.
enum class CallKind { command, operation };

struct Route {
    Needs needs = Needs::nothing;
    // Reads the call's arguments (an argument error answers at once) and settles the answer, now or later. Never
    // called with a service the route needs missing.
    std::function<void(Services& services, const nlohmann::json& args, PendingReply answer)> run;
};

class RouteTable {
public:
    RouteTable();

    // The one permission check, for a call already proven to come from the app's own page: the route of the
    // call, or null when no source offers that name, this host lacks what the route needs, or an operation names
    // another window than the main one (the only one there is).
    const Route* permitted(CallKind kind, std::string_view name, const nlohmann::json& args,
                           const Services& services) const;

private:
    std::map<std::pair<CallKind, std::string>, Route> routes_;
};

// The page shows a failed exchange's text; curl's own code goes to the log (never the text: it may hold an
// address).
void log_transfer_failure(std::string_view command, const commands::Outcome& outcome);

}  // namespace mireo::host
