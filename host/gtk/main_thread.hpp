#pragma once
#include <functional>

namespace mireo::host::gtk {

// Queues fn on the GLib default main context; safe from any thread, and always runs on a later turn of the
// loop (never inside the caller), so a reply can never re-enter the code that started the work.
void post_to_main(std::function<void()> fn);

}  // namespace mireo::host::gtk
