/*
 * Follows two access rights from ungranted to granted, and one of them back again. A request for a
 * missing right returns false at once and puts the question to the handler through the main queue,
 * while a stored grant answers without asking. The steps share one list of questions and build on
 * each other, so their order matters.
 */
#include "platform/AccessRights.h"

#include <gtest/gtest.h>

#include "platform/MainQueue.h"
#include "platform/UserDefaults.h"
#include "tests/support/DisplayTestSupport.h"

namespace ZolmarenScreen::Platform {
namespace {

using namespace std::chrono_literals;

TEST(AccessRightsTest, GrantsAreStoredAndRequestsAskTheUserOnTheMainQueue) {
  Testing::UseScratchUserDefaults();
  UserDefaults::Standard().Remove(kScreenRecordingGrantKey);
  UserDefaults::Standard().Remove(kEventPostingGrantKey);
  // Nothing is granted until the user says so.
  EXPECT_FALSE(PreflightScreenCaptureAccess());
  EXPECT_FALSE(PreflightPostEventAccess());

  std::vector<AccessRight> asked;
  SetAccessRequestHandler([&](AccessRight right) {
    EXPECT_TRUE(IsMainThread());
    asked.push_back(right);
  });
  EXPECT_FALSE(RequestPostEventAccess());
  EXPECT_FALSE(RequestScreenCaptureAccess());
  // The handler runs only while the queue is pumped, in the order of the requests.
  EXPECT_TRUE(PumpMainQueueUntil([&] { return asked.size() == 2; }, 2s));
  EXPECT_EQ(asked, (std::vector<AccessRight>{AccessRight::EventPosting, AccessRight::ScreenRecording}));

  SetAccessGranted(AccessRight::EventPosting, true);
  EXPECT_TRUE(PreflightPostEventAccess());
  EXPECT_FALSE(PreflightScreenCaptureAccess());
  EXPECT_TRUE(UserDefaults::Standard().Bool(kEventPostingGrantKey));
  EXPECT_TRUE(RequestPostEventAccess());  // granted: nobody is asked
  SetAccessGranted(AccessRight::ScreenRecording, true);
  EXPECT_TRUE(PreflightScreenCaptureAccess());
  // Gives a stray question time to arrive before the count is checked.
  PumpMainQueueFor(50ms);
  EXPECT_EQ(asked.size(), 2u);

  SetAccessGranted(AccessRight::ScreenRecording, false);
  EXPECT_FALSE(PreflightScreenCaptureAccess());
  // The handler refers to the local list, so it must be gone before the test returns.
  SetAccessRequestHandler(nullptr);
  EXPECT_FALSE(RequestScreenCaptureAccess());  // no one to ask: just not granted
  PumpMainQueueFor(50ms);
}

}  // namespace
}  // namespace ZolmarenScreen::Platform
