// The consent question as a GTK message window. Its text is set as plain
// text (no markup), so a peer's device name cannot format or fake anything.

#include <gtk/gtk.h>

#include <memory>
#include <utility>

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
struct OpenQuestion {
  GtkWidget* window = nullptr;
  guint timeoutSource = 0;
  std::function<void(ConsentAnswer)> done;

  void Finish(ConsentAnswer answer) {
    if (timeoutSource != 0) {
      g_source_remove(timeoutSource);
      timeoutSource = 0;
    }
    auto callback = std::exchange(done, nullptr);
    if (window != nullptr) {
      GtkWidget* closing = std::exchange(window, nullptr);
      gtk_widget_destroy(closing);  // drops the last reference; deletes this via the "destroy" handler
    }
    if (callback) callback(answer);
  }
};

void AskOnMainThread(ConsentQuestion question, std::function<void(ConsentAnswer)> done) {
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

  auto* open = new OpenQuestion{window, 0, std::move(done)};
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
}

}  // namespace

void AskConsent(ConsentQuestion question, std::function<void(ConsentAnswer)> done) {
  if (!done) return;
  PostToMainQueue([question = std::move(question), done = std::move(done)]() mutable {
    AskOnMainThread(std::move(question), std::move(done));
  });
}

}  // namespace ZolmarenScreen::Platform
