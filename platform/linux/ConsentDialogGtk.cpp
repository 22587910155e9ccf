// The consent question as a GTK message window. Its text is set as plain
// text (no markup), so a peer's device name cannot format or fake anything.

#include <gtk/gtk.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "log/ZolmarenLog.h"
#include "platform/ConsentDialog.h"
#include "platform/MainQueue.h"
#include "platform/Window.h"

namespace ZolmarenScreen::Platform {

const char* ConsentAnswerName(ConsentAnswer answer) {
  switch (answer) {
    case ConsentAnswer::Allow: return "Allow";
    case ConsentAnswer::Deny: return "Deny";
    case ConsentAnswer::TimedOut: return "TimedOut";
    case ConsentAnswer::Unavailable: return "Unavailable";
  }
  return "Unknown";
}

namespace {

// One open question: the window, its line counting down, its time-out source
// and the answer still to give. Lives until the answer has been given and the
// window destroyed.
struct OpenQuestion;

// The questions on screen by ticket (main thread only).
std::map<uint64_t, OpenQuestion*>& OpenQuestions() {
  static std::map<uint64_t, OpenQuestion*> questions;
  return questions;
}

std::atomic<uint64_t> gNextTicket{1};
bool gWithdrawnForEnd = false;  // main thread

constexpr gint64 kSecond = G_USEC_PER_SEC;

std::string TimeLeftText(const std::string& denyLabel, gint64 seconds) {
  return "\u201c" + denyLabel + "\u201d is chosen in " + std::to_string(seconds) +
         (seconds == 1 ? " second" : " seconds") + " unless you answer.";
}

struct OpenQuestion {
  uint64_t ticket = 0;
  GtkWidget* window = nullptr;
  GtkWidget* timeLeft = nullptr;  // a label of the window
  std::string denyLabel;
  gint64 deadline = 0;  // on GLib's monotonic clock, as its time-outs are
  gint64 shownSeconds = 0;
  guint timeoutSource = 0;
  std::function<void(ConsentAnswer)> done;

  void Finish(ConsentAnswer answer) {
    if (timeoutSource != 0) {
      g_source_remove(timeoutSource);
      timeoutSource = 0;
    }
    OpenQuestions().erase(ticket);
    auto callback = std::exchange(done, nullptr);
    timeLeft = nullptr;
    if (window != nullptr) {
      GtkWidget* closing = std::exchange(window, nullptr);
      gtk_widget_destroy(closing);  // drops the last reference; deletes this via the "destroy" handler
    }
    if (callback) callback(answer);
  }

  // The one timer of the question: it shows the whole seconds left (rounded
  // up, so the count reaches 1, never 0) and wakes again when the count next
  // falls; at the deadline the question answers itself. May delete this.
  void Tick() {
    const gint64 left = deadline - g_get_monotonic_time();
    if (left <= 0) {
      Finish(ConsentAnswer::TimedOut);
      return;
    }
    const gint64 seconds = (left + kSecond - 1) / kSecond;
    // Set only when it changes: each change is an event to assistive technologies.
    if (seconds != shownSeconds) {
      shownSeconds = seconds;
      gtk_label_set_text(GTK_LABEL(timeLeft), TimeLeftText(denyLabel, seconds).c_str());
    }
    const gint64 untilFall = left - (seconds - 1) * kSecond;  // more than 0, at most a second
    timeoutSource = g_timeout_add(guint((untilFall + 999) / 1000), +[](gpointer data) -> gboolean {
      auto* q = static_cast<OpenQuestion*>(data);
      q->timeoutSource = 0;  // this source ends with the return below
      q->Tick();
      return G_SOURCE_REMOVE;
    }, this);
  }
};

// A label hidden when its window is realized (the message window's secondary
// text, which the question does not use) stays unrealized, yet its accessible
// object still answers an assistive technology: asked for a character's
// extents it hands the label's missing GdkWindow to GDK, a Gdk-CRITICAL on
// every read of the window. Realized with its window, it answers from the
// window it would draw in, and it stays hidden.
void RealizeHiddenLabels(GtkWidget* widget, gpointer = nullptr) {
  if (GTK_IS_LABEL(widget) && !gtk_widget_get_realized(widget)) gtk_widget_realize(widget);
  // forall: the dialog's own inner boxes too.
  if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), &RealizeHiddenLabels, nullptr);
}

