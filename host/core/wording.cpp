/*
 * Turns a Wording into a string when asked: text() looks the source up in the catalog unless as_is
 * is set, english() never does.
 */
#include "wording.hpp"

#include <cstdlib>

#include "i18n.hpp"

namespace mireo::host {
namespace {

// A braced list has its length fixed in the source, so each count needs its own case; four values
// abort.
std::string filled(std::string_view text, const std::vector<std::pair<std::string, std::string>>& v) {
    switch (v.size()) {
        case 0: return std::string(text);
        case 1: return fill(text, {{v[0].first, v[0].second}});
        case 2: return fill(text, {{v[0].first, v[0].second}, {v[1].first, v[1].second}});
        case 3: return fill(text, {{v[0].first, v[0].second}, {v[1].first, v[1].second}, {v[2].first, v[2].second}});
    }
    std::abort();  // a wording with more values than any text here has
}

}  // namespace

std::string Wording::text() const { return filled(as_is ? source : tr(source), values); }

std::string Wording::english() const { return filled(source, values); }

}  // namespace mireo::host
