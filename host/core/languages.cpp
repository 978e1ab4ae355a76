#include "languages.hpp"

#include <libintl.h>

#include <clocale>
#include <cstdlib>
#include <vector>

#include "i18n.hpp"
#include "page_server.hpp"

// gettext's count of catalog changes: raised, every translation it cached is looked up again (glibc's documented
// way of switching the language of a running program).
extern "C" int _nl_msg_cat_cntr;

namespace mireo::host {

namespace {

std::string env_of(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// A locale name without its codeset and modifier: "de_DE.UTF-8@euro" is "de_DE".
std::string bare(std::string_view name) {
    const auto end = name.find_first_of(".@");
    return std::string(name.substr(0, end));
}

std::string language_of(std::string_view bare_name) {
    return std::string(bare_name.substr(0, bare_name.find('_')));
}

std::string gettext_name(std::string_view tag) {
    std::string name(tag);
    for (auto& c : name)
        if (c == '-') c = '_';
    return name;
}

// The shipped catalog a locale entry ("de_AT", "zh_CN", "pt") asks for, or null.
const EmbeddedCatalog* match(std::string_view entry, std::span<const EmbeddedCatalog> shipped) {
    const std::string wanted = bare(entry);
    if (wanted.empty()) return nullptr;
    for (const auto& c : shipped)
        if (c.gettext_name == wanted) return &c;
    const std::string language = language_of(wanted);
    // Chinese by territory is two scripts: only the Simplified territories (and Chinese as such) take zh-CN.
    if (language == "zh" && wanted != "zh" && wanted != "zh_SG") return nullptr;
    for (const auto& c : shipped)
        if (language_of(c.gettext_name) == language) return &c;
    return nullptr;
}

bool is_english_entry(std::string_view entry) { return language_of(bare(entry)) == "en"; }

}  // namespace

LocaleEnvironment LocaleEnvironment::of_process() {
    return {env_of("LANGUAGE"), env_of("LC_ALL"), env_of("LC_MESSAGES"), env_of("LANG")};
}

std::string resolve_language(std::string_view setting, const LocaleEnvironment& desktop,
                             std::span<const EmbeddedCatalog> shipped) {
    if (setting == english_tag) return std::string(english_tag);
    for (const auto& c : shipped)
        if (c.tag == setting) return std::string(c.tag);
    // As gettext reads them: the first of LC_ALL, LC_MESSAGES and LANG that is set names the locale; in the C
    // locale nothing is translated, LANGUAGE included.
    const std::string& locale = !desktop.lc_all.empty()       ? desktop.lc_all
                                : !desktop.lc_messages.empty() ? desktop.lc_messages
                                                               : desktop.lang;
    // C.UTF-8 is not the C locale to gettext: LANGUAGE counts there.
    if (locale.empty() || locale == "C" || locale == "POSIX") return std::string(english_tag);
    std::string_view list = desktop.language;
    while (!list.empty()) {
        const auto colon = list.find(':');
        const std::string_view entry = list.substr(0, colon);
        // English asked for before any shipped language is English: the user put it first.
        if (is_english_entry(entry)) return std::string(english_tag);
        if (const auto* c = match(entry, shipped)) return std::string(c->tag);
        list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    }
    if (const auto* c = match(locale, shipped)) return std::string(c->tag);
    return std::string(english_tag);
}

void start_message_catalogs(const std::string& locale_dir) {
    std::setlocale(LC_ALL, "");
    // A locale the system does not have (or none) leaves messages in "C", where gettext translates nothing; its
    // UTF-8 twin keeps C's ways and lets the language Mireo chose through.
    const char* messages = std::setlocale(LC_MESSAGES, nullptr);
    if (!messages || std::string_view(messages) == "C" || std::string_view(messages) == "POSIX")
        std::setlocale(LC_MESSAGES, "C.UTF-8");
    bindtextdomain(text_domain, locale_dir.c_str());
    bind_textdomain_codeset(text_domain, "UTF-8");
    setenv("LANGUAGE", env_of("LANGUAGE").c_str(), 1);
}

void use_message_language(std::string_view gettext_name) {
    setenv("LANGUAGE", std::string(gettext_name).c_str(), 1);
    ++_nl_msg_cat_cntr;
}

InterfaceLanguage::InterfaceLanguage(LocaleEnvironment desktop, std::string setting, Store store,
                                     std::span<const EmbeddedCatalog> shipped)
    : desktop_(std::move(desktop)), setting_(std::move(setting)), store_(std::move(store)), shipped_(shipped) {
    apply();
}

void InterfaceLanguage::apply() {
    active_ = resolve_language(setting_, desktop_, shipped_);
    // English is the sources' own: no catalog at all, rather than one that might still hold something.
    use_message_language(active_ == english_tag ? std::string(english_tag) : gettext_name(active_));
}

std::string InterfaceLanguage::page_catalog() const {
    for (const auto& c : shipped_) {
        if (c.tag != active_) continue;
        auto text = decompress_stored(c.stored, c.plain_size);
        return text ? std::move(text).value() : std::string();
    }
    return {};
}

nlohmann::json InterfaceLanguage::choices() const {
    nlohmann::json languages = nlohmann::json::array();
    languages.push_back({{"tag", english_tag}, {"name", english_name}});
    for (const auto& c : shipped_) languages.push_back({{"tag", c.tag}, {"name", c.name}});
    return {{"setting", setting_}, {"active", active_}, {"languages", languages}};
}

Result<std::string> InterfaceLanguage::choose(const std::string& setting) {
    bool known = setting.empty() || setting == english_tag;
    for (const auto& c : shipped_) known = known || c.tag == setting;
    if (!known) return failure(fill(tr("Mireo has no interface in the language \"{language}\"."), {{"language", setting}}));
    Result<void> stored = store_ ? store_(setting) : Result<void>();
    setting_ = setting;
    const std::string before = active_;
    apply();
    if (active_ != before) tell_language_changed();
    if (!stored) {
        return fill(tr("The language is used now, but could not be kept for the next start: {reason}"),
                    {{"reason", stored.error().text}});
    }
    return std::string();
}

}  // namespace mireo::host
