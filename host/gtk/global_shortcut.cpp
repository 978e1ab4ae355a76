/*
 * Turns a shortcut written as text into a global key grab through keybinder, and keeps that text
 * in one group of a key file. Stored and newly set texts both pass through parse_shortcut, which
 * yields a label for people and an accelerator for keybinder; grab() then binds the accelerator,
 * and a press comes back through on_key. An object holds at most one grab, and problem_ says why a
 * wanted one is not held. Blank text means no shortcut, which is not a problem. The old grab must
 * be released before current_ changes, because unbinding needs the accelerator that was bound.
 */
#include "global_shortcut.hpp"

#include <keybinder.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "../core/i18n.hpp"

namespace mireo::host::gtk {
namespace {

constexpr const char* key = "Shortcut";

constexpr std::string_view taken_text = N_("{shortcut} is already taken by another program; choose another shortcut.");
constexpr std::string_view no_x11_text =
    N_("Global shortcuts need an X11 display; this session does not offer one to Mireo.");
constexpr std::string_view needs_modifier_text =
    N_("A shortcut needs Ctrl, Alt or Super (or a function key), so that it does not steal ordinary typing.");
constexpr std::string_view unusable_text = N_("The stored shortcut \"{shortcut}\" is not usable: {why}");

std::string lower(std::string_view s) {
    std::string out(s);
    // The parameter is unsigned because std::tolower is undefined for negative values, which a
    // plain char may hold.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    return b == std::string_view::npos ? std::string() : std::string(s.substr(b, e - b + 1));
}

// "Ctrl+Alt+M" -> {"Ctrl", "Alt", "M"}; "Ctrl++" -> {"Ctrl", "+"}; "<Control><Alt>m" -> {"Control", "Alt", "m"}.
std::vector<std::string> split_keys(std::string_view text) {
    std::vector<std::string> parts;
    std::string t = trim(text);
    // A '<' that is never closed ends this loop, and the rest is then split at the plus signs.
    while (!t.empty() && t.front() == '<') {
        const auto close = t.find('>');
        if (close == std::string::npos) break;
        parts.push_back(t.substr(1, close - 1));
        t = trim(t.substr(close + 1));
    }
    if (!parts.empty()) {
        // What follows the last '>' is the key, even when empty: "<Control>" gives {"Control",
        // ""}, which parse_shortcut refuses as having no key.
        parts.push_back(t);
        return parts;
    }
    std::string current;
    for (size_t i = 0; i < t.size(); ++i) {
        // A plus separates only when something stands before it. In "Ctrl++" the first one ends
        // "Ctrl" and the second, with nothing collected yet, becomes the key itself.
        if (t[i] == '+' && !trim(current).empty()) {
            parts.push_back(trim(current));
            current.clear();
        } else {
            current += t[i];
        }
    }
    // Pushed even when empty, so the result has at least one part and parse_shortcut may call
    // back() on it.
    parts.push_back(trim(current));
    return parts;
}

// Returns the lower-case key value, so "M" and "m" are the same key, or 0 for an unknown name. The
// name must not be empty. A single character is taken as itself, which lets "+" work without its
// name, "plus".
guint keyval_of(const std::string& name) {
    if (name.size() == 1) return gdk_keyval_to_lower(gdk_unicode_to_keyval(static_cast<unsigned char>(name[0])));
    std::string capitalised = lower(name);  // "space" and "Return" are spelt so; users write "SPACE", "return"
    capitalised[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capitalised[0])));
    for (const std::string& candidate : {name, lower(name), capitalised}) {
        const guint kv = gdk_keyval_from_name(candidate.c_str());
        if (kv != GDK_KEY_VoidSymbol && kv != 0) return gdk_keyval_to_lower(kv);
    }
    return 0;
}

// The label must parse back to the same key, since set() stores it: the plus key becomes "Plus",
// which keyval_of finds again in lower case, and "m" becomes "M".
std::string key_label(guint keyval) {
    const guint upper = gdk_keyval_to_upper(keyval);
    const char* name = gdk_keyval_name(upper);
    std::string label = name ? name : "";
    if (label.size() > 1) label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
    return label;
}

}  // namespace

