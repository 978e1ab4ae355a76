#include "secret_store.hpp"

#include <libsecret/secret.h>

#include <algorithm>
#include <memory>
#include <string>

#include "../core/i18n.hpp"
#include "../core/identity.hpp"
#include "../link/link_service.hpp"

namespace mireo::host::gtk {
namespace {

constexpr const char* token_account = "gateway-token";

const SecretSchema* token_schema() {
    // DONT_MATCH_NAME: an item made by other tools (secret-tool) with the same attributes is the same item.
    static const SecretSchema schema = {
        "com.semblanco.mireo.GatewayToken",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"gateway", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, {}}},
    };
    return &schema;
}

// "Mireo gateway token", "Mireo device identity", "Mireo device token for ws://…": what the keyring's own tools show.
// The label is only shown (the attributes find the item), so it is in the language of the time it was stored.
std::string item_label(const std::string& account, const std::string& gateway) {
    if (account == token_account && gateway.empty()) return tr("Mireo gateway token");
    if (account == link::identity_account && gateway.empty()) return tr("Mireo device identity");
    if (account == link::device_token_account && !gateway.empty())
        return fill(tr("Mireo device token for {gateway}"), {{"gateway", gateway}});
    // Another account: its name as it is.
    std::string label = "Mireo " + account + (gateway.empty() ? "" : " for " + gateway);
    std::replace(label.begin(), label.begin() + static_cast<std::ptrdiff_t>(6 + account.size()), '-', ' ');
    return label;
}

constexpr std::string_view no_service_text = N_("no keyring service (Secret Service) is running on this desktop");
constexpr std::string_view locked_text = N_("the keyring is locked and was not unlocked");
constexpr std::string_view cancelled_text = N_("unlocking the keyring was cancelled");
constexpr std::string_view no_secret_text = N_("the keyring holds the item but gave no secret for it");

// Why the store failed, in words the page can put in front of the user. libsecret's and GDBus's messages never
// carry the secret itself.
commands::Outcome store_failure(const GError* error) {
    std::string why;
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
        why = tr(no_service_text);
    } else if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) {
        why = tr(locked_text);
    } else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        why = tr(cancelled_text);
    } else if (error->domain == G_IO_ERROR) {
        // Errors of this domain come from connecting: the bus itself is not there.
        why = fill(tr("the desktop's session bus cannot be reached ({error})"), {{"error", error->message}});
    } else {
        why = fill(tr("the keyring reported an error ({domain} {code}: {error})"),
                   {{"domain", g_quark_to_string(error->domain)},
                    {"code", std::to_string(error->code)},
                    {"error", error->message}});
    }
    return commands::Outcome::failure(std::move(why));
}

using DoneBox = std::unique_ptr<CredentialStore::Done>;
gpointer box(CredentialStore::Done done) { return new CredentialStore::Done(std::move(done)); }
DoneBox unbox(gpointer p) { return DoneBox(static_cast<CredentialStore::Done*>(p)); }

const std::string service_name{identifier};

// The item's attributes; an item of no particular gateway has no gateway attribute at all.
GHashTable* item_attributes(const std::string& account, const std::string& gateway) {
    GHashTable* attributes = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(attributes, g_strdup("service"), g_strdup(service_name.c_str()));
    g_hash_table_insert(attributes, g_strdup("account"), g_strdup(account.c_str()));
    if (!gateway.empty()) g_hash_table_insert(attributes, g_strdup("gateway"), g_strdup(gateway.c_str()));
    return attributes;
}

}  // namespace

void SecretStore::read_token(Done done) { read(token_account, "", std::move(done)); }

void SecretStore::write_token(std::string token, Done done) { write(token_account, "", std::move(token), std::move(done)); }

void SecretStore::read_secret(std::string account, std::string gateway, Done done) {
    read(account, gateway, std::move(done));
}

void SecretStore::write_secret(std::string account, std::string gateway, std::string value, Done done) {
    write(account, gateway, std::move(value), std::move(done));
}

// A lookup through the service and a search rather than secret_password_lookup: the latter answers "no token"
// both when there is none and when the keyring stayed locked, and those two must not be confused (a start with
// no token would offer onboarding again).
void SecretStore::read(const std::string& account, const std::string& gateway, Done done) {
    struct Lookup {
        Done done;
        GHashTable* attributes;
    };
    secret_service_get(
        SECRET_SERVICE_OPEN_SESSION, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Lookup> lookup(static_cast<Lookup*>(data));
            g_autoptr(GHashTable) attributes = lookup->attributes;
            gpointer boxed = box(std::move(lookup->done));
            g_autoptr(GError) error = nullptr;
            g_autoptr(SecretService) service = secret_service_get_finish(result, &error);
            if (error) return (*unbox(boxed))(store_failure(error));
            secret_service_search(
                service, token_schema(), attributes,
                static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
                [](GObject* source, GAsyncResult* result, gpointer data) {
                    const DoneBox done = unbox(data);
                    g_autoptr(GError) error = nullptr;
                    GList* items = secret_service_search_finish(SECRET_SERVICE(source), result, &error);
                    const std::unique_ptr<GList, void (*)(GList*)> owned(
                        items, [](GList* l) { g_list_free_full(l, g_object_unref); });
                    if (error) return (*done)(store_failure(error));
                    if (items == nullptr) return (*done)(commands::Outcome::success(""));
                    for (GList* l = items; l != nullptr; l = l->next) {
                        auto* item = static_cast<SecretItem*>(l->data);
                        if (secret_item_get_locked(item)) continue;
                        SecretValue* value = secret_item_get_secret(item);
                        if (value == nullptr) return (*done)(commands::Outcome::failure(tr(no_secret_text)));
                        const std::unique_ptr<SecretValue, decltype(&secret_value_unref)> held(value, secret_value_unref);
                        const gchar* text = secret_value_get_text(value);
                        return (*done)(commands::Outcome::success(text ? text : ""));
                    }
                    // Every matching item is still locked: the unlock prompt was dismissed or failed.
                    (*done)(commands::Outcome::failure(tr(locked_text)));
                },
                boxed);
        },
        new Lookup{std::move(done), item_attributes(account, gateway)});
}

void SecretStore::write(const std::string& account, const std::string& gateway, std::string value, Done done) {
    g_autoptr(GHashTable) attributes = item_attributes(account, gateway);
    if (value.empty()) {
        // A missing item counts as removed: clear_finish then reports FALSE without an error.
        secret_password_clearv(
            token_schema(), attributes, nullptr,
            [](GObject*, GAsyncResult* result, gpointer data) {
                const DoneBox done = unbox(data);
                g_autoptr(GError) error = nullptr;
                secret_password_clear_finish(result, &error);
                (*done)(error ? store_failure(error) : commands::Outcome::success(""));
            },
            box(std::move(done)));
        return;
    }
    secret_password_storev(
        token_schema(), attributes, SECRET_COLLECTION_DEFAULT, item_label(account, gateway).c_str(), value.c_str(),
        nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
            const DoneBox done = unbox(data);
            g_autoptr(GError) error = nullptr;
            secret_password_store_finish(result, &error);
            (*done)(error ? store_failure(error) : commands::Outcome::success(""));
        },
        box(std::move(done)));
    // libsecret copied it; do not leave this copy lying around.
    std::fill(value.begin(), value.end(), '\0');
}

}  // namespace mireo::host::gtk
