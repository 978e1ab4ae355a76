/*
 * Stands in for the desktop's side of a tray and notification session on D-Bus, and plays the part
 * of a user who reads and clicks the tray menu. One class answers and records notification calls;
 * the other serves the tray watcher name from a thread of its own, so the fields it shares with
 * the test thread are guarded by mutex_. An item that registers there is handed out by items(),
 * and the free functions at the end take such an item and query its properties and menu. They all
 * go through call_on_session_bus, which waits by spinning the host driver.
 */
#include "tray_watcher.hpp"

#include <gtest/gtest.h>

#include "driver.hpp"

namespace mireo::e2e {
namespace {

// GDBus checks incoming calls against this description before the handler runs, so the handler can
// unpack one string without testing the type: both methods take exactly that.
constexpr const char* watcher_xml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)";

// The argument types of Notify, in order, must agree with the format string on_call unpacks them
// with; a change to one needs the same change to the other.
constexpr const char* notifications_xml =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
    "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
    "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
    "</interface></node>";

}  // namespace

// The callback captures this, so the object has to stay at one address for as long as service_ can
// deliver calls.
TestNotifications::TestNotifications()
    : service_("org.freedesktop.Notifications", "/org/freedesktop/Notifications", notifications_xml,
               [this](const char* sender, const char* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
                   on_call(sender, method, parameters, invocation);
               }) {}

// Acts as a click on a shown notification. The signal is addressed to client_, the sender of the
// latest Notify, so a Notify must have come first. The id is sent as given, without a look at
// shown_.
void TestNotifications::activate(guint32 id) {
    g_dbus_connection_emit_signal(service_.bus(), client_.c_str(), "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked", g_variant_new("(us)", id, "default"),
                                  nullptr);
}

void TestNotifications::on_call(const char* sender, const char* method, GVariant* parameters,
                                GDBusMethodInvocation* invocation) {
    const std::string_view name(method);
    if (name == "GetCapabilities") {
        // The list must end in nullptr, as "^as" finds its length that way. Naming "actions" tells
        // a client that it may attach buttons or a click action.
        const char* caps[] = {"body", "actions", nullptr};
        return g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    }
    if (name == "GetServerInformation")
        return g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "stand-in", "mireo", "1", "1.2"));
    // Only the id is recorded: shown_ keeps its entry, and no NotificationClosed signal follows.
    if (name == "CloseNotification") {
        guint32 id = 0;
        g_variant_get(parameters, "(u)", &id);
        closed_.push_back(id);
        return g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    // Of the four methods in the description only Notify is left here. Its sender is kept because
    // activate() has to address that connection.
    client_ = sender;
    const char *app = "", *icon = "", *summary = "", *body = "";
    guint32 replaces = 0;
    gint32 timeout = 0;
    g_autoptr(GVariantIter) actions = nullptr;
    g_autoptr(GVariant) hints = nullptr;
    // The "&s" strings point into parameters and are not freed here, while the iterator and the
    // hints are new references that g_autoptr releases. The hints are unpacked but not recorded.
    g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
    // A replacing notice keeps the id it replaces, and any other takes the next number. With
    // replaces 7 the reply is 7 and next_id_ stays put; with replaces 0 it is the counter after
    // its increment.
    Notice notice{replaces ? replaces : ++next_id_, replaces, app, summary, body, {}};
    const char* action = nullptr;
    while (g_variant_iter_next(actions, "&s", &action)) notice.actions.emplace_back(action);
    // A replacement is appended too, so shown_ holds the history of calls and can contain one id
    // several times.
    shown_.push_back(notice);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", notice.id));
}

// Returns once the thread has reported that the name is owned or that it failed, or after 15
// seconds. The lock is released between looks so that the thread can set those flags. A failure is
// recorded with EXPECT, and construction still completes.
TestTrayWatcher::TestTrayWatcher() {
    thread_ = std::thread([this] { serve(); });
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(mutex_);
            if (owned_ || failed_) break;
        }
        std::this_thread::sleep_for(20ms);
    }
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(owned_) << "the test tray watcher could not own its name on the session bus";
}