bool wayland_session() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // Either sign is enough; a WAYLAND_DISPLAY that is set but empty does not count.
    return (type && std::string_view(type) == "wayland") || (wayland && *wayland);
}

Result<Shortcut> parse_shortcut(std::string_view text) {
    const std::vector<std::string> parts = split_keys(text);
    bool ctrl = false, alt = false, shift = false, super = false;
    // All parts but the last must be modifiers. Order and repeats do not matter, as each one only
    // sets its flag.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string m = lower(parts[i]);
        if (m == "ctrl" || m == "control" || m == "primary") ctrl = true;
        else if (m == "alt" || m == "mod1") alt = true;
        else if (m == "shift") shift = true;
        else if (m == "super" || m == "win" || m == "meta" || m == "mod4") super = true;
        else {
            return failure(
                fill(tr("\"{key}\" is not a modifier key (use Ctrl, Alt, Shift or Super)."), {{"key", parts[i]}}));
        }
    }
    const std::string& last = parts.back();
    const std::string last_lower = lower(last);
    // Catches "Ctrl+Alt", where the last part is itself a modifier, before it is looked up as a
    // key name.
    if (last.empty() || last_lower == "ctrl" || last_lower == "control" || last_lower == "alt" ||
        last_lower == "shift" || last_lower == "super") {
        return failure(tr("The shortcut has no key after its modifiers."));
    }
    const guint keyval = keyval_of(last);
    if (keyval == 0) {
        return failure(fill(tr("\"{key}\" is not a key name."), {{"key", last}}));
    }
    const bool modifier_key = keyval == GDK_KEY_Control_L || keyval == GDK_KEY_Control_R ||
                              keyval == GDK_KEY_Alt_L || keyval == GDK_KEY_Alt_R || keyval == GDK_KEY_Shift_L ||
                              keyval == GDK_KEY_Shift_R || keyval == GDK_KEY_Super_L || keyval == GDK_KEY_Super_R;
    // Shift alone is not enough, as it is part of ordinary typing: "Shift+S" is refused, while
    // "F5" and "Shift+F5" pass.
    const bool function_key = keyval >= GDK_KEY_F1 && keyval <= GDK_KEY_F35;
    if (modifier_key || (!ctrl && !alt && !super && !function_key)) {
        return failure(tr(needs_modifier_text));
    }
    Shortcut s;
    const char* name = gdk_keyval_name(keyval);
    // The fixed order gives one spelling per combination: "alt+ctrl+m" and "<Control><Alt>m" both
    // end as the label "Ctrl+Alt+M" and the accelerator "<Control><Alt>m". Desktop compares labels
    // to find a combination already in use, so it relies on this.
    for (const auto& [on, label, accel] : {std::tuple{ctrl, "Ctrl+", "<Control>"}, std::tuple{alt, "Alt+", "<Alt>"},
                                           std::tuple{shift, "Shift+", "<Shift>"},
                                           std::tuple{super, "Super+", "<Super>"}}) {
        if (!on) continue;
        s.label += label;
        s.accelerator += accel;
    }
    s.label += key_label(keyval);
    s.accelerator += name ? name : "";
    return s;
}

GlobalShortcut::GlobalShortcut(std::string config_path, std::string group, std::string_view fallback,
                               std::function<void(guint32)> on_press)
    : path_(std::move(config_path)), group_(std::move(group)), on_press_(std::move(on_press)) {
    // Once per process. A shortcut is the keys pressed, as users write it: "Ctrl+Shift+S" is S with Shift held,
    // which keybinder's default ("cooked", by the character typed) would only match written as "Ctrl+S" with a
    // capital.
    static const bool ready = [] {
        keybinder_init();
        keybinder_set_use_cooked_accelerators(FALSE);
        return true;
    }();
    (void)ready;
    std::string text(fallback);
    g_autoptr(GKeyFile) file = g_key_file_new();
    if (g_key_file_load_from_file(file, path_.c_str(), G_KEY_FILE_NONE, nullptr)) {
        // A stored value replaces the fallback even when it is blank, so a shortcut stored as
        // blank stays off instead of returning to its default.
        if (g_autofree char* stored = g_key_file_get_string(file, group_.c_str(), key, nullptr)) text = stored;
    }
    if (!trim(text).empty()) {
        auto stored = parse_shortcut(text);
        if (!stored) {
            // A hand-edited file that holds no shortcut: say so rather than grab something else.
            problem_ = Problem::unusable;
            unusable_ = text;
            // Nothing is grabbed and current_ stays empty; the raw text is kept for problem() to
            // quote.
            return;
        }
        current_ = std::move(stored).value();
    }
    grab();
}

