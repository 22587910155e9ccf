// Day-change notifications on Linux: a real-time timer file that the kernel
// cancels whenever the wall clock is set, a watch on /etc/localtime and on
// timedated's time-zone property, and logind's PrepareForSleep(false) for the
// wake. All of it lives on the main loop.

#include <gio/gio.h>
#include <glib-unix.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/DayChangeNotifications.h"
#include "platform/MainQueue.h"

namespace ZolmarenScreen::Platform {

std::string DayChangeNotificationName(DayChangeNotification notification) {
  switch (notification) {
    case DayChangeNotification::SystemClockDidChange:
      return "NSSystemClockDidChangeNotification";
    case DayChangeNotification::SystemTimeZoneDidChange:
      return "NSSystemTimeZoneDidChangeNotification";
    case DayChangeNotification::DidWake:
      return "NSWorkspaceDidWakeNotification";
  }
  return "";
}

namespace {

// Everything here is touched on the main thread only.
struct DayChangeState {
  std::function<void(DayChangeNotification)> handler;
  bool ended = false;
  GDBusConnection* systemBus = nullptr;
  guint sleepSubscription = 0;
  guint timeZoneSubscription = 0;
  GFileMonitor* localtimeMonitor = nullptr;
  int clockFd = -1;
  guint clockWatch = 0;

  void Deliver(DayChangeNotification notification) {
    if (ended || !handler) return;
    auto handlerCopy = handler;
    handlerCopy(notification);
  }

  bool ArmClockTimer() {
    // A far-away absolute expiry that the kernel cancels when the clock is set.
    itimerspec spec{};
    spec.it_value.tv_sec = INT32_MAX;
    return timerfd_settime(clockFd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr) == 0;
  }

  void SetUp() {
    clockFd = timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (clockFd >= 0 && ArmClockTimer()) {
      clockWatch = g_unix_fd_add(
          clockFd, G_IO_IN,
          +[](gint fd, GIOCondition, gpointer data) -> gboolean {
            auto* state = static_cast<DayChangeState*>(data);
            uint64_t expirations = 0;
            const ssize_t got = read(fd, &expirations, sizeof expirations);
            if (got < 0 && errno == ECANCELED) {
              state->ArmClockTimer();
              state->Deliver(DayChangeNotification::SystemClockDidChange);
            }
            return G_SOURCE_CONTINUE;
          },
          this);
    }
    GFile* localtime = g_file_new_for_path("/etc/localtime");
    localtimeMonitor = g_file_monitor_file(localtime, G_FILE_MONITOR_WATCH_HARD_LINKS, nullptr, nullptr);
    g_object_unref(localtime);
    if (localtimeMonitor) {
      g_signal_connect(localtimeMonitor, "changed",
                       G_CALLBACK(+[](GFileMonitor*, GFile*, GFile*, GFileMonitorEvent event, gpointer data) {
                         if (event == G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT || event == G_FILE_MONITOR_EVENT_CREATED ||
                             event == G_FILE_MONITOR_EVENT_DELETED) {
                           static_cast<DayChangeState*>(data)->Deliver(DayChangeNotification::SystemTimeZoneDidChange);
                         }
                       }),
                       this);
    }
    // GIO does not autolaunch the system bus: without its socket this fails at once.
    systemBus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (!systemBus) return;
    g_dbus_connection_set_exit_on_close(systemBus, FALSE);
    sleepSubscription = g_dbus_connection_signal_subscribe(
        systemBus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
        "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
            gpointer data) {
          if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
          gboolean starting = TRUE;
          g_variant_get(parameters, "(b)", &starting);
          if (!starting) static_cast<DayChangeState*>(data)->Deliver(DayChangeNotification::DidWake);
        },
        this, nullptr);
    timeZoneSubscription = g_dbus_connection_signal_subscribe(
        systemBus, "org.freedesktop.timedate1", "org.freedesktop.DBus.Properties", "PropertiesChanged",
        "/org/freedesktop/timedate1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
          static_cast<DayChangeState*>(data)->Deliver(DayChangeNotification::SystemTimeZoneDidChange);
        },
        this, nullptr);
  }

  ~DayChangeState() {
    if (systemBus) {
      if (sleepSubscription) g_dbus_connection_signal_unsubscribe(systemBus, sleepSubscription);
      if (timeZoneSubscription) g_dbus_connection_signal_unsubscribe(systemBus, timeZoneSubscription);
      g_object_unref(systemBus);
    }
    if (localtimeMonitor) {
      g_file_monitor_cancel(localtimeMonitor);
      g_signal_handlers_disconnect_by_data(localtimeMonitor, this);
      g_object_unref(localtimeMonitor);
    }
    if (clockWatch) g_source_remove(clockWatch);
    if (clockFd >= 0) close(clockFd);
  }
};

class LinuxDayChangeObserver final : public DayChangeObserver {
 public:
  explicit LinuxDayChangeObserver(std::function<void(DayChangeNotification)> handler)
      : state_(std::make_shared<DayChangeState>()) {
    state_->handler = std::move(handler);
    // The sources belong to the main loop: set them up there.
    PostToMainQueue([state = state_] {
      if (!state->ended) state->SetUp();
    });
  }

  ~LinuxDayChangeObserver() override {
    // Torn down on the main thread; the handler is not called after that.
    auto state = std::move(state_);
    auto end = [state] {
      state->ended = true;
      state->handler = nullptr;
    };
    if (IsMainThread()) {
      end();
    } else {
      PostToMainQueue(end);
    }
  }

 private:
  std::shared_ptr<DayChangeState> state_;
};

}  // namespace

std::unique_ptr<DayChangeObserver> DayChangeObserver::Create(std::function<void(DayChangeNotification)> handler) {
  return std::make_unique<LinuxDayChangeObserver>(std::move(handler));
}

}  // namespace ZolmarenScreen::Platform
