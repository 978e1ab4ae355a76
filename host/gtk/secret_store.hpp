#pragma once
#include "../core/platform.hpp"

namespace mireo::host::gtk {

// The gateway token in the Secret Service (libsecret): one item with attributes service=<app identifier>,
// account=gateway-token. Every operation is asynchronous on the main loop, so a locked keyring or a slow
// service never freezes the window.
class SecretStore final : public CredentialStore {
public:
    void read_token(Done done) override;
    void write_token(std::string token, Done done) override;
};

}  // namespace mireo::host::gtk
