/*
 * Hands closures to GLib as heap-allocated std::function objects that run at most once; the
 * source's destroy notify frees them, whether they ran or were cancelled.
 */
#include "main_loop.hpp"

#include <algorithm>

namespace mireo::host::glib {
namespace {

using Fn = std::function<void()>;

gboolean run_once(gpointer fn) {
    (*static_cast<Fn*>(fn))();
    return G_SOURCE_REMOVE;
}

void drop(gpointer fn) { delete static_cast<Fn*>(fn); }

}  // namespace

void post_to_main(std::function<void()> fn) { g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new Fn(std::move(fn)), drop); }

Source run_after(std::chrono::milliseconds delay, std::function<void()> fn) {
    // A negative delay becomes 0 and one above G_MAXINT is cut to it, so the cast cannot wrap.
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(delay.count(), 0, G_MAXINT);
    GSource* source = g_timeout_source_new(static_cast<guint>(ms));
    g_source_set_callback(source, run_once, new Fn(std::move(fn)), drop);
    g_source_attach(source, nullptr);
    return Source(source);
}

}  // namespace mireo::host::glib
