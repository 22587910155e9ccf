// SIGTERM, SIGINT and SIGHUP end the run whatever is open: each kind of alert
// (whose nested loop would otherwise hold the end back until someone answers
// it), alerts opened inside alerts, the application's windows and a consent
// question. Each case runs in a child process of its own on a private X
// server with the program's own signal handling; the child raises the signal
// once its windows are on the screen, and the run must end with everything
// closed.

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>

#include "app/ZolmarenScreenAppDelegate.h"
#include "platform/AppWindows.h"
#include "platform/ConsentDialog.h"
#include "platform/MainQueue.h"
#include "platform/ProcessSignals.h"
#include "platform/Window.h"
#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::Testing {
namespace {

using namespace std::chrono_literals;

// What a case opened, and how it ended.
struct Outcome {
  int alertsReturned = 0;
  int alertsShown = 0;  // returned true: answered as if by the user
  bool secondActionRan = false;
  std::optional<Platform::ConsentAnswer> consent;
  std::unique_ptr<Platform::FixedWindow> window;
};

int MappedToplevels() {
  int mapped = 0;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    if (gtk_widget_get_mapped(GTK_WIDGET(item->data))) ++mapped;
  }
  g_list_free(toplevels);
  return mapped;
}

Platform::AlertSpec Alert(Platform::AlertStyle style, const std::string& message, Outcome* outcome,
                          bool twoButtons = false) {
  Platform::AlertSpec alert{style, message, "Some informative text.", "Continue"};
  if (twoButtons) {
    alert.secondButton = "Open Download Page";
    alert.secondAction = [outcome] { outcome->secondActionRan = true; };
  }
  return alert;
}

void RunAlert(const Platform::AlertSpec& alert, Outcome* outcome) {
  const bool shown = Platform::RunModalAlert(alert);
  ++outcome->alertsReturned;
  if (shown) ++outcome->alertsShown;
}

struct Case {
  const char* name;
  int signal;
  int windows;  // on the screen before the signal
  int alerts;   // RunModalAlert calls that must have returned
  std::function<void(Outcome*)> open;
};

const Case kCases[] = {
    {"informational alert", SIGTERM, 1, 1,
     [](Outcome* o) { RunAlert(Alert(Platform::AlertStyle::Informational, "What's New", o), o); }},
    {"alert with a second button", SIGINT, 1, 1,
     [](Outcome* o) { RunAlert(Alert(Platform::AlertStyle::Informational, "An update", o, true), o); }},
    {"critical alert", SIGHUP, 1, 1,
     [](Outcome* o) { RunAlert(Alert(Platform::AlertStyle::Critical, "Encoder Not Supported", o), o); }},
    {"alert opened inside an alert", SIGTERM, 2, 2,
     [](Outcome* o) {
       Platform::PostToMainQueueAfter(50ms, [o] { RunAlert(Alert(Platform::AlertStyle::Critical, "Inner", o), o); });
       RunAlert(Alert(Platform::AlertStyle::Informational, "Outer", o, true), o);
     }},
    {"window", SIGTERM, 1, 0,
     [](Outcome* o) {
       Platform::WindowSpec spec;
       spec.title = "About Zolmaren Screen";
       Platform::WindowElement text;
       text.text = "Zolmaren Screen";
       Platform::WindowSection section;
       section.texts = {text};
       spec.sections = {section};
       o->window = Platform::FixedWindow::Create(spec);
       o->window->Show();
     }},
    {"consent question beside an alert", SIGTERM, 2, 1,
     [](Outcome* o) {
       Platform::AskConsent(Platform::ConsentQuestion{"Mirror Request", "Show your screen?", "Allow", "Deny", 600s},
                            [o](Platform::ConsentAnswer answer) { o->consent = answer; });
       RunAlert(Alert(Platform::AlertStyle::Informational, "What's New", o), o);
     }},
};

void RunCase(const Case& c) {
  XServer x;
  ASSERT_TRUE(x.Started());
  Platform::BindMainQueueToCurrentThread();
  ASSERT_TRUE(Platform::EnsureWindowSystem());
  Platform::HandleTerminationSignalsOnMainQueue(App::EndRunForTerminationSignal);
  Outcome outcome;
  Platform::PostToMainQueue([&] { c.open(&outcome); });
  // The signal comes once every window of the case is on the screen.
  std::chrono::steady_clock::time_point raised;
  std::function<void()> watch = [&] {
    if (MappedToplevels() >= c.windows) {
      raised = std::chrono::steady_clock::now();
      ::raise(c.signal);
      return;
    }
    Platform::PostToMainQueueAfter(20ms, watch);
  };
  Platform::PostToMainQueueAfter(20ms, watch);
  Platform::RunMainLoop();
  const auto ended = std::chrono::steady_clock::now();
  Platform::PumpMainQueueFor(100ms);
  std::printf("[ %s ] the run ended %.0f ms after the signal\n", c.name,
              std::chrono::duration<double, std::milli>(ended - raised).count());
  EXPECT_EQ(MappedToplevels(), 0);
  EXPECT_EQ(outcome.alertsReturned, c.alerts);
  EXPECT_EQ(outcome.alertsShown, 0);  // ended, not answered
  EXPECT_FALSE(outcome.secondActionRan);
  if (c.windows == 2 && c.alerts == 1) {
    EXPECT_EQ(outcome.consent, Platform::ConsentAnswer::Deny);
  }
  // Nothing opens once the end has begun.
  Outcome late;
  RunAlert(Alert(Platform::AlertStyle::Informational, "Too late", &late), &late);
  EXPECT_EQ(late.alertsShown, 0);
  if (outcome.window) {
    outcome.window->Show();
    Platform::PumpMainQueueFor(100ms);
    EXPECT_EQ(MappedToplevels(), 0);
  }
}

TEST(AppTerminationTest, EverySignalEndsTheRunWhateverIsOpen) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      RunCase(c);
      std::fflush(stdout);
      _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    // Generous: what fails here never ends by itself.
    int status = 0;
    const bool ended = WaitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 60s);
    if (!ended) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
    EXPECT_TRUE(ended) << "the run did not end after the signal";
    EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's checks failed (see above)";
  }
}

}  // namespace
}  // namespace ZolmarenScreen::Testing
