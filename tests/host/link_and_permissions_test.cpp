#include <gtest/gtest.h>

#include "link_pattern.hpp"
#include "permissions.hpp"

using namespace mireo::host;

TEST(LinkPattern, PrefixThenAWordCharacterThenAtLeastOneMore) {
    const struct {
        const char* address;
        bool allowed;
    } cases[] = {
        {"https://xy", true},
        {"https://x", false},
        {"http://a.b", true},
        {"https://_x", true},
        {"https://.x", false},
        {"https://ünïcode.example", true},  // \w is Unicode-aware
        {"https://日本.jp", true},
        {"mailto:a@b", true},
        {"mailto:@b", false},
        {"tel:12", true},
        {"tel:1", false},
        {"HTTPS://xy", false},
        {"ftp://xy", false},
        {"https://x\nhttp", false},  // "." stops at a line break
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(link_allowed(c.address), c.allowed) << c.address;
    EXPECT_FALSE(link_allowed(std::string_view("https://ab\0cd", 13)));
}

TEST(Permissions, ScopedToTheMainWindowAndTheAppOrigin) {
    EXPECT_TRUE(permitted("window.set_always_on_top", "main", "mireo://localhost"));
    EXPECT_TRUE(permitted("opener.open_url", "main", "mireo://localhost"));
    EXPECT_TRUE(permitted("tray.new", "main", "mireo://localhost"));
    EXPECT_FALSE(permitted("window.set_always_on_top", "other", "mireo://localhost"));
    EXPECT_FALSE(permitted("window.set_always_on_top", "main", "https://evil.example"));
    EXPECT_FALSE(permitted("window.close", "main", "mireo://localhost"));
    EXPECT_FALSE(permitted("", "main", "mireo://localhost"));
}
