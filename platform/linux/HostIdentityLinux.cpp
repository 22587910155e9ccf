// The machine's names: hostnamed's pretty host name, else the host name.

#include <gio/gio.h>
#include <unistd.h>

#include <climits>

#include "platform/HostIdentity.h"

namespace ZolmarenScreen::Platform {

// Looks up two independent names for this machine: the PrettyHostname property over a private
// system bus connection, and the kernel's host name. Neither function calls the other, and both
// return an empty string on failure, so the fallback is the caller's step.
std::string LocalizedHostName() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (address == nullptr) return "";
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  if (bus == nullptr) return "";
  // With exit-on-close set, GIO would end the whole process when the bus drops the connection.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  std::string name;
  // hostnamed is started on demand by the bus.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.hostname1", "/org/freedesktop/hostname1", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.hostname1", "PrettyHostname"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
  if (reply != nullptr) {
    GVariant* value = nullptr;
    // Unpacking "(v)" yields a new reference to the inner value, so value and reply are each
    // released.
    g_variant_get(reply, "(v)", &value);
    if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
      name = g_variant_get_string(value, nullptr);
    }
    if (value != nullptr) g_variant_unref(value);
    g_variant_unref(reply);
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return name;
}

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  // The last byte is withheld so that a truncated name still ends in a zero.
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace ZolmarenScreen::Platform
