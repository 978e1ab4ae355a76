#pragma once
// The host's shell: the services every platform shares, made and wired together here once (the page server, the
// bridge with its routes, the conversation kept on this computer and the live link to the gateway). A platform
// backend makes its window and web view, hands them to Host::create with its platform services, and from then on
// passes on what its web view receives: requests to the app's private scheme, bridge calls, a new document.
// Platform-neutral; main thread only.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <mireo/commands/commands.hpp>
#include <mireo/result.hpp>
#include <nlohmann/json.hpp>

#include "../core/bridge.hpp"
#include "../core/languages.hpp"
#include "../core/page_server.hpp"
#include "../core/pending_reply.hpp"
#include "../core/platform.hpp"
#include "../core/transcript_store.hpp"
#include "../link/link_service.hpp"
#include "../link/transport.hpp"
#include "question_takeback.hpp"

namespace mireo::host {

// What a platform backend hands the host: its views, as the interfaces of platform.hpp, and its platform services.
struct Platform {
    WindowShell& window;                               // the main window; it outlives the host
    std::unique_ptr<CredentialStore> credentials;      // the system's keyring
    std::unique_ptr<link::Transport> link_transport;   // one WebSocket at a time, and a clock with one wake-up
    commands::PostToMain post_to_main;                 // queues a closure on the main thread from any thread
    std::function<void(const nlohmann::json& detail)> tell_page;  // a `mireo:host` event in the web view's page
    std::filesystem::path data_folder;                 // the user's folder for Mireo's data
    std::unique_ptr<SystemVoice> voice = nullptr;      // this computer's speech service; null where there is none
    std::unique_ptr<InterfaceLanguage> language = nullptr;  // the interface's language; English only without it
};

class Host {
public:
    // Fails only when no secret for the bridge can be had.
    static Result<std::unique_ptr<Host>> create(Platform platform);
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;
    ~Host() { alive_.reset(); }

    // The script the web view injects at document start into its top-level document (never into frames): the
    // page's `window.__HOST__`, which carries this run's secret.
    std::string injected_script() const;
    // Answers a request to the app's origin: the web view's handler of the private scheme.
    ServedResponse serve(std::string_view address) const { return page_server_.serve(address); }
    // One bridge call as the web view's script message handler received it, and the address of the document the
    // web view shows now.
    void handle(std::string_view message_json, std::string_view document_address, PendingReply answer) {
        bridge_.handle(message_json, document_address, std::move(answer));
    }
    // The web view committed a new document.
    void document_changed() {
        bridge_.document_changed();
        transcript_.page_started();
    }
    // The web view's page process ended (the backend loads the page again after this). A reply it was reading
    // goes on arriving unread, so that the gateway finishes it, and the next page says that it was cut.
    void page_ended();
    // Mireo quits: every stream is stopped, and the questions of replies that were still arriving are taken back
    // out of the gateway's session (no page is left to do it); done() once that is over.
    void finish_turns(std::function<void()> done);
    // Offers the page the desktop operations; a backend without a desktop leaves them refused.
    void offer_desktop(DesktopShell& desktop) { bridge_.set_desktop(&desktop); }

private:
    Host(Platform platform, std::string secret);

    // In the order they are made; each is let go of before what it uses. What the main loop still holds of the
    // host (a timer of the take-back) does nothing once `alive_` is let go of, first thing in ~Host.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::unique_ptr<CredentialStore> credentials_;
    std::unique_ptr<link::Transport> link_transport_;
    std::unique_ptr<SystemVoice> voice_;
    std::unique_ptr<InterfaceLanguage> language_;
    commands::Runtime runtime_;
    TranscriptStore transcript_;
    PageServer page_server_;
    link::LinkService link_;
    QuestionTakeBack takeback_;
    Bridge bridge_;
};

}  // namespace mireo::host
