#pragma once
// One running Mireo per session: the app identifier is claimed on the session bus, and a second launch hands
// over to the first (which shows itself) instead of opening a second window on the same storage.

#include <gio/gio.h>

#include <functional>
#include <memory>

#include "../glib/handles.hpp"

namespace mireo::host::gtk {

class SingleInstance {
public:
    enum class Claim { first, handed_over };
    // Claims the identifier. Without a session bus every launch counts as the first.
    static Claim claim(std::unique_ptr<SingleInstance>* held);

    // Called on the main thread whenever another launch asks this one to show itself.
    void on_activate(std::function<void()> fn) { on_activate_ = std::move(fn); }

private:
    SingleInstance() = default;
    glib::Owned<GApplication> app_;
    std::function<void()> on_activate_;
};

}  // namespace mireo::host::gtk