TestTrayWatcher::~TestTrayWatcher() {
    // The loop is made by the thread; wait until it exists before asking it to stop.
    while (true) {
        {
            std::lock_guard lock(mutex_);
            if (loop_ || failed_) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    // loop_ is null here only when serve() gave up for want of a bus, and then there is nothing to
    // stop. Otherwise serve() clears it only after this quit has ended the loop.
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
}

std::vector<TrayItem> TestTrayWatcher::items() {
    std::lock_guard lock(mutex_);
    return items_;
}

// The flag changes before the signal goes out, and the property getter takes the same mutex, so a
// client that reads the property on hearing the signal gets the new value. The lock also keeps
// serve() from clearing bus_ and closing the connection during the emit.
void TestTrayWatcher::set_host_registered(bool registered) {
    std::lock_guard lock(mutex_);
    host_registered_ = registered;
    ASSERT_NE(bus_, nullptr) << "the test tray watcher is not serving";
    // Emitting is safe from any thread: the connection sends from its own worker.
    g_dbus_connection_emit_signal(bus_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  registered ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered",
                                  nullptr, nullptr);
}

// The body of the watcher's thread. The new context is made the thread's default before anything
// is registered, because GDBus delivers method calls and name callbacks to the context that was
// the default at registration.
void TestTrayWatcher::serve() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GDBusConnection* bus = session_bus_of_its_own(nullptr);
    if (!bus) {
        std::lock_guard lock(mutex_);
        failed_ = true;
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
        return;
    }
    g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(watcher_xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection* connection, const char* sender, const char*, const char*, const char* method,
           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
            auto* watcher = static_cast<TestTrayWatcher*>(self);
            const char* service = nullptr;
            g_variant_get(parameters, "(&s)", &service);
            if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
                // An item gives either its object path (then it lives on the sender) or a bus name.
                TrayItem item{sender, service[0] == '/' ? service : "/StatusNotifierItem"};
                // With the sender ":1.42", the service "/Foo/Item" gives ":1.42" and "/Foo/Item",
                // while "org.foo.Item" gives "org.foo.Item" and "/StatusNotifierItem".
                if (service[0] != '/') item.bus_name = service;
                {
                    std::lock_guard lock(watcher->mutex_);
                    watcher->items_.push_back(item);
                }
                // Sent after the item is stored, so a listener that then asks for the registered
                // items finds it. The text is bus name and path joined, the same form the property
                // getter returns.
                g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher",
                                              "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                              g_variant_new("(s)", (item.bus_name + item.object_path).c_str()),
                                              nullptr);
            }
            // RegisterStatusNotifierHost gets just this empty reply; host_registered_ changes only
            // through set_host_registered().
            g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const char*, const char*, const char*, const char* property, GError**,
           gpointer self) -> GVariant* {
            auto* watcher = static_cast<TestTrayWatcher*>(self);
            if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) {
                std::lock_guard lock(watcher->mutex_);
                return g_variant_new_boolean(watcher->host_registered_);
            }
            if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
            // The one declared property not handled above is the list of registered items.
            GVariantBuilder names;
            g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
            std::lock_guard lock(watcher->mutex_);
            for (const auto& i : watcher->items_)
                g_variant_builder_add(&names, "s", (i.bus_name + i.object_path).c_str());
            return g_variant_builder_end(&names);
        },
        nullptr,
        {}};
    // The object is in place before the name is requested, so a client that calls as soon as the
    // name appears finds it there.
    g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    const guint owner = g_bus_own_name_on_connection(
        bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const char*, gpointer self) {
            auto* watcher = static_cast<TestTrayWatcher*>(self);
            std::lock_guard lock(watcher->mutex_);
            watcher->owned_ = true;
        },
        [](GDBusConnection*, const char*, gpointer self) {
            auto* watcher = static_cast<TestTrayWatcher*>(self);
            std::lock_guard lock(watcher->mutex_);
            // Losing the name counts as a failure only if it was never held: with owned_ false
            // this sets failed_, and with owned_ true failed_ stays false.
            watcher->failed_ = !watcher->owned_;
        },
        this, nullptr);
    {
        // Published before the loop runs. The name callbacks are dispatched by that loop, so
        // whoever sees owned_ set also finds bus_ and loop_ set.
        std::lock_guard lock(mutex_);
        loop_ = loop;
        bus_ = bus;
    }
    g_main_loop_run(loop);
    {
        // Cleared before the connection is closed, so set_host_registered() finds null instead of
        // a closed connection.
        std::lock_guard lock(mutex_);
        bus_ = nullptr;
    }
    g_bus_unown_name(owner);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    {
        std::lock_guard lock(mutex_);
        loop_ = nullptr;
    }
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

// Makes one call and returns its reply, which the caller must release, or null on failure. If
// error is given it is overwritten either way, and is empty after a success.
GVariant* call_on_session_bus(const std::string& bus_name, const std::string& path, const std::string& interface,
                              const std::string& method, GVariant* parameters, std::string* error) {
    struct Result {
        bool done = false;
        GVariant* value = nullptr;
        std::string error;
    } result;
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // The call is asynchronous so that this thread can go on spinning while it waits. Its limit of
    // 10 seconds is below the 15 second wait because the callback writes into result, which lives
    // on this stack frame.
    g_dbus_connection_call(
        bus, bus_name.c_str(), path.c_str(), interface.c_str(), method.c_str(), parameters, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            auto* r = static_cast<Result*>(data);
            g_autoptr(GError) e = nullptr;
            r->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &e);
            if (e) r->error = e->message;
            r->done = true;
        },
        &result);
    HostDriver::spin_until([&] { return result.done; }, 15s);
    if (!result.done) result.error = "no answer";
    if (error) *error = result.error;
    return result.value;
}

