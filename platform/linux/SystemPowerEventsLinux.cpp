// Sleep and wake from logind's PrepareForSleep, with a delay lock so the
// system waits for the will-sleep handler; screens asleep and awake from the X
// screensaver; screen layout changes from XRandR; the lid from logind.

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/scrnsaver.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <poll.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "log/ZolmarenLog.h"
#include "platform/SystemPowerEvents.h"
#include "platform/linux/X11Connection.h"

namespace ZolmarenScreen::Platform {

namespace {

// Bounds how long one logind call can block the calling thread, since those calls are synchronous.
constexpr int kBusTimeoutMs = 2000;

// A connection of our own to the system bus: GIO's shared one would outlive a
// bus that a test replaced. Null without a system bus.
GDBusConnection* OpenSystemBus() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (address == nullptr) return nullptr;
  // The message-bus flag makes GIO introduce itself to the bus daemon, without which the daemon
  // routes neither calls nor signals for this connection.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  // Losing the bus must not end the process, which is what GIO does to a connection with
  // exit-on-close set.
  if (bus != nullptr) g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

// Asks without waiting, as the timeout is 0. POLLRDHUP also reports a peer that closed its end
// while unread data is still queued; a failing poll counts as still connected.
bool SocketHungUp(int fd) {
  pollfd descriptor{fd, POLLIN | POLLRDHUP, 0};
  if (poll(&descriptor, 1, 0) < 0) return false;
  return (descriptor.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0;
}

// Turns logind signals and X events into calls of one handler, both driven by the GLib main loop.
// A missing bus or display only leaves out the events that come from it.
class LinuxSystemPowerObserver final : public SystemPowerObserver {
 public:
  explicit LinuxSystemPowerObserver(std::function<void(SystemPowerEvent)> handler) : handler_(std::move(handler)) {
    WatchLogind();
    WatchDisplay();
  }

  // alive_ is cleared first so that an event method still on the stack, whose handler destroyed
  // this object, touches no member afterwards. The watch goes before the display because it polls
  // the display's descriptor.
  ~LinuxSystemPowerObserver() override {
    *alive_ = false;
    ReleaseSleepDelay();
    if (bus_ != nullptr) {
      // The subscription holds a bare pointer to this object, so it must end before the object
      // does.
      g_dbus_connection_signal_unsubscribe(bus_, subscription_);
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    if (watch_ != 0) g_source_remove(watch_);
    if (display_ != nullptr) X11::CloseDisplay(display_);
  }

 private:
  void WatchLogind() {
    bus_ = OpenSystemBus();
    if (bus_ == nullptr) {
      ZolmarenLog("[Zolmaren Screen][Power] no system bus; sleep and wake are not observed");
      return;
    }
    subscription_ = g_dbus_connection_signal_subscribe(
        bus_, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "/org/freedesktop/login1",
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
            gpointer self) {
          // g_variant_get requires the format to match the value's type, so a signal of another
          // shape is dropped here.
          if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
          gboolean starting = FALSE;
          g_variant_get(parameters, "(b)", &starting);
          static_cast<LinuxSystemPowerObserver*>(self)->OnPrepareForSleep(starting != FALSE);
        },
        this, nullptr);
    // Taken at once so that the very first suspend waits for the handler too.
    TakeSleepDelay();
  }

  // A delay lock: logind holds the suspend back until we close the descriptor
  // (or its delay limit passes).
  void TakeSleepDelay() {
    // At most one lock is held: a second call while the descriptor is open does nothing.
    if (bus_ == nullptr || delayFd_ >= 0) return;
    GUnixFDList* fds = nullptr;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus_, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", "sleep", "Zolmaren Screen", "Pause screen sharing before sleep", "delay"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusTimeoutMs, nullptr, &fds, nullptr, &error);
    // A failure leaves sleep events working but without the delay. It is logged once per observer,
    // because every wake tries again.
    if (reply == nullptr) {
      if (!delayFailureLogged_) {
        ZolmarenLog("[Zolmaren Screen][Power] sleep delay lock unavailable error=%@",
                    std::string(error != nullptr ? error->message : "unknown"));
        delayFailureLogged_ = true;
      }
      if (error != nullptr) g_error_free(error);
      if (fds != nullptr) g_object_unref(fds);
      return;
    }
    // The reply carries an index into the descriptor list, not a descriptor.
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    if (fds != nullptr) {
      // The list hands out a duplicate, so dropping the list leaves our descriptor open. On
      // failure it gives -1, which already means no lock is held.
      delayFd_ = g_unix_fd_list_get(fds, index, nullptr);
      g_object_unref(fds);
    }
  }

  void ReleaseSleepDelay() {
    if (delayFd_ >= 0) {
      ::close(delayFd_);
      delayFd_ = -1;
    }
  }

  // The lock is released only after the handler returns, so the handler must finish its pause
  // before returning. On wake the lock is retaken before the handler runs, so a suspend that
  // follows at once is delayed as well.
  void OnPrepareForSleep(bool starting) {
    auto alive = alive_;
    if (starting) {
      Deliver(SystemPowerEvent::WillSleep);
      if (!*alive) return;
      ReleaseSleepDelay();  // the pause is done: the system may sleep now
    } else {
      TakeSleepDelay();
      Deliver(SystemPowerEvent::DidWake);
    }
  }

  void WatchDisplay() {
    display_ = X11::OpenDisplay();
    if (display_ == nullptr) return;
    int error = 0;
    const Window root = DefaultRootWindow(display_);
    // The server assigns the base at run time; ReadEvents adds the extension's own event number to
    // it to recognise an event.
    if (XScreenSaverQueryExtension(display_, &screenSaverBase_, &error)) {
      XScreenSaverSelectInput(display_, root, ScreenSaverNotifyMask);
      hasScreenSaver_ = true;
    }
    if (XRRQueryExtension(display_, &randrBase_, &error)) {
      XRRSelectInput(display_, root, RRScreenChangeNotifyMask);
      hasRandr_ = true;
    }
    // Nothing else here sends the two selections: they would sit in Xlib's buffer, and the watch
    // would wait for events nobody had asked for.
    XFlush(display_);
    watch_ = g_unix_fd_add(
        ConnectionNumber(display_), GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
        +[](gint, GIOCondition condition, gpointer self) -> gboolean {
          return static_cast<LinuxSystemPowerObserver*>(self)->ReadEvents(condition) ? G_SOURCE_CONTINUE
                                                                                      : G_SOURCE_REMOVE;
        },
        this);
  }

  bool ReadEvents(GIOCondition condition) {
    // Checked before any Xlib call, because Xlib's default answer to a broken connection is to
    // exit the process. The source is removed by returning false, so watch_ is zeroed to keep the
    // destructor from removing it again.
    if ((condition & (G_IO_HUP | G_IO_ERR)) != 0 || X11::IsDead(display_) || SocketHungUp(ConnectionNumber(display_))) {
      watch_ = 0;
      return false;
    }
    // The queue is emptied before anything is delivered, since a handler may destroy this object
    // and close the display that XPending reads.
    std::vector<SystemPowerEvent> events;
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (hasScreenSaver_ && event.type == screenSaverBase_ + ScreenSaverNotify) {
        const auto* notify = reinterpret_cast<const XScreenSaverNotifyEvent*>(&event);
        if (notify->state == ScreenSaverOn) events.push_back(SystemPowerEvent::ScreensDidSleep);
        if (notify->state == ScreenSaverOff) events.push_back(SystemPowerEvent::ScreensDidWake);
      } else if (hasRandr_ && event.type == randrBase_ + RRScreenChangeNotify) {
        XRRUpdateConfiguration(&event);
        // Neighbouring layout changes merge: three in a row give one event, while a screen sleep
        // between two of them keeps both.
        if (events.empty() || events.back() != SystemPowerEvent::ScreenParametersChanged) {
          events.push_back(SystemPowerEvent::ScreenParametersChanged);
        }
      }
    }
    auto alive = alive_;  // a handler may destroy this observer
    for (auto event : events) {
      if (!*alive) break;
      Deliver(event);
    }
    return true;
  }

  void Deliver(SystemPowerEvent event) {
    // The copy keeps the callable alive while it runs, even if it destroys the observer that holds
    // the original.
    auto handler = handler_;
    if (handler) handler(event);
  }

  std::function<void(SystemPowerEvent)> handler_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
  int delayFd_ = -1;
  bool delayFailureLogged_ = false;
  Display* display_ = nullptr;
  guint watch_ = 0;
  int screenSaverBase_ = 0;
  int randrBase_ = 0;
  bool hasScreenSaver_ = false;
  bool hasRandr_ = false;
};

}  // namespace

std::string SystemPowerEventName(SystemPowerEvent event) {
  switch (event) {
    case SystemPowerEvent::WillSleep: return "NSWorkspaceWillSleepNotification";
    case SystemPowerEvent::DidWake: return "NSWorkspaceDidWakeNotification";
    case SystemPowerEvent::ScreensDidSleep: return "NSWorkspaceScreensDidSleepNotification";
    case SystemPowerEvent::ScreensDidWake: return "NSWorkspaceScreensDidWakeNotification";
    case SystemPowerEvent::ScreenParametersChanged: return "NSApplicationDidChangeScreenParametersNotification";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

std::unique_ptr<SystemPowerObserver> SystemPowerObserver::Create(std::function<void(SystemPowerEvent)> handler) {
  return std::make_unique<LinuxSystemPowerObserver>(std::move(handler));
}

// Makes one blocking query on a connection of its own. False means open or unknown: no bus, no
// reply and a value of another type all give it.
bool IsLidClosedNow() {
  GDBusConnection* bus = OpenSystemBus();
  if (bus == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.login1.Manager", "LidClosed"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusTimeoutMs, nullptr, nullptr);
  bool closed = false;
  if (reply != nullptr) {
    // Properties.Get wraps the value in a variant, so the inner type has to be checked separately
    // from the reply's.
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
      closed = g_variant_get_boolean(value) != FALSE;
    }
    if (value != nullptr) g_variant_unref(value);
    g_variant_unref(reply);
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return closed;
}

}  // namespace ZolmarenScreen::Platform
