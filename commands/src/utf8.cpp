#include "utf8.hpp"

#include <cstdint>

namespace mireo::commands {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct LeadInfo {
    int continuation_bytes;  // -1: not a valid lead byte
    uint8_t second_min;      // the bounds of the byte after the lead, which exclude overlong forms,
    uint8_t second_max;      // surrogates and values above U+10FFFF
};

LeadInfo lead_info(uint8_t b) {
    if (b >= 0xC2 && b <= 0xDF) return {1, 0x80, 0xBF};
    if (b == 0xE0) return {2, 0xA0, 0xBF};
    if (b >= 0xE1 && b <= 0xEC) return {2, 0x80, 0xBF};
    if (b == 0xED) return {2, 0x80, 0x9F};
    if (b >= 0xEE && b <= 0xEF) return {2, 0x80, 0xBF};
    if (b == 0xF0) return {3, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {3, 0x80, 0xBF};
    if (b == 0xF4) return {3, 0x80, 0x8F};
    return {-1, 0, 0};
}

// Decodes `in` into `out`. With `at_end` false, an incomplete but so far valid sequence at the end of `in` is
// left undecoded; the return value is how many bytes were consumed.
size_t decode(std::string_view in, std::string& out, bool at_end) {
    size_t i = 0;
    const size_t n = in.size();
    while (i < n) {
        const auto b = static_cast<uint8_t>(in[i]);
        if (b < 0x80) {
            size_t j = i + 1;
            while (j < n && static_cast<uint8_t>(in[j]) < 0x80) ++j;
            out.append(in.substr(i, j - i));
            i = j;
            continue;
        }
        const LeadInfo info = lead_info(b);
        if (info.continuation_bytes < 0) {
            out.append(kReplacement);
            ++i;
            continue;
        }
        size_t j = i + 1;
        bool valid = true;
        for (int k = 0; k < info.continuation_bytes; ++k, ++j) {
            if (j >= n) {
                if (!at_end) return i;
                valid = false;
                break;
            }
            const auto c = static_cast<uint8_t>(in[j]);
            const uint8_t lo = k == 0 ? info.second_min : 0x80;
            const uint8_t hi = k == 0 ? info.second_max : 0xBF;
            if (c < lo || c > hi) {
                valid = false;
                break;
            }
        }
        if (valid) {
            out.append(in.substr(i, j - i));
        } else {
            out.append(kReplacement);
        }
        i = j;
    }
    return i;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    decode(bytes, out, true);
    return out;
}

std::string Utf8StreamDecoder::feed(std::string_view bytes) {
    std::string out;
    if (pending_.empty()) {
        const size_t used = decode(bytes, out, false);
        pending_.assign(bytes.substr(used));
        return out;
    }
    pending_.append(bytes);
    const size_t used = decode(pending_, out, false);
    pending_.erase(0, used);
    return out;
}

std::string Utf8StreamDecoder::finish() {
    std::string out;
    decode(pending_, out, true);
    pending_.clear();
    return out;
}

}  // namespace mireo::commands
