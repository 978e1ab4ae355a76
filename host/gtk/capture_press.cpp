#include "capture_press.hpp"

namespace mireo::host::gtk {

CapturePress::CapturePress(GtkWindow* window, GtkWidget* page) {
    // Events another program sent (XSendEvent) are marked send_event; only the user's own count.
    const auto key = +[](GtkWidget*, GdkEventKey* event, gpointer self) -> gboolean {
        const bool activates = event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter ||
                               event->keyval == GDK_KEY_ISO_Enter || event->keyval == GDK_KEY_space ||
                               event->keyval == GDK_KEY_KP_Space;
        if (activates && !event->send_event) static_cast<CapturePress*>(self)->pressed();
        return FALSE;
    };
    const auto button = +[](GtkWidget*, GdkEventButton* event, gpointer self) -> gboolean {
        if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY && !event->send_event)
            static_cast<CapturePress*>(self)->pressed();
        return FALSE;
    };
    // Connected before the widgets' own handlers run, which may stop the event going further.
    key_ = {window, g_signal_connect(window, "key-press-event", G_CALLBACK(key), this)};
    button_ = {page, g_signal_connect(page, "button-press-event", G_CALLBACK(button), this)};
}

bool CapturePress::take() {
    const gint64 at = pressed_at_;
    pressed_at_ = 0;
    const auto fresh = std::chrono::duration_cast<std::chrono::microseconds>(capture_press_fresh).count();
    return at != 0 && g_get_monotonic_time() - at <= fresh;
}

}  // namespace mireo::host::gtk
