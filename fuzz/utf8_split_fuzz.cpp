// The stream's UTF-8 decoder against the whole-body decoder: however the body is cut into pieces, the pieces
// joined must read exactly as the body read at once, and no piece may end inside a character.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>

#include "utf8.hpp"

using mireo::commands::decode_utf8_lossy;
using mireo::commands::Utf8StreamDecoder;

namespace {

bool well_formed(const std::string& text) { return decode_utf8_lossy(text) == text; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // The first bytes say where the cuts go; the rest is the body.
    std::vector<size_t> cuts;
    const size_t count = in.ConsumeIntegralInRange<size_t>(0, 16);
    for (size_t i = 0; i < count; ++i) cuts.push_back(in.ConsumeIntegralInRange<size_t>(0, 64));
    const std::string body = in.ConsumeRemainingBytesAsString();

    Utf8StreamDecoder decoder;
    std::string joined;
    size_t at = 0;
    for (size_t cut : cuts) {
        const size_t length = std::min(cut, body.size() - at);
        const std::string piece = decoder.feed(std::string_view(body).substr(at, length));
        if (!well_formed(piece)) std::abort();  // a piece that ends or starts inside a character
        joined += piece;
        at += length;
    }
    joined += decoder.feed(std::string_view(body).substr(at));
    joined += decoder.finish();
    if (joined != decode_utf8_lossy(body)) std::abort();
    return 0;
}
