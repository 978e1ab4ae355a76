#pragma once
// The link as the page meets it: runs the protocol over a transport, keeps the device identity and the device
// token in the credential store (never anywhere else), tells the page the link's state and the gateway's events,
// and carries the page's calls. Platform-neutral; main thread only.

#include <functional>
#include <map>
#include <memory>

#include "../core/platform.hpp"
#include "page_calls.hpp"
#include "protocol.hpp"
#include "transport.hpp"

namespace mireo::link {

// Where the link's secrets are kept in the credential store (accounts beside "gateway-token").
inline constexpr std::string_view identity_account = "device-identity", device_token_account = "device-token";

class LinkService final : public host::GatewayLink, private Transport::Events {
public:
    // tell_page gets each detail for the page's `mireo:host` event: {type: 'link', ...} and {type: 'link-event', ...}.
    using TellPage = std::function<void(const nlohmann::json& detail)>;

    LinkService(Transport& transport, host::CredentialStore& store, TellPage tell_page, std::string client_version,
                std::function<double()> random);
    ~LinkService() override;
    LinkService(const LinkService&) = delete;
    LinkService& operator=(const LinkService&) = delete;

    Result<void> configure(Settings settings) override;
    nlohmann::json status() override;
    void request(std::string method, nlohmann::json params, std::chrono::milliseconds timeout,
                 host::PendingReply answer) override;
    nlohmann::json pending_asks() override { return protocol_.pending_asks(); }
    void resolve_ask(nlohmann::json resolve, host::PendingReply answer) override;
    void dismiss_asks(const std::string& run_id) override;

    // The certificates a wss:// gateway must prove itself with. A wss:// link that is wanted starts again when they
    // change, so that a CA the user stopped trusting no longer carries it.
    void trust(std::shared_ptr<const commands::TrustedRoots> roots);

    // Told each time the session starts or stops waiting for the user (an approval or a question pending on the
    // live link): while it waits, a turn that hears nothing is not stalled.
    void on_waiting_for_user(std::function<void(bool)> listener) { waiting_listener_ = std::move(listener); }

private:
    void opened() override;
    void received(std::string text) override;
    void closed(std::string why) override;
    void wake() override;

    void begin();
    void load_identity();
    void start_with_device_token();
    void identity_loaded(DeviceIdentity identity);
    // Does what the protocol asked, then sets the wake-up to its next deadline.
    void pump();
    void tell(const Status& status);
    void language_changed();
    // A callback of the store's that does nothing once this service is gone.
    template <class F>
    auto guarded(F f);

    Transport& transport_;
    host::CredentialStore& store_;
    TellPage tell_page_;
    std::string client_version_;
    Protocol protocol_;

    Settings wanted_;
    std::string url_;               // the websocket address of wanted_
    std::uint64_t generation_ = 0;  // counts configurations; a store answer for an older one is dropped
    std::shared_ptr<const DeviceIdentity> identity_;
    std::shared_ptr<const commands::TrustedRoots> roots_;
    bool loading_identity_ = false, preparing_ = false;
    std::optional<Status> told_;
    int language_listener_ = 0;
    std::map<RequestId, host::PendingReply> answers_;
    std::function<void(bool)> waiting_listener_;
    bool waiting_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace mireo::link
