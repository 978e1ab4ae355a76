#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "i18n.hpp"
#include "languages.hpp"

using namespace mireo::host;

namespace {

struct OwnedCatalog {
    std::vector<unsigned char> bytes;
    std::string json;
};

OwnedCatalog compressed(std::string json) {
    OwnedCatalog c{{}, std::move(json)};
    c.bytes.resize(BrotliEncoderMaxCompressedSize(c.json.size()));
    size_t n = c.bytes.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, c.json.size(),
                          reinterpret_cast<const uint8_t*>(c.json.data()), &n, c.bytes.data());
    c.bytes.resize(n);
    return c;
}

const OwnedCatalog german = compressed(R"({"lang":"de","plural":"one-other","texts":{"x":"Hallo"}})");
const OwnedCatalog chinese = compressed(R"({"lang":"zh-CN","plural":"none","texts":{"x":"你好"}})");
const EmbeddedCatalog shipped[] = {
    {"de", "de", "Deutsch", {german.bytes.data(), german.bytes.size()}, german.json.size()},
    {"ja", "ja", "日本語", {}, 0},
    {"pt-BR", "pt_BR", "Português (Brasil)", {}, 0},
    {"zh-CN", "zh_CN", "简体中文", {chinese.bytes.data(), chinese.bytes.size()}, chinese.json.size()},
};

}  // namespace

TEST(InterfaceLanguage, TheSettingOrElseTheDesktopsLocaleChoosesAShippedLanguageOrEnglish) {
    const struct {
        const char* setting;
        LocaleEnvironment desktop;
        const char* expected;
    } cases[] = {
        // The setting wins over the desktop; one that names no shipped language counts as unset.
        {"de", {"", "", "", "ja_JP.UTF-8"}, "de"},
        {"en", {"", "", "", "de_DE.UTF-8"}, "en"},
        {"xx", {"", "", "", "de_DE.UTF-8"}, "de"},
        // As gettext reads the desktop: LC_ALL, then LC_MESSAGES, then LANG; codeset and modifier do not matter.
        {"", {"", "", "", "de_DE.UTF-8"}, "de"},
        {"", {"", "ja_JP.UTF-8", "de_DE.UTF-8", "fr_FR.UTF-8"}, "ja"},
        {"", {"", "", "zh_CN.UTF-8", "de_DE.UTF-8"}, "zh-CN"},
        {"", {"", "", "", "de_AT.UTF-8@euro"}, "de"},
        {"", {"", "", "", "en_US.UTF-8"}, "en"},
        {"", {"", "", "", ""}, "en"},
        // LANGUAGE's list comes first, in its order; English first in it is English.
        {"", {"fr:ja:de", "", "", "de_DE.UTF-8"}, "ja"},
        {"", {"en_GB:de", "", "", "de_DE.UTF-8"}, "en"},
        {"", {"fr", "", "", "de_DE.UTF-8"}, "de"},
        // In the C locale gettext translates nothing, LANGUAGE included.
        {"", {"de", "", "", "C"}, "en"},
        {"", {"de", "POSIX", "", "de_DE.UTF-8"}, "en"},
        {"", {"de", "", "", "C.UTF-8"}, "de"},
        // Another territory of a shipped language is that language; Chinese only where it is Simplified.
        {"", {"", "", "", "pt_PT.UTF-8"}, "pt-BR"},
        {"", {"", "", "", "zh_SG.UTF-8"}, "zh-CN"},
        {"", {"", "", "", "zh_TW.UTF-8"}, "en"},
        {"", {"zh_HK:zh_TW", "", "", "zh_TW.UTF-8"}, "en"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_language(c.setting, c.desktop, shipped), c.expected)
            << "setting '" << c.setting << "', LANGUAGE '" << c.desktop.language << "', LC_ALL '" << c.desktop.lc_all
            << "', LC_MESSAGES '" << c.desktop.lc_messages << "', LANG '" << c.desktop.lang << "'";
    }
}

// gettext's catalogs in one process: a test of its own binary, bound to the catalog built beside it.
TEST(InterfaceLanguage, AChoiceIsKeptThenPutInForceForGettextThePageAndTheListeners) {
    start_message_catalogs(MIREO_TEST_LOCALEDIR);
    std::vector<std::string> kept;
    bool keeps = true;
    InterfaceLanguage language({"", "", "", "fr_FR.UTF-8"}, "", [&](const std::string& setting) -> mireo::Result<void> {
        kept.push_back(setting);
        if (!keeps) return mireo::failure("the disk is full");
        return {};
    }, shipped);
    int told = 0;
    const int listener = on_language_change([&] { ++told; });

    EXPECT_EQ(language.active(), "en");
    EXPECT_EQ(language.page_catalog(), "") << "English needs no catalog";
    EXPECT_EQ(tr("A text the tests ask for"), "A text the tests ask for");
    EXPECT_EQ(tr_n("{n} test", "{n} tests", 1), "{n} test");

    auto chosen = language.choose("de");
    ASSERT_TRUE(chosen) << chosen.error().text;
    EXPECT_EQ(*chosen, "");
    EXPECT_EQ(kept, std::vector<std::string>{"de"});
    EXPECT_EQ(language.active(), "de");
    EXPECT_EQ(told, 1);
    EXPECT_EQ(tr("A text the tests ask for"), "Ein Text, nach dem die Tests fragen");
    EXPECT_EQ(fill(tr_n("{n} test", "{n} tests", 3), {{"n", "3"}}), "3 Tests");
    EXPECT_EQ(language.page_catalog(), german.json);
    const auto choices = language.choices();
    EXPECT_EQ(choices["setting"], "de");
    EXPECT_EQ(choices["languages"][0], (nlohmann::json{{"tag", "en"}, {"name", "English"}}));
    EXPECT_EQ(choices["languages"][4], (nlohmann::json{{"tag", "zh-CN"}, {"name", "简体中文"}}));

    // A language Mireo does not ship: refused, nothing kept, nothing changed.
    EXPECT_FALSE(language.choose("fr"));
    EXPECT_EQ(kept.size(), 1u);
    EXPECT_EQ(language.active(), "de");

    // Kept where it cannot be: in force for this run all the same, and the answer says why it will not last.
    keeps = false;
    chosen = language.choose("zh-CN");
    ASSERT_TRUE(chosen);
    EXPECT_NE(chosen->find("the disk is full"), std::string::npos) << *chosen;
    EXPECT_EQ(language.active(), "zh-CN");
    EXPECT_EQ(tr("A text the tests ask for"), "A text the tests ask for") << "no Chinese in the test catalog";
    EXPECT_EQ(told, 2);

    // Back to the desktop's (French, not shipped): English, told once; the same again changes nothing.
    keeps = true;
    ASSERT_TRUE(language.choose(""));
    EXPECT_EQ(language.active(), "en");
    ASSERT_TRUE(language.choose("en"));
    EXPECT_EQ(told, 3);
    forget_language_listener(listener);
}
