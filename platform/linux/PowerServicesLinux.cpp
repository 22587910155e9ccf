// Display-awake assertions (org.freedesktop.ScreenSaver inhibit, else
// XScreenSaverSuspend) and sleep notifications (logind's PrepareForSleep and
// the X screensaver's on events).

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "platform/PowerServices.h"

namespace ZolmarenScreen::Platform {
namespace {

// Connections whose server went away: closing them would ask the dead server
// and end the process in Xlib's I/O error handler, so they are kept instead.
void AbandonDisplay(Display* display) {
  static std::mutex mutex;
  static auto* displays = new std::vector<Display*>();
  std::lock_guard lock(mutex);
  displays->push_back(display);
}

// Whether the server behind a connection is still there, asked of the socket
// without going through Xlib.
bool DisplayConnectionAlive(Display* display) {
  pollfd descriptor{ConnectionNumber(display), POLLIN | POLLRDHUP, 0};
  if (poll(&descriptor, 1, 0) < 0) return errno == EINTR;
  return (descriptor.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) == 0;
}

// The session bus, only where one is known: without an address GIO would try
// to autolaunch a private bus daemon that outlives us.
GDBusConnection* SessionBus() {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  bool known = address != nullptr && *address != '\0';
  if (!known) {
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    std::error_code error;
    known = runtime != nullptr && std::filesystem::exists(std::filesystem::path(runtime) / "bus", error);
  }
  if (!known) return nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // The shared connection would end the process when the bus goes away.
  if (bus != nullptr) g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

struct Assertion {
  GDBusConnection* bus = nullptr;  // inhibit cookie on this bus
  uint32_t cookie = 0;
  Display* display = nullptr;  // or the X screensaver suspended on this connection
};

std::mutex gAssertionMutex;
std::map<uint32_t, Assertion> gAssertions;
uint32_t gNextAssertionId = 1;

bool InhibitOverDBus(const std::string& name, Assertion* assertion) {
  GDBusConnection* bus = SessionBus();
  if (bus == nullptr) return false;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "Inhibit",
      g_variant_new("(ss)", "Zolmaren Screen", name.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
      1000, nullptr, &error);
  if (reply == nullptr) {
    g_clear_error(&error);
    g_object_unref(bus);
    return false;
  }
  g_variant_get(reply, "(u)", &assertion->cookie);
  g_variant_unref(reply);
  assertion->bus = bus;
  return true;
}

bool SuspendXScreenSaver(Assertion* assertion) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  int event = 0;
  int error = 0;
  int major = 0;
  int minor = 0;
  if (!XScreenSaverQueryExtension(display, &event, &error) || !XScreenSaverQueryVersion(display, &major, &minor) ||
      major < 1 || (major == 1 && minor < 1)) {
    XCloseDisplay(display);
    return false;
  }
  // Also holds off DPMS; undone by the matching call or by closing the connection.
  XScreenSaverSuspend(display, True);
  XSync(display, False);
  assertion->display = display;
  return true;
}

}  // namespace

uint32_t CreateDisplayAwakeAssertion(const std::string& name, uint32_t* id) {
  if (id == nullptr) return kPowerResultError;
  *id = 0;
  Assertion assertion;
  if (!InhibitOverDBus(name, &assertion) && !SuspendXScreenSaver(&assertion)) return kPowerResultUnsupported;
  std::lock_guard lock(gAssertionMutex);
  uint32_t assigned = gNextAssertionId++;
  if (assigned == 0) assigned = gNextAssertionId++;
  gAssertions[assigned] = assertion;
  *id = assigned;
  return kPowerResultSuccess;
}

uint32_t ReleaseDisplayAwakeAssertion(uint32_t id) {
  Assertion assertion;
  {
    std::lock_guard lock(gAssertionMutex);
    auto found = gAssertions.find(id);
    if (found == gAssertions.end()) return kPowerResultError;
    assertion = found->second;
    gAssertions.erase(found);
  }
  uint32_t result = kPowerResultSuccess;
  if (assertion.bus != nullptr) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        assertion.bus, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
        "UnInhibit", g_variant_new("(u)", assertion.cookie), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr,
        &error);
    if (reply == nullptr) {
      result = kPowerResultError;
      g_clear_error(&error);
    } else {
      g_variant_unref(reply);
    }
    g_object_unref(assertion.bus);
  }
  if (assertion.display != nullptr) {
    if (DisplayConnectionAlive(assertion.display)) {
      XScreenSaverSuspend(assertion.display, False);
      XCloseDisplay(assertion.display);
    } else {
      // The suspension ended with the server; there is nobody to tell.
      AbandonDisplay(assertion.display);
      result = kPowerResultError;
    }
  }
  return result;
}