GlobalShortcut::~GlobalShortcut() { release(); }

std::string GlobalShortcut::problem() const {
    switch (problem_) {
        case Problem::none: return {};
        case Problem::unusable:
            // This text already failed to parse in the constructor, so parsing it again yields an
            // error to read.
            return fill(tr(unusable_text), {{"shortcut", unusable_}, {"why", parse_shortcut(unusable_).error().text}});
        case Problem::no_x11: return tr(no_x11_text);
        case Problem::taken: return fill(tr(taken_text), {{"shortcut", current_ ? current_->label : empty_}});
    }
    return {};
}

// Parses and saves before touching the grab, so a bad text or a failed write leaves the old
// shortcut working. Success means the text was stored: if another program holds the keys, that
// shows in problem(), not in this result.
Result<void> GlobalShortcut::set(const std::string& text) {
    std::optional<Shortcut> next;
    if (!trim(text).empty()) {
        auto parsed = parse_shortcut(text);
        if (!parsed) return parsed.error();
        next = std::move(parsed).value();
    }
    g_autoptr(GKeyFile) file = g_key_file_new();
    // Desktop keeps all its shortcuts in one file, a group for each, so saving without loading
    // first would wipe the others. A failed load is ignored, which lets the first save create the
    // file.
    g_key_file_load_from_file(file, path_.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);  // keep what else is there
    g_key_file_set_string(file, group_.c_str(), key, next ? next->label.c_str() : "");
    g_autofree char* dir = g_path_get_dirname(path_.c_str());
    g_autoptr(GError) error = nullptr;
    // When the folder cannot be made, the save is never tried and error stays null, hence the
    // message without a reason.
    if (g_mkdir_with_parents(dir, 0700) != 0 || !g_key_file_save_to_file(file, path_.c_str(), &error))
        return failure(error ? fill(tr("Cannot save the shortcut in {file}: {why}"),
                                    {{"file", path_}, {"why", error->message}})
                             : fill(tr("Cannot save the shortcut in {file}"), {{"file", path_}}));
    release();
    current_ = std::move(next);
    grab();
    return {};
}

void GlobalShortcut::grab() {
    // Clears an earlier problem too, so a good shortcut set after an unusable one no longer
    // reports it.
    problem_ = Problem::none;
    if (!current_) return;
    if (!keybinder_supported()) {
        problem_ = Problem::no_x11;
        return;
    }
    // keybinder keeps this pointer until the unbinding, so the object must stay where it is while
    // the grab is held; the destructor releases it.
    grabbed_ = keybinder_bind(current_->accelerator.c_str(), &GlobalShortcut::on_key, this);
    if (!grabbed_) problem_ = Problem::taken;
}

void GlobalShortcut::release() {
    // Only a grab that succeeded is undone, so calling this twice, or after a refused grab, does
    // nothing.
    if (grabbed_ && current_) keybinder_unbind(current_->accelerator.c_str(), &GlobalShortcut::on_key);
    grabbed_ = false;
}

void GlobalShortcut::on_key(const char*, void* self) {
    auto* shortcut = static_cast<GlobalShortcut*>(self);
    // The time of the key event goes along because the window manager may refuse the focus to a
    // window that presents itself without a valid one.
    shortcut->on_press_(keybinder_get_current_event_time());
}

}  // namespace mireo::host::gtk
