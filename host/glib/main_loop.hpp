#pragma once
// The GLib main loop that the Linux parts of the host run on (the GTK backend and the link's socket): closures
// queued on it from any thread, and timers on it. Nothing queued here ever runs inside the caller, so an answer
// can never re-enter the code that started the work.

#include <chrono>
#include <functional>

#include "handles.hpp"

namespace mireo::host::glib {

// Queues fn on the default main context, for a later turn of the loop. Safe from any thread.
void post_to_main(std::function<void()> fn);

// Runs fn once, `delay` from now, on the main loop (main thread only). Letting go of the handle before then
// cancels it.
[[nodiscard]] Source run_after(std::chrono::milliseconds delay, std::function<void()> fn);

}  // namespace mireo::host::glib
