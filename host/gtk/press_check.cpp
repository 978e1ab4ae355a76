#include "press_check.hpp"

#include <nlohmann/json.hpp>

namespace mireo::host::gtk {
namespace {

// The host's own script world: the page's scripts share the document with it but none of its objects, so they can
// neither see this lookup nor replace what it calls.
constexpr const char* press_world = "mireo-press";

// The data- attributes of the element that carries data-press at the point (or, for a key, the focused element),
// or of its nearest ancestor that does; null where there is none.
constexpr std::string_view lookup_template = R"JS((() => {
  const point = __POINT__;
  let el = point ? document.elementFromPoint(point.x, point.y) : document.activeElement;
  while (el && !(el.hasAttribute && el.hasAttribute('data-press'))) el = el.parentElement;
  if (!el || !el.isConnected || el.disabled) return null;
  const found = {};
  for (const attribute of el.attributes) if (attribute.name.startsWith('data-')) found[attribute.name] = attribute.value;
  return JSON.stringify(found);
})())JS";

bool matches(const PressTarget& target, const nlohmann::json& found) {
    if (!found.is_object() || target.empty()) return false;
    for (const auto& [name, value] : target) {
        const auto it = found.find(name);
        if (it == found.end() || !it->is_string() || it->get<std::string>() != value) return false;
    }
    return true;
}

struct Lookup {
    std::weak_ptr<bool> alive;
    PressTarget target;
    std::function<void(bool)> done;
};

}  // namespace

PressCheck::PressCheck(GtkWindow* window, WebKitWebView* page) : page_(page) {
    // Events another program sent (XSendEvent) are marked send_event; only the user's own count.
    const auto key = +[](GtkWidget*, GdkEventKey* event, gpointer self) -> gboolean {
        const bool activates = event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter ||
                               event->keyval == GDK_KEY_ISO_Enter || event->keyval == GDK_KEY_space ||
                               event->keyval == GDK_KEY_KP_Space;
        if (activates && !event->send_event)
            static_cast<PressCheck*>(self)->pressed({Press::How::key, g_get_monotonic_time()});
        return FALSE;
    };
    const auto button = +[](GtkWidget*, GdkEventButton* event, gpointer self) -> gboolean {
        if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY && !event->send_event)
            static_cast<PressCheck*>(self)->pressed({Press::How::pointer, g_get_monotonic_time(), event->x, event->y});
        return FALSE;
    };
    // Connected before the widgets' own handlers run, which may stop the event going further.
    key_ = {window, g_signal_connect(window, "key-press-event", G_CALLBACK(key), this)};
    button_ = {page, g_signal_connect(page, "button-press-event", G_CALLBACK(button), this)};
}

PressCheck::~PressCheck() { g_cancellable_cancel(cancellable_.get()); }

void PressCheck::grant(PressTarget target) {
    pressed({Press::How::granted, g_get_monotonic_time(), 0, 0, std::move(target)});
}

void PressCheck::check(PressTarget target, std::function<void(bool)> done) {
    const std::optional<Press> press = std::exchange(last_, std::nullopt);
    const auto fresh = std::chrono::duration_cast<std::chrono::microseconds>(press_fresh).count();
    if (!press || g_get_monotonic_time() - press->at > fresh) return done(false);
    if (press->how == Press::How::granted) return done(press->granted == target);

    std::string script(lookup_template);
    const std::string point =
        press->how == Press::How::pointer ? nlohmann::json{{"x", press->x}, {"y", press->y}}.dump() : "null";
    script.replace(script.find("__POINT__"), 9, point);
    auto* lookup = new Lookup{alive_, std::move(target), std::move(done)};
    webkit_web_view_evaluate_javascript(
        page_, script.c_str(), -1, press_world, nullptr, cancellable_.get(),
        +[](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Lookup> lookup(static_cast<Lookup*>(data));
            g_autoptr(GError) error = nullptr;
            g_autoptr(JSCValue) value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
            if (lookup->alive.expired()) return;
            bool pressed = false;
            if (value && jsc_value_is_string(value)) {
                g_autofree char* text = jsc_value_to_string(value);
                pressed = matches(lookup->target, nlohmann::json::parse(text, nullptr, false));
            } else if (error) {
                g_warning("press check: the page could not be asked where the press was (%s)", error->message);
            }
            lookup->done(pressed);
        },
        lookup);
}

}  // namespace mireo::host::gtk
