#pragma once
// The interface's language: English (the sources' own) or one of the shipped languages, chosen in Settings or,
// by default, as the desktop's locale asks. The host's texts follow it through gettext, the page's through the
// catalog it is served with and handed when the choice changes. Main thread only.

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <mireo/result.hpp>
#include <nlohmann/json.hpp>

#include "embedded_catalogs.hpp"

namespace mireo::host {

inline constexpr std::string_view english_tag = "en";
inline constexpr std::string_view english_name = "English";

// The desktop's locale as its variables said when Mireo started (before Mireo set gettext's language itself).
struct LocaleEnvironment {
    std::string language;     // LANGUAGE: a list of languages by priority, "de_AT:de"
    std::string lc_all;       // LC_ALL
    std::string lc_messages;  // LC_MESSAGES
    std::string lang;         // LANG

    static LocaleEnvironment of_process();
};

// The tag of the language the interface uses: the shipped one `setting` names, or ("" or a tag not shipped) the
// first the desktop's locale asks for that is shipped, else English. A territory the shipped languages lack falls
// back to the same language elsewhere (pt_PT to pt-BR), except for Chinese, whose territories write it in
// different scripts (zh_TW is not zh-CN).
std::string resolve_language(std::string_view setting, const LocaleEnvironment& desktop,
                             std::span<const EmbeddedCatalog> shipped = embedded_catalogs());

// Once, before any other thread runs and before any text is translated: the process's locale from its
// environment, the host's catalogs bound (from `locale_dir`), and gettext's LANGUAGE set, so that switching it
// later replaces a value instead of growing the environment under threads that read it.
void start_message_catalogs(const std::string& locale_dir);

// gettext's texts in `gettext_name` from now on ("" for English), with every cached translation dropped.
void use_message_language(std::string_view gettext_name);

class InterfaceLanguage {
public:
    // Keeps the user's choice ("" for as the desktop, or a tag) for the next start.
    using Store = std::function<Result<void>(const std::string& setting)>;

    // Puts in force the language that `setting` and `desktop` resolve to.
    InterfaceLanguage(LocaleEnvironment desktop, std::string setting, Store store,
                      std::span<const EmbeddedCatalog> shipped = embedded_catalogs());

    const std::string& setting() const { return setting_; }
    // The tag in force: "en", "de", "zh-CN".
    const std::string& active() const { return active_; }
    // The page's catalog of the language in force, as JSON text for its data block; "" for English.
    std::string page_catalog() const;
    // { setting, active, languages: [{ tag, name }] } for Settings: English first, then the shipped languages.
    nlohmann::json choices() const;
    // The user's choice: "" or the tag of a shipped language (or "en"); an error for any other. Kept, then put in
    // force: gettext's language, then the listeners of i18n.hpp. A choice that could not be kept for the next
    // start is still put in force for this run; the answer then says why it will not last ("" when it will).
    Result<std::string> choose(const std::string& setting);

private:
    void apply();

    LocaleEnvironment desktop_;
    std::string setting_;
    Store store_;
    std::span<const EmbeddedCatalog> shipped_;
    std::string active_;
};

}  // namespace mireo::host
