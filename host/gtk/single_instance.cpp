#include "single_instance.hpp"

#include <string>

#include "../core/identity.hpp"

namespace mireo::host::gtk {

SingleInstance::Claim SingleInstance::claim(std::unique_ptr<SingleInstance>* held) {
    std::unique_ptr<SingleInstance> self(new SingleInstance());
    self->app_.reset(g_application_new(std::string(identifier).c_str(), G_APPLICATION_DEFAULT_FLAGS));
    g_signal_connect(self->app_.get(), "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                         auto* instance = static_cast<SingleInstance*>(data);
                         if (instance->on_activate_) instance->on_activate_();
                     }),
                     self.get());
    g_autoptr(GError) error = nullptr;
    // With no session bus this still succeeds, as an instance that is simply not unique.
    if (!g_application_register(self->app_.get(), nullptr, &error)) {
        *held = std::move(self);
        return Claim::first;
    }
    if (g_application_get_is_remote(self->app_.get())) {
        g_application_activate(self->app_.get());
        // The request is sent without waiting for an answer: make sure it has left before this process ends.
        if (GDBusConnection* bus = g_application_get_dbus_connection(self->app_.get()))
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        return Claim::handed_over;
    }
    *held = std::move(self);
    return Claim::first;
}

}  // namespace mireo::host::gtk
