#pragma once
// A question to the local user before something acts for a peer: a small
// window with the question as plain text, a line counting down the seconds
// left before it answers by itself, and two buttons. It is not modal to the
// main loop: everything else keeps running while it waits.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace ZolmarenScreen::Platform {

enum class ConsentAnswer {
  Allow,
  Deny,
  TimedOut,     // no answer within the time given; the window closed itself
  Unavailable,  // no display to ask on
};

const char* ConsentAnswerName(ConsentAnswer answer);

struct ConsentQuestion {
  std::string title;
  std::string text;  // shown as it stands, never as markup
  std::string allowLabel = "Allow";
  std::string denyLabel = "Deny";
  std::chrono::milliseconds timeout{8000};  // then the answer is TimedOut
};

// Shows the question from the main queue; `done` runs exactly once, on the
// main thread. Any thread may call it. Returns the question's ticket.
uint64_t AskConsent(ConsentQuestion question, std::function<void(ConsentAnswer)> done);

// Closes the question if it is still open (its `done` runs with Deny): the
// request it was about has gone away. Any thread.
void WithdrawConsentQuestion(uint64_t ticket);

// The application is ending: every open question closes with Deny, and any
// asked from now on is answered Unavailable without a window. Main thread.
void WithdrawAllConsentQuestions();

}  // namespace ZolmarenScreen::Platform
