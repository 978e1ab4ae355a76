/*
 * Looks up the host's texts in gettext's catalogs, fills their named placeholders and keeps the
 * listeners told when the language changes. Texts are looked up at each call and not kept here, so
 * a listener must call `tr` again to show the new language.
 */
#include "i18n.hpp"

#include <libintl.h>

#include <map>

namespace mireo::host {

namespace {

std::map<int, std::function<void()>>& listeners() {
    static std::map<int, std::function<void()>> all;
    return all;
}

}  // namespace

std::string tr(std::string_view source) {
    const std::string key(source);
    if (key.empty()) return key;  // gettext's answer for "" is the catalog's header
    return dgettext(text_domain, key.c_str());
}

std::string tr_n(std::string_view singular, std::string_view plural, unsigned long n) {
    const std::string one(singular), other(plural);
    return dngettext(text_domain, one.c_str(), other.c_str(), n);
}

std::string fill(std::string_view text, std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const auto open = text.find('{', at);
        if (open == std::string_view::npos) break;
        const auto close = text.find('}', open + 1);
        if (close == std::string_view::npos) break;
        const auto name = text.substr(open + 1, close - open - 1);
        const std::string_view* value = nullptr;
        for (const auto& [key, v] : values) {
            // No break: of two values with the same name, the last wins.
            if (key == name) value = &v;
        }
        out.append(text.substr(at, open - at));
        if (value) {
            out.append(*value);
        } else {
            out.append(text.substr(open, close - open + 1));
        }
        // Goes on behind the closing brace in the source text, so braces inside an inserted value
        // are not filled in turn.
        at = close + 1;
    }
    out.append(text.substr(at));
    return out;
}

int on_language_change(std::function<void()> listener) {
    static int next = 0;
    listeners().emplace(++next, std::move(listener));
    return next;
}

void forget_language_listener(int id) { listeners().erase(id); }

void tell_language_changed() {
    // A listener may forget itself (or another) while it is told.
    const auto now = listeners();
    // Ids only grow, so listeners are told in the order they registered; one added meanwhile waits
    // for the next change.
    for (const auto& [id, listener] : now) {
        if (listeners().contains(id)) listener();
    }
}

}  // namespace mireo::host
