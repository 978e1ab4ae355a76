/*
 * Publishes one object on the session bus whose method calls a callback answers. The constructor
 * opens a private connection, registers the object, requests the name and turns the main loop
 * until the name is granted. Teardown withdraws the name first, then the object, then closes the
 * connection.
 */
#include "stand_in_service.hpp"

#include <stdexcept>
#include <string>

#include "driver.hpp"

namespace mireo::e2e {

GDBusConnection* session_bus_of_its_own(GError** error) {
    g_autofree char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error);
    if (!address) return nullptr;
    // Connecting by address gives a new connection with its own unique name, where g_bus_get_sync
    // would return the one the process shares.
    return g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error);
}

StandInService::StandInService(const char* name, const char* path, const char* xml, Handler handler)
    : handler_(std::move(handler)) {
    g_autoptr(GError) error = nullptr;
    bus_ = session_bus_of_its_own(&error);
    if (!bus_) throw std::runtime_error(std::string("no session bus: ") + (error ? error->message : ""));
    g_autoptr(GDBusNodeInfo) info = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const char* sender, const char*, const char*, const char* method, GVariant* parameters,
           GDBusMethodInvocation* invocation, gpointer self) {
            // The handler must finish the invocation itself, with a value or an error; until then
            // the caller has no answer.
            static_cast<StandInService*>(self)->handler_(sender, method, parameters, invocation);
        },
        nullptr, nullptr, {}};
    registration_ = g_dbus_connection_register_object(bus_, path, info->interfaces[0], &vtable, this, nullptr, nullptr);
    owner_ = g_bus_own_name_on_connection(
        bus_, name, G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const char*, gpointer self) { static_cast<StandInService*>(self)->owned_ = true; },
        nullptr, this, nullptr);
    if (!HostDriver::spin_until([this] { return owned_; })) {
        const std::string what = std::string("the stand-in ") + name + " did not get its name on the bus";
        // A constructor that throws gets no destructor call, so the connection is given back here.
        release();
        throw std::runtime_error(what);
    }
}

StandInService::~StandInService() { release(); }

void StandInService::release() {
    if (!bus_) return;
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(bus_, registration_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    bus_ = nullptr;
}

}  // namespace mireo::e2e
