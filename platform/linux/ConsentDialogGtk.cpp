// The consent question as a GTK message window. Its text is set as plain
// text (no markup), so a peer's device name cannot format or fake anything.

#include <gtk/gtk.h>

#include <atomic>
#include <map>
#include <memory>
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

// One open question: the window, its time-out source and the answer still to
// give. Lives until the answer has been given and the window destroyed.
struct OpenQuestion;

// The questions on screen by ticket (main thread only).
std::map<uint64_t, OpenQuestion*>& OpenQuestions() {
  static std::map<uint64_t, OpenQuestion*> questions;
  return questions;
}

std::atomic<uint64_t> gNextTicket{1};
bool gWithdrawnForEnd = false;  // main thread

struct OpenQuestion {
  uint64_t ticket = 0;
  GtkWidget* window = nullptr;
  guint timeoutSource = 0;
  std::function<void(ConsentAnswer)> done;

  void Finish(ConsentAnswer answer) {
    if (timeoutSource != 0) {
      g_source_remove(timeoutSource);
      timeoutSource = 0;
    }
    OpenQuestions().erase(ticket);
    auto callback = std::exchange(done, nullptr);
    if (window != nullptr) {
      GtkWidget* closing = std::exchange(window, nullptr);
      gtk_widget_destroy(closing);  // drops the last reference; deletes this via the "destroy" handler
    }
    if (callback) callback(answer);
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

  auto* open = new OpenQuestion{ticket, window, 0, std::move(done)};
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
  const auto timeoutMs = question.timeout.count() > 0 ? question.timeout.count() : 1;
  open->timeoutSource = g_timeout_add(guint(timeoutMs), +[](gpointer data) -> gboolean {
    auto* q = static_cast<OpenQuestion*>(data);
    q->timeoutSource = 0;  // this source ends with the return below
    q->Finish(ConsentAnswer::TimedOut);
    return G_SOURCE_REMOVE;
  }, open);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  RealizeHiddenLabels(window);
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
