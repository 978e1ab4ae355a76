#include "host_commands.hpp"

#include <memory>
#include <string>

#include <mireo/commands/args.hpp>
#include <mireo/commands/trust.hpp>

namespace mireo::host {
namespace {

using nlohmann::json;

// The store holds the answer until it replies; should it let go of it unanswered, the answer rejects.
CredentialStore::Done settle_with(PendingReply answer) {
    return [held = std::make_shared<PendingReply>(std::move(answer))](commands::Outcome outcome) {
        held->settle(std::move(outcome));
    };
}

constexpr HostCommand table[] = {
    {"check_data_folder",
     [](Services& s, const json&, PendingReply answer) { answer(true, s.window.data_folder_problem()); }},
    {"get_gateway_token",
     [](Services& s, const json&, PendingReply answer) { s.credentials.read_token(settle_with(std::move(answer))); }},
    {"set_gateway_token",
     [](Services& s, const json& args, PendingReply answer) {
         commands::ArgReader reader("set_gateway_token", args);
         std::string token = reader.string("token");
         if (!reader.ok()) return answer(false, reader.error());
         // The store keeps a C string: a NUL would cut the token short while reporting it saved.
         if (token.find('\0') != std::string::npos) return answer(false, std::string(token_with_nul_text));
         s.credentials.write_token(std::move(token), settle_with(std::move(answer)));
     }},
    // The CA file named in Settings ("" for none): trusted from now on by both doors beside the compiled-in roots,
    // or refused with the reason, changing nothing. Answers how many certificates the file gave.
    {"set_trusted_ca_file",
     [](Services& s, const json& args, PendingReply answer) {
         commands::ArgReader reader("set_trusted_ca_file", args);
         const std::string path = reader.string("path");
         if (!reader.ok()) return answer(false, reader.error());
         auto roots = commands::roots_with_ca_file(path);
         if (!roots) return answer(false, roots.error().text);
         const int certificates = (*roots)->ca_file_certificates;
         s.runtime.trust().use(std::move(roots).value());
         answer(true, certificates);
     }},
};

}  // namespace

std::span<const HostCommand> host_commands() { return table; }

}  // namespace mireo::host
