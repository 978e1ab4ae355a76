#pragma once
// A widget of ours that no container holds (a window, a menu): destroyed and let go of with its handle.

#include <gtk/gtk.h>

#include "../glib/handles.hpp"

namespace mireo::host::gtk {

inline void destroy_widget(gpointer widget) {
    gtk_widget_destroy(GTK_WIDGET(widget));
    g_object_unref(widget);
}

// Takes over a reference of ours (g_object_ref_sink the floating one first).
template <class T>
using OwnedWidget = glib::Handle<T, destroy_widget>;

}  // namespace mireo::host::gtk