namespace {

// The object path of the item's menu, as its Menu property names it; empty when it could not be read.
std::string menu_path(const TrayItem& item, std::string* error) {
    g_autoptr(GVariant) answer =
        call_on_session_bus(item.bus_name, item.object_path, "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), error);
    if (!answer) return {};
    g_autoptr(GVariant) boxed = nullptr;
    g_variant_get(answer, "(v)", &boxed);
    // Accepts an object path as well as a plain string. The text is copied into the returned
    // std::string before boxed is released.
    return g_variant_get_string(boxed, nullptr);
}

}  // namespace

// Lists the visible entries of the menu's top level. An empty result can mean an empty menu or a
// failed call; error tells them apart.
std::vector<MenuEntry> tray_menu(const TrayItem& item, std::string* error) {
    std::vector<MenuEntry> entries;
    const std::string path = menu_path(item, error);
    if (path.empty()) return entries;
    // Asks for the layout below entry 0, the root, one level deep; the empty name list requests
    // every property. The reply is a revision number followed by the root, whose three parts are
    // id, properties and children.
    g_autoptr(GVariant) layout = call_on_session_bus(item.bus_name, path, "com.canonical.dbusmenu", "GetLayout",
                                                     g_variant_new("(ii@as)", 0, 1, g_variant_new_strv(nullptr, 0)),
                                                     error);
    if (!layout) return entries;
    g_autoptr(GVariant) root = g_variant_get_child_value(layout, 1);
    g_autoptr(GVariant) children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        g_autoptr(GVariant) boxed_child = g_variant_get_child_value(children, i);
        g_autoptr(GVariant) child = g_variant_get_variant(boxed_child);
        g_autoptr(GVariant) props = g_variant_get_child_value(child, 1);
        MenuEntry e;
        g_variant_get_child(child, 0, "i", &e.id);
        const char* text = nullptr;
        // A property the item leaves out keeps the default value of its MenuEntry field.
        if (g_variant_lookup(props, "label", "&s", &text)) e.label = text;
        if (g_variant_lookup(props, "toggle-type", "&s", &text)) e.toggle_type = text;
        if (g_variant_lookup(props, "type", "&s", &text)) e.type = text;
        g_variant_lookup(props, "toggle-state", "i", &e.toggle_state);
        bool visible = true;
        // g_variant_lookup writes a gboolean, which is int-sized, so it needs a variable of that
        // type and not a bool. An entry without the property counts as visible.
        gboolean v = TRUE;
        if (g_variant_lookup(props, "visible", "b", &v)) visible = v;
        if (visible) entries.push_back(e);
    }
    return entries;
}

// Clicks the first visible top-level entry whose label matches exactly. True means that the item
// answered the event call, not that the entry's action has finished.
bool click_tray_entry(const TrayItem& item, const std::string& label, std::string* error) {
    for (const MenuEntry& e : tray_menu(item, error)) {
        if (e.label != label) continue;
        const std::string path = menu_path(item, error);
        if (path.empty()) return false;
        g_autoptr(GVariant) done = call_on_session_bus(
            item.bus_name, path, "com.canonical.dbusmenu", "Event",
            g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u), error);
        return done != nullptr;
    }
    // An error left by a failed call is more telling, so this text is set only when the menu was
    // read without one.
    if (error && error->empty()) *error = "no menu entry labelled " + label;
    return false;
}

// Failures come back as text in parentheses, such as "(no answer)", so a comparison in a test
// shows the reason. Only the string type is accepted: Menu, when sent as an object path, gives
// "(not a text)".
std::string tray_item_property(const TrayItem& item, const char* name) {
    std::string error;
    g_autoptr(GVariant) answer = call_on_session_bus(item.bus_name, item.object_path, "org.freedesktop.DBus.Properties",
                                                     "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name),
                                                     &error);
    if (!answer) return "(" + error + ")";
    g_autoptr(GVariant) boxed = nullptr;
    g_variant_get(answer, "(v)", &boxed);
    if (!g_variant_is_of_type(boxed, G_VARIANT_TYPE_STRING)) return "(not a text)";
    return g_variant_get_string(boxed, nullptr);
}

}  // namespace mireo::e2e
