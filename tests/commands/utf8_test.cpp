// Lossy UTF-8 decoding, whole and in pieces.

#include "utf8.hpp"

#include <gtest/gtest.h>

namespace mireo::commands {
namespace {

// The replacement character as its three UTF-8 bytes. Being a std::string, it can be joined to
// literals with +.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

struct DecodeCase {
    std::string bytes;
    std::string text;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.bytes); }

class LossyDecoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(LossyDecoding, EachBadSequenceBecomesOneReplacement) {
    EXPECT_EQ(decode_utf8_lossy(GetParam().bytes), GetParam().text);
}

// One replacement stands for the longest start of a character that could still have become valid.
// F0 9F 98 is such a start and gives one, while in E0 80 AF the 80 cannot follow E0, so the three
// bytes are bad separately. The literal before "A" is split because a hex escape would swallow the
// A as another digit.
INSTANTIATE_TEST_SUITE_P(
    Utf8, LossyDecoding,
    ::testing::Values(DecodeCase{"", ""}, DecodeCase{"plain ascii", "plain ascii"},
                      DecodeCase{"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
                      DecodeCase{std::string("a\0b", 3), std::string("a\0b", 3)},
                      DecodeCase{"caf\xE9!", "caf" + R + "!"},                      // Latin-1 byte
                      DecodeCase{"\x80\xBF", R + R},                                // lone continuation bytes
                      DecodeCase{"\xC0\xAF", R + R},                                // overlong, never valid
                      DecodeCase{"\xE0\x80\xAF", R + R + R},                        // overlong three-byte form
                      DecodeCase{"\xED\xA0\x80", R + R + R},                        // a surrogate
                      DecodeCase{"\xF4\x90\x80\x80", R + R + R + R},                // above U+10FFFF
                      DecodeCase{"\xF0\x9F\x98", R},                                // cut short at the end
                      DecodeCase{"\xE2\x82" "A", R + "A"},                          // cut short before ASCII
                      DecodeCase{"\xF0\x9F\xE2\x82\xAC", R + "\xE2\x82\xAC"},       // cut short before a character
                      DecodeCase{"\xFF\xFE", R + R}));

TEST(Utf8Stream, NoPieceEndsInsideACharacterWhereverTheBodyIsCut) {
    // Characters of one to four bytes, then a bad byte, a character cut short before "b" and
    // another cut short at the end, which is left for finish() to settle.
    const std::string body = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z\xFF\xE2\x82" "b\xF0\x9F\x98";
    const std::string whole = decode_utf8_lossy(body);
    // The body has 18 bytes, so the two cuts can be placed in 190 ways, empty pieces included.
    for (size_t first = 0; first <= body.size(); ++first) {
        for (size_t second = first; second <= body.size(); ++second) {
            Utf8StreamDecoder decoder;
            // A braced list is evaluated from left to right, which matters here because the
            // decoder carries unfinished bytes from one call to the next. With a cut between C3
            // and A9, the C3 has to wait for the second piece.
            const std::string pieces[] = {decoder.feed(body.substr(0, first)),
                                          decoder.feed(body.substr(first, second - first)),
                                          decoder.feed(body.substr(second)), decoder.finish()};
            std::string joined;
            for (const std::string& piece : pieces) {
                // A piece that is valid on its own decodes to itself.
                EXPECT_EQ(decode_utf8_lossy(piece), piece) << "cut at " << first << "," << second;
                joined += piece;
            }
            // Held bytes must be neither lost nor repeated, so the pieces together equal the
            // decoding of the uncut body.
            EXPECT_EQ(joined, whole) << "cut at " << first << "," << second;
        }
    }
}

}  // namespace
}  // namespace mireo::commands
