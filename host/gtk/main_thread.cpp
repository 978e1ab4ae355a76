/*
 * Moves fn to the heap and queues it as a one-shot GLib source, whose destroy notify deletes it
 * after the run.
 */
#include "main_thread.hpp"

#include <glib.h>

namespace mireo::host::gtk {

void post_to_main(std::function<void()> fn) {
    using Fn = std::function<void()>;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<Fn*>(p))();
            return G_SOURCE_REMOVE;
        },
        new Fn(std::move(fn)), [](gpointer p) { delete static_cast<Fn*>(p); });
}

}  // namespace mireo::host::gtk