void AskOnMainThread(uint64_t ticket, ConsentQuestion question, std::function<void(ConsentAnswer)> done) {
  if (gWithdrawnForEnd) {
    ZolmarenLog("[Zolmaren Screen][Permission] consent question unavailable reason=ending");
    done(ConsentAnswer::Unavailable);
    return;
  }
  if (!EnsureWindowSystem()) {
    ZolmarenLog("[Zolmaren Screen][Permission] consent question unavailable reason=no-display");
    done(ConsentAnswer::Unavailable);
    return;
  }
  GtkWidget* window = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION,
                                             GTK_BUTTONS_NONE, "%s", question.text.c_str());
  if (window == nullptr) {
    done(ConsentAnswer::Unavailable);
    return;
  }
  gtk_window_set_title(GTK_WINDOW(window), question.title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  gtk_dialog_add_button(GTK_DIALOG(window), question.denyLabel.c_str(), GTK_RESPONSE_REJECT);
  gtk_dialog_add_button(GTK_DIALOG(window), question.allowLabel.c_str(), GTK_RESPONSE_ACCEPT);
  // Deny is the default: a stray Return never shares the screen.
  gtk_dialog_set_default_response(GTK_DIALOG(window), GTK_RESPONSE_REJECT);

  auto* open = new OpenQuestion;
  open->ticket = ticket;
  open->window = window;
  open->denyLabel = question.denyLabel;
  open->done = std::move(done);
  OpenQuestions()[ticket] = open;
  g_signal_connect(window, "response", G_CALLBACK(+[](GtkDialog*, gint response, gpointer data) {
                     auto* q = static_cast<OpenQuestion*>(data);
                     q->Finish(response == GTK_RESPONSE_ACCEPT ? ConsentAnswer::Allow : ConsentAnswer::Deny);
                   }),
                   open);
  // Closing the window any other way (window manager, display gone) is a no.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* q = static_cast<OpenQuestion*>(data);
                     q->window = nullptr;
                     q->Finish(ConsentAnswer::Deny);
                     delete q;
                   }),
                   open);
  // The seconds left before the question answers itself, in a line of their
  // own under the question (a label, which assistive technologies read).
  open->timeLeft = gtk_label_new(nullptr);
  gtk_label_set_line_wrap(GTK_LABEL(open->timeLeft), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(open->timeLeft), 60);
  gtk_label_set_justify(GTK_LABEL(open->timeLeft), GTK_JUSTIFY_CENTER);
  gtk_widget_set_halign(open->timeLeft, GTK_ALIGN_CENTER);
  gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(window))), open->timeLeft, FALSE,
                   FALSE, 0);
  const gint64 timeoutUs = question.timeout.count() > 0 ? gint64(question.timeout.count()) * 1000 : 1000;
  open->deadline = g_get_monotonic_time() + timeoutUs;
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  RealizeHiddenLabels(window);
  open->Tick();  // last: past its deadline already, it closes the window
}

}  // namespace

uint64_t AskConsent(ConsentQuestion question, std::function<void(ConsentAnswer)> done) {
  if (!done) return 0;
  const uint64_t ticket = gNextTicket.fetch_add(1);
  PostToMainQueue([ticket, question = std::move(question), done = std::move(done)]() mutable {
    AskOnMainThread(ticket, std::move(question), std::move(done));
  });
  return ticket;
}

void WithdrawConsentQuestion(uint64_t ticket) {
  if (ticket == 0) return;
  // Posted after the question itself, so it finds the window when it is open.
  PostToMainQueue([ticket] {
    auto& questions = OpenQuestions();
    auto at = questions.find(ticket);
    if (at == questions.end()) return;
    ZolmarenLog("[Zolmaren Screen][Permission] consent question withdrawn");
    at->second->Finish(ConsentAnswer::Deny);
  });
}

void WithdrawAllConsentQuestions() {
  gWithdrawnForEnd = true;
  std::vector<OpenQuestion*> open;
  for (auto& [ticket, question] : OpenQuestions()) open.push_back(question);
  for (OpenQuestion* question : open) question->Finish(ConsentAnswer::Deny);
}

}  // namespace ZolmarenScreen::Platform
