/*
 * Checks two things that must agree with tables elsewhere: which addresses the link pattern
 * accepts, and that the injected script has a member for each operation.
 */
#include <gtest/gtest.h>

#include "bridge_script.hpp"
#include "link_pattern.hpp"
#include "operations.hpp"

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

TEST(BridgeScript, OffersEveryOperationOfTheTableUnderItsMemberName) {
    const std::string script = bridge_script("s3cret");
    for (const Operation& op : operations()) {
        SCOPED_TRACE(op.name);
        // The injected script offers it under its member name, calling it by its own name.
        const auto member = script.find(std::string(op.script.member) + ": (");
        ASSERT_NE(member, std::string::npos);
        // "operate(" is 8 characters long, so the quoted operation name has to start right after
        // its bracket, in the first such call following the member.
        EXPECT_EQ(script.find("\"" + std::string(op.name) + "\"", member), script.find("operate(", member) + 8);
    }
}