std::string PowerNotificationName(PowerNotification notification) {
  switch (notification) {
    case PowerNotification::ScreensDidSleep:
      return "NSWorkspaceScreensDidSleepNotification";
    case PowerNotification::WillSleep:
      return "NSWorkspaceWillSleepNotification";
  }
  return "";
}

namespace {

class LinuxPowerObserver final : public PowerNotificationObserver {
 public:
  explicit LinuxPowerObserver(std::function<void(PowerNotification)> handler) : handler_(std::move(handler)) {
    WatchLogind();
    WatchScreenSaver();
  }

  ~LinuxPowerObserver() override {
    *alive_ = false;
    if (systemBus_ != nullptr) {
      g_dbus_connection_signal_unsubscribe(systemBus_, subscription_);
      g_object_unref(systemBus_);
    }
    if (watch_ != 0) g_source_remove(watch_);
    if (display_ != nullptr) {
      // The server may have gone before the watch saw it.
      if (displayDead_ || !DisplayConnectionAlive(display_)) {
        AbandonDisplay(display_);
      } else {
        XScreenSaverSelectInput(display_, DefaultRootWindow(display_), 0);
        XCloseDisplay(display_);
      }
    }
  }

 private:
  void WatchLogind() {
    // GIO does not autolaunch the system bus: without its socket this fails at once.
    systemBus_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (systemBus_ == nullptr) return;
    g_dbus_connection_set_exit_on_close(systemBus_, FALSE);
    subscription_ = g_dbus_connection_signal_subscribe(
        systemBus_, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
        "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
            gpointer self) {
          if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
          gboolean starting = FALSE;
          g_variant_get(parameters, "(b)", &starting);
          if (starting) static_cast<LinuxPowerObserver*>(self)->Deliver(PowerNotification::WillSleep);
        },
        this, nullptr);
  }

  void WatchScreenSaver() {
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) return;
    int error = 0;
    if (!XScreenSaverQueryExtension(display_, &eventBase_, &error)) {
      XCloseDisplay(display_);
      display_ = nullptr;
      return;
    }
    XScreenSaverSelectInput(display_, DefaultRootWindow(display_), ScreenSaverNotifyMask);
    XFlush(display_);
    watch_ = g_unix_fd_add(
        ConnectionNumber(display_), GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
        +[](gint, GIOCondition condition, gpointer self) -> gboolean {
          return static_cast<LinuxPowerObserver*>(self)->ReadEvents(condition) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        this);
  }

  bool ReadEvents(GIOCondition condition) {
    // A closed connection must not reach Xlib, whose I/O error handler exits.
    char byte = 0;
    const ssize_t peeked = recv(ConnectionNumber(display_), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if ((condition & (G_IO_HUP | G_IO_ERR)) != 0 || peeked == 0 ||
        (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      displayDead_ = true;
      watch_ = 0;
      return false;
    }
    std::vector<PowerNotification> notifications;
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type != eventBase_ + ScreenSaverNotify) continue;
      const auto* notify = reinterpret_cast<const XScreenSaverNotifyEvent*>(&event);
      if (notify->state == ScreenSaverOn) notifications.push_back(PowerNotification::ScreensDidSleep);
    }
    // A handler may destroy this observer: after it only locals are touched.
    auto alive = alive_;
    for (auto notification : notifications) {
      if (!*alive) break;
      Deliver(notification);
    }
    return true;
  }

  void Deliver(PowerNotification notification) {
    auto handler = handler_;
    if (handler) handler(notification);
  }

  std::function<void(PowerNotification)> handler_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  GDBusConnection* systemBus_ = nullptr;
  guint subscription_ = 0;
  Display* display_ = nullptr;
  bool displayDead_ = false;
  int eventBase_ = 0;
  guint watch_ = 0;
};

}  // namespace

std::unique_ptr<PowerNotificationObserver> PowerNotificationObserver::Create(
    std::function<void(PowerNotification)> handler) {
  return std::make_unique<LinuxPowerObserver>(std::move(handler));
}

}  // namespace ZolmarenScreen::Platform
