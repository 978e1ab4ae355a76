// The README tells users which gateway methods the page may have the host call on the live link; that list is the
// host's own (page_methods), so that neither can change without the other.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "page_calls.hpp"

namespace {

TEST(ReadmeLinkMethods, TheReadmeNamesExactlyTheMethodsTheHostSendsForThePage) {
    std::ifstream in(MIREO_SOURCE_DIR "/README.md");
    ASSERT_TRUE(in) << "cannot read " MIREO_SOURCE_DIR "/README.md";
    std::stringstream whole;
    whole << in.rdbuf();
    const std::string readme = whole.str();
    // The paragraph about what the page may ask of the link: from its first sentence to the next blank line.
    const std::string opening = "The page inside Mireo's window never holds the link itself";
    const auto from = readme.find(opening);
    ASSERT_NE(from, std::string::npos) << "the README no longer has the paragraph starting \"" << opening << "\"";
    const std::string paragraph = readme.substr(from, readme.find("\n\n", from) - from);

    std::set<std::string> named;
    const std::regex method(R"(`((?:chat|sessions)\.[a-z.]+)`)");
    for (std::sregex_iterator it(paragraph.begin(), paragraph.end(), method), end; it != end; ++it)
        named.insert((*it)[1]);
    std::set<std::string> sent;
    for (const auto& m : mireo::link::page_methods) sent.insert(std::string(m.name));
    EXPECT_EQ(named, sent);

    const char* counts[] = {"", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten"};
    ASSERT_LT(sent.size(), std::size(counts));
    EXPECT_NE(paragraph.find(std::string("only these ") + counts[sent.size()] + ","), std::string::npos)
        << "the paragraph should say \"only these " << counts[sent.size()] << "\"";
}

}  // namespace
