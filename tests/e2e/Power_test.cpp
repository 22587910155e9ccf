// Sleep and lid on the sender, through a logind stand-in on its system bus:
// going to sleep ends the share on both sides and takes the sender off the
// link; waking brings it back, unless the lid is closed by then.

#include <gtest/gtest.h>

#include "tests/e2e/TwoInstances.h"

namespace ZolmarenScreen::Testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRunning = "[Zolmaren Screen][ShareScreen] service state changed running=YES";
constexpr const char* kStopped = "[Zolmaren Screen][ShareScreen] service state changed running=NO";

class PowerTest : public TwoInstancesTest {
 protected:
  void SetUp() override {
    if (RunCommand("/usr/bin/python3 -c 'import dbusmock' 2>/dev/null") != 0) {
      GTEST_SKIP() << "python3-dbusmock is not installed";
    }
    TwoInstancesTest::SetUp();
  }
  AppInstance::Options SenderOptions() const override {
    auto options = TwoInstancesTest::SenderOptions();
    options.logind = true;
    return options;
  }
  // The receiver no longer offers a share with the sender.
  bool ReceiverLostSender() {
    return WaitFor([&] { return !receiver_->FindRow("Extend Screen to "); }, kE2eDeadline);
  }
};

TEST_F(PowerTest, SleepEndsTheSharePausesDiscoveryAndWakeResumesUnlessTheLidIsClosed) {
  const size_t senderMark = sender_->Log().size();
  const size_t receiverMark = receiver_->Log().size();
  ASSERT_TRUE(sender_->Click("Place Virtual Display on Right"));
  // The receiver's user lets the sender's screen show there.
  ASSERT_TRUE(receiver_->AnswerQuestion("Zolmaren Screen", true));
  ASSERT_NE(sender_->WaitForLog(kRunning, senderMark), std::string::npos);
  ASSERT_NE(receiver_->WaitForLog(kRunning, receiverMark), std::string::npos);

  // Sleep: the share ends on both sides, the virtual display goes, the
  // sender pauses its network and the receiver loses it.
  ASSERT_TRUE(sender_->PrepareForSleep(true));
  EXPECT_NE(sender_->WaitForLog(kStopped, senderMark), std::string::npos);
  EXPECT_NE(receiver_->WaitForLog(kStopped, receiverMark), std::string::npos);
  EXPECT_TRUE(WaitFor([&] { return sender_->Monitors().size() == 1; }, kE2eDeadline));
  EXPECT_TRUE(WaitFor([&] { return sender_->ShowsRow("Discovery paused (sleep)"); }, kE2eDeadline));
  EXPECT_TRUE(ReceiverLostSender());

  // Wake: the two find each other again.
  ASSERT_TRUE(sender_->PrepareForSleep(false));
  EXPECT_TRUE(WaitUntilBothListEachOther());

  // Sleep again and close the lid meanwhile: waking keeps the network paused.
  const size_t lidMark = sender_->Log().size();
  ASSERT_TRUE(sender_->PrepareForSleep(true));
  ASSERT_TRUE(WaitFor([&] { return sender_->ShowsRow("Discovery paused (sleep)"); }, kE2eDeadline));
  ASSERT_TRUE(sender_->SetLidClosed(true));
  ASSERT_TRUE(sender_->PrepareForSleep(false));
  EXPECT_NE(sender_->WaitForLog("pause network reason=system did wake; lid closed", lidMark), std::string::npos);
  EXPECT_TRUE(WaitFor([&] { return sender_->ShowsRow("Discovery paused (lid closed)"); }, kE2eDeadline));
  EXPECT_TRUE(ReceiverLostSender());

  // Lid open, and the next wake brings discovery back.
  ASSERT_TRUE(sender_->SetLidClosed(false));
  ASSERT_TRUE(sender_->PrepareForSleep(true));
  ASSERT_TRUE(sender_->PrepareForSleep(false));
  EXPECT_TRUE(WaitUntilBothListEachOther());
}

}  // namespace
}  // namespace ZolmarenScreen::Testing
