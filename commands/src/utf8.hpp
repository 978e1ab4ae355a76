#pragma once
// Lossy UTF-8: every maximal ill-formed subsequence becomes one U+FFFD, the rest passes through unchanged.

#include <string>
#include <string_view>

namespace mireo::commands {

std::string decode_utf8_lossy(std::string_view bytes);

// The same decoding for a body that arrives in pieces. A character split across two pieces is held back until
// it is complete, so no piece ever ends inside a character.
class Utf8StreamDecoder {
public:
    // Returns the text that is complete so far (possibly empty).
    std::string feed(std::string_view bytes);
    // Returns what is left at the end of the body: U+FFFD for a trailing incomplete character, else nothing.
    std::string finish();

private:
    std::string pending_;
};

}  // namespace mireo::commands
