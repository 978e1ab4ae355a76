#include "secret_store.hpp"

#include <libsecret/secret.h>

#include <algorithm>
#include <memory>
#include <string>

#include "../core/identity.hpp"

namespace mireo::host::gtk {
namespace {

constexpr const char* account = "gateway-token";
constexpr const char* item_label = "Mireo gateway token";

const SecretSchema* token_schema() {
    // DONT_MATCH_NAME: an item made by other tools (secret-tool) with the same attributes is the same item.
    static const SecretSchema schema = {
        "com.semblanco.mireo.GatewayToken",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
    };
    return &schema;
}

// The store's own error code and message; libsecret's messages never carry the secret itself.
commands::Outcome store_failure(const GError* error) {
    return commands::Outcome::failure("Credential store error " + std::string(g_quark_to_string(error->domain)) +
                                      " " + std::to_string(error->code) + ": " + error->message);
}

using DoneBox = std::unique_ptr<CredentialStore::Done>;
gpointer box(CredentialStore::Done done) { return new CredentialStore::Done(std::move(done)); }
DoneBox unbox(gpointer p) { return DoneBox(static_cast<CredentialStore::Done*>(p)); }

const std::string service_name{identifier};

}  // namespace

void SecretStore::read_token(Done done) {
    secret_password_lookup(
        token_schema(), nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
            const DoneBox done = unbox(data);
            g_autoptr(GError) error = nullptr;
            std::unique_ptr<gchar, decltype(&secret_password_free)> token(secret_password_lookup_finish(result, &error),
                                                                          secret_password_free);
            if (error) return (*done)(store_failure(error));
            (*done)(commands::Outcome::success(token ? token.get() : ""));
        },
        box(std::move(done)), "service", service_name.c_str(), "account", account, nullptr);
}

void SecretStore::write_token(std::string token, Done done) {
    if (token.empty()) {
        // A missing item counts as removed: clear_finish then reports FALSE without an error.
        secret_password_clear(
            token_schema(), nullptr,
            [](GObject*, GAsyncResult* result, gpointer data) {
                const DoneBox done = unbox(data);
                g_autoptr(GError) error = nullptr;
                secret_password_clear_finish(result, &error);
                (*done)(error ? store_failure(error) : commands::Outcome::success(""));
            },
            box(std::move(done)), "service", service_name.c_str(), "account", account, nullptr);
        return;
    }
    secret_password_store(
        token_schema(), SECRET_COLLECTION_DEFAULT, item_label, token.c_str(), nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
            const DoneBox done = unbox(data);
            g_autoptr(GError) error = nullptr;
            secret_password_store_finish(result, &error);
            (*done)(error ? store_failure(error) : commands::Outcome::success(""));
        },
        box(std::move(done)), "service", service_name.c_str(), "account", account, nullptr);
    // libsecret copied it; do not leave this copy lying around.
    std::fill(token.begin(), token.end(), '\0');
}

}  // namespace mireo::host::gtk
