#pragma once
// A text for the user that is kept and shown later, or shown again after a change of language: its English source
// (marked with N_() where it is written) and the values of its placeholders, put into words where it is shown. A
// text worded once and kept (a state the page shows until it changes, a problem every later call repeats) would
// stay in the language it was made in.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mireo::host {

struct Wording {
    std::string source;  // English, with {name} placeholders; "" says nothing
    std::vector<std::pair<std::string, std::string>> values;  // at most three
    bool as_is = false;  // words already put (the gateway's own, say): shown as they are, in no catalog

    static Wording as_it_is(std::string text) { return {std::move(text), {}, true}; }

    bool empty() const { return source.empty(); }
    // In the language in force.
    std::string text() const;
    // In English, for the log.
    std::string english() const;

    bool operator==(const Wording&) const = default;
};

}  // namespace mireo::host
