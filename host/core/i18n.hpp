#pragma once
// Texts in the user's language. The host's texts are written in English and marked where they are: tr("…") for a
// text shown now, tr_n("…", "…", n) for one with a number in it, N_("…") for a constant that is passed to tr()
// where it shows (a text made at start-up would stay in the language of the start). Placeholders are named, in
// braces, and filled by fill(): fill(tr("Ghost stays off: {why}"), {{"why", why}}). The catalogs are gettext's,
// in the text domain "mireo"; the language in force is switched on the main thread only.

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace mireo::host {

inline constexpr const char* text_domain = "mireo";

// Marks a text for the catalog; translated later, where it shows.
constexpr const char* N_(const char* source) { return source; }

// `source` in the language in force (the source itself where the catalog has no translation).
std::string tr(std::string_view source);
// The form of a text for the number `n`: `singular` for one in English, `plural` for any other.
std::string tr_n(std::string_view singular, std::string_view plural, unsigned long n);

// `text` with each {name} of `values` replaced by its value; a {name} without a value stays as it is.
std::string fill(std::string_view text, std::initializer_list<std::pair<std::string_view, std::string_view>> values);

// Called on the main thread after each change of the language in force, for texts that stay on the screen (the
// tray's menu, say). Returns a number that forgets the listener again.
int on_language_change(std::function<void()> listener);
void forget_language_listener(int id);
// Tells the listeners (the language service does, once it has switched gettext's language).
void tell_language_changed();

}  // namespace mireo::host
