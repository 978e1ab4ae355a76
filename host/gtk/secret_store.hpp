#pragma once
#include "../core/platform.hpp"

namespace mireo::host::gtk {

// The app's secrets in the Secret Service (libsecret), one item each with attributes service=<app identifier>
// and account: the gateway token (account=gateway-token), the link's device identity and its device token for
// each gateway (account=device-token, gateway=<its address>). Every operation is asynchronous on the main loop,
// so a locked keyring or a slow service never freezes the window.
class SecretStore final : public CredentialStore {
public:
    void read_token(Done done) override;
    void write_token(std::string token, Done done) override;
    void read_secret(std::string account, std::string gateway, Done done) override;
    void write_secret(std::string account, std::string gateway, std::string value, Done done) override;

private:
    void read(const std::string& account, const std::string& gateway, Done done);
    void write(const std::string& account, const std::string& gateway, std::string value, Done done);
};

}  // namespace mireo::host::gtk
