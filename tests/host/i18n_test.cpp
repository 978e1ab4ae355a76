// The host's texts in another language: placeholders filled by name, and a kept text put into words in the
// language in force when it is shown.
#include <gtest/gtest.h>

#include <string>

#include "core/i18n.hpp"
#include "core/wording.hpp"
#include "language_switch.hpp"

using mireo::host::fill;
using mireo::host::tr;
using mireo::host::tr_n;
using mireo::host::Wording;
using mireo::testing::LanguageSwitch;

TEST(Fill, PutsEachValueInPlaceOfItsNameAndLeavesEverythingElseAsItIs) {
    struct Case {
        const char* why;
        std::string text;
        std::string expected;
    };
    // The values the cases fill in: one that looks like a placeholder itself, one empty, one beyond ASCII.
    const auto filled = [](const std::string& text) {
        // The value of "other" is itself "{name}", which shows whether filling rescans its own
        // output: "{other}!" has to give "{name}!" and not "Ada!".
        return fill(text, {{"name", "Ada"}, {"n", "3"}, {"other", "{name}"}, {"empty", ""}, {"city", "Zürich"}});
    };
    // A name with an empty value and a name without a value must be told apart: "[{empty}]"
    // shrinks to "[]", while "{nobody}" stays. Doubled braces are no escape either, so "{{name}}"
    // comes out unchanged, neither "{Ada}" nor "{name}".
    const Case cases[] = {
        {"several placeholders", "{name} has {n} messages", "Ada has 3 messages"},
        {"one name twice", "{n} of {n}", "3 of 3"},
        {"a name without a value stays", "{name} and {nobody}", "Ada and {nobody}"},
        {"an empty value leaves nothing", "[{empty}]", "[]"},
        {"a value is not read again for names", "{other}!", "{name}!"},
        {"a brace never closed", "{name} and {n", "Ada and {n"},
        {"a closing brace alone", "} {name} }", "} Ada }"},
        {"braces around a placeholder", "{{name}}", "{{name}}"},
        {"empty braces", "{} {name}", "{} Ada"},
        {"UTF-8 around and inside", "Grüße aus {city}, {name} — 你好 {n}…", "Grüße aus Zürich, Ada — 你好 3…"},
        {"no placeholder", "Quit", "Quit"},
        {"nothing", "", ""},
        {"only a placeholder", "{name}", "Ada"},
    };
    for (const Case& c : cases) EXPECT_EQ(filled(c.text), c.expected) << c.why << ": " << c.text;
    EXPECT_EQ(fill("{name}", {}), "{name}") << "no values at all";
}

TEST(Fill, WithoutACatalogEveryTextIsItsEnglishSource) {
    EXPECT_EQ(tr("Show Mireo"), "Show Mireo");
    EXPECT_EQ(tr(""), "");
    // The count only selects the form. "{n}" is still in the result for 1 and for 2, and putting
    // the number in is left to a later fill.
    EXPECT_EQ(tr_n("{n} line", "{n} lines", 1), "{n} line");
    EXPECT_EQ(tr_n("{n} line", "{n} lines", 2), "{n} lines");
}

// The wordings are built while English is in force and the same objects are read again after each
// switch, so a translation fixed at construction would fail here.
TEST(Wording, IsPutIntoWordsInTheLanguageInForceWhenItIsShown) {
    const Wording silent{"the gateway went silent for {seconds} s", {{"seconds", "60"}}};
    const Wording gateways = Wording::as_it_is("Mute");  // the gateway's own word, which a catalog happens to hold
    const Wording untranslated{"a text of no catalog: {what}", {{"what", "{seconds}"}}};
    EXPECT_EQ(silent.text(), "the gateway went silent for 60 s");

    LanguageSwitch language("de");
    // Checked before the wordings, so that a missing catalog is reported as such and not as a
    // failure of Wording.
    EXPECT_EQ(tr("Quit"), "Beenden") << "the tests' catalog is not there";
    EXPECT_EQ(silent.text(), "das Gateway schwieg 60 s lang");
    EXPECT_EQ(silent.english(), "the gateway went silent for 60 s") << "the log keeps English";
    EXPECT_EQ(gateways.text(), "Mute") << "another's words are never looked up";
    EXPECT_EQ(untranslated.text(), "a text of no catalog: {seconds}");

    // Switching back must bring the English sentence again, which a wording that held on to its
    // German text would not do.
    language.to("en");
    EXPECT_EQ(silent.text(), "the gateway went silent for 60 s");
    EXPECT_EQ(Wording{}.text(), "");
    EXPECT_TRUE(Wording{}.empty());
}
