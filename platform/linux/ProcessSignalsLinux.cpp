/*
 * Delivers SIGTERM, SIGINT and SIGHUP through GLib's default main loop, so the handler runs as
 * ordinary code, not in async-signal context, and only while that loop runs.
 */
#include <glib-unix.h>
#include <signal.h>

#include <memory>

#include "platform/ProcessSignals.h"

namespace ZolmarenScreen::Platform {

namespace {

struct SignalSource {
  int number;
  std::shared_ptr<std::function<void(int)>> handler;
};

gboolean OnSignal(gpointer data) {
  auto* source = static_cast<SignalSource*>(data);
  (*source->handler)(source->number);
  // Keeps the source installed, so a repeated signal calls the handler again.
  return G_SOURCE_CONTINUE;
}

}  // namespace

void HandleTerminationSignalsOnMainQueue(std::function<void(int signal)> handler) {
  auto shared = std::make_shared<std::function<void(int)>>(std::move(handler));
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    // Each source owns its SignalSource, freed by the destroy notify below; the shared handler
    // lives until the last one goes.
    auto* source = new SignalSource{number, shared};
    g_unix_signal_add_full(G_PRIORITY_HIGH, number, OnSignal, source,
                           [](gpointer data) { delete static_cast<SignalSource*>(data); });
  }
}

}  // namespace ZolmarenScreen::Platform
