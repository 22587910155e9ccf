// Desktop notifications over GDBus: one Notify call on the session bus.

#include <gio/gio.h>

#include "log/ZolmarenLog.h"
#include "platform/DesktopNotifications.h"
#include "platform/Paths.h"
#include "platform/Window.h"

namespace ZolmarenScreen::Platform {

bool ShowDesktopNotification(const std::string& summary, const std::string& body) {
  // No address: no bus of this session to use, and none is started for a
  // notification (GIO would launch one of its own otherwise).
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') {
    ZolmarenLog("[Zolmaren Screen][UI] notification not shown reason=no-session-bus summary=%@", summary);
    return false;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    ZolmarenLog("[Zolmaren Screen][UI] notification not shown reason=%@ summary=%@",
                std::string(error != nullptr ? error->message : "no session bus"), summary);
    if (error != nullptr) g_error_free(error);
    return false;
  }
  // Servers may read the body as markup: ours is text, so it goes escaped.
  gchar* escapedBody = g_markup_escape_text(body.c_str(), -1);
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(BundleInfo::kIdentifier.data()));
  GVariant* parameters = g_variant_new("(susssasa{sv}i)", BundleInfo::kName.data(), 0u, ApplicationIconName(),
                                       summary.c_str(), escapedBody, &actions, &hints, -1);
  g_free(escapedBody);
  g_dbus_connection_call(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "Notify", parameters, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* shown = static_cast<std::string*>(data);
        GError* failure = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &failure);
        if (reply != nullptr) {
          g_variant_unref(reply);
        } else {
          ZolmarenLog("[Zolmaren Screen][UI] notification refused error=%@ summary=%@",
                      std::string(failure != nullptr ? failure->message : "unknown"), *shown);
          if (failure != nullptr) g_error_free(failure);
        }
        delete shown;
      },
      new std::string(summary));
  g_object_unref(bus);
  return true;
}

}  // namespace ZolmarenScreen::Platform
