// The interface in the user's language, in the real window: chosen by the desktop's locale alone, and switched in
// Settings while Mireo runs, the page and the tray's menu alike. What each text should read is the catalog's own
// translation of its English source, asked of gettext with the host's catalogs (so a changed translation changes
// no test); each test starts its own process, as the language is read from the locale once per process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/i18n.hpp"
#include "driver.hpp"
#include "fakes.hpp"
#include "tray_watcher.hpp"

using namespace mireo::e2e;
using mireo::host::fill;
using mireo::host::tr;
using nlohmann::json;

namespace {

// The desktop's locale for this process: LANG only, as most desktops set it.
void use_locale(const char* lang) {
    setenv("LANG", lang, 1);
    for (const char* other : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) unsetenv(other);
}

// The tray menu's labels, one text.
std::string menu_labels(const TrayItem& item) {
    std::string error, text;
    for (const auto& e : tray_menu(item, &error))
        if (e.type != "separator") text += e.label + "|";
    return error.empty() ? text : "error: " + error;
}

TrayItem first_item(TestTrayWatcher& watcher) {
    std::vector<TrayItem> items;
    EXPECT_TRUE(HostDriver::spin_until([&] { return !(items = watcher.items()).empty(); })) << "no tray item";
    return items.empty() ? TrayItem{} : items[0];
}

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// What the page shows where its language matters: the document's language, a button's title, a template text, a
// text the script makes (the placeholder, with the chosen name), and Settings' own title.
json page_texts(HostDriver& host) {
    return host.eval(R"(return {
        lang: document.documentElement.lang,
        settingsTitle: document.getElementById('settings-btn').title,
        settingsHeading: document.getElementById('settings-title').textContent,
        placeholder: document.getElementById('msg-input').placeholder,
        name: document.getElementById('avatar-title').textContent,
    };)");
}

json expected_texts(const std::string& lang, const std::string& name) {
    return {
        {"lang", lang},
        {"settingsTitle", tr("Settings")},
        {"settingsHeading", tr("Settings")},
        {"placeholder", fill(tr("Talk to {name}..."), {{"name", name}})},
        {"name", name},
    };
}

// The page's texts in `lang`, for the name it shows.
void expect_page_in(HostDriver& host, const std::string& lang) {
    const json texts = page_texts(host);
    EXPECT_EQ(texts, expected_texts(lang, texts["name"].get<std::string>()));
}

class Language : public ::testing::Test {
protected:
    void SetUp() override { home = use_fresh_home(); }
    std::string home;
};

}  // namespace

TEST_F(Language, TheWindowAndTheTrayAreInGermanFromTheLocaleAlone) {
    use_locale("de_DE.UTF-8");
    TestTrayWatcher watcher;
    HostDriver host;
    host.skip_onboarding();
    ASSERT_NE(tr("Settings"), "Settings") << "the German catalog was not found";
    expect_page_in(host, "de");
    const TrayItem item = first_item(watcher);
    EXPECT_TRUE(HostDriver::spin_until([&] { return menu_labels(item).starts_with(tr("Hide Mireo") + "|"); }))
        << menu_labels(item);
    EXPECT_NE(menu_labels(item).find(tr("Settings...")), std::string::npos) << menu_labels(item);
}

TEST_F(Language, TheWindowIsInSimplifiedChineseFromTheLocaleAlone) {
    use_locale("zh_CN.UTF-8");
    HostDriver host;
    host.skip_onboarding();
    ASSERT_NE(tr("Settings"), "Settings") << "the Chinese catalog was not found";
    expect_page_in(host, "zh-CN");
}

TEST_F(Language, ChosenInSettingsItAppliesAtOnceToThePageAndTheTrayAndLastsToTheNextStart) {
    use_locale("C.UTF-8");
    TestTrayWatcher watcher;
    auto host = std::make_unique<HostDriver>();
    host->skip_onboarding();
    const TrayItem item = first_item(watcher);
    const json english = page_texts(*host);
    EXPECT_EQ(english["lang"], "en");
    EXPECT_EQ(english["settingsTitle"], "Settings");
    EXPECT_TRUE(HostDriver::spin_until([&] { return menu_labels(item).starts_with("Hide Mireo|"); })) << menu_labels(item);

    // German, by the keyboard as a user chooses it: the page and the tray follow without a restart.
    host->open_settings();
    ASSERT_TRUE(host->wait_for("!document.getElementById('settings-language-section').classList.contains('hidden') && "
                               "document.querySelector('#cfg-language option[value=\"de\"]') !== null"));
    host->eval("const s = document.getElementById('cfg-language'); s.value = 'de';"
               "s.dispatchEvent(new Event('change', { bubbles: true }));");
    host->click("#settings-save");
    ASSERT_TRUE(host->wait_for("document.documentElement.lang === 'de'"));
    ASSERT_TRUE(host->wait_for("!document.getElementById('settings-overlay').classList.contains('open')"));
    // The test's own tr() reads gettext's language, which the host switched: German now.
    expect_page_in(*host, "de");
    EXPECT_TRUE(HostDriver::spin_until([&] { return menu_labels(item).starts_with(tr("Hide Mireo") + "|"); }))
        << menu_labels(item);
    EXPECT_NE(file_text(home + "/.config/mireo/language.ini").find("Language=de"), std::string::npos);

    // The next start is German too, whatever the desktop says.
    host.reset();
    host = std::make_unique<HostDriver>();
    expect_page_in(*host, "de");

    // Back to the desktop's language: English here.
    host->open_settings();
    host->eval("const s = document.getElementById('cfg-language'); s.value = '';"
               "s.dispatchEvent(new Event('change', { bubbles: true }));");
    host->click("#settings-save");
    ASSERT_TRUE(host->wait_for("document.documentElement.lang === 'en'"));
    EXPECT_EQ(page_texts(*host), english);
}

TEST_F(Language, TheHelpIsInTheLanguageOfTheLocale) {
    int status = -1;
    const std::string english = run_capture({"env", "LANG=C.UTF-8", "LANGUAGE=", MIREO_BINARY, "--help"}, &status);
    EXPECT_EQ(status, 0);
    const std::string german = run_capture({"env", "LANG=de_DE.UTF-8", "LANGUAGE=", MIREO_BINARY, "--help"}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(english.find("Usage: mireo"), std::string::npos) << english;
    EXPECT_NE(german, english);
    EXPECT_NE(german.find("mireo"), std::string::npos) << german;
}
