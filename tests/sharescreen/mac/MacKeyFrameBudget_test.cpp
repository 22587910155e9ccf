/*
 * Drives the key frame budget as an encoder would and checks which level it asks for, what it sets
 * on a compression session and when it has a session rebuilt. The cycle is the same throughout:
 * Configure fixes the current step, ObserveKeyFrame may move the requested level away from it, and
 * a Configure with that level closes the gap. The first tests close it by hand and without a
 * session. The fixture further down lets Encode close it through a rebuild callback, which
 * configures the same budget again, on a clock that moves only when the test moves it.
 */
#include "sharescreen/mac/MacKeyFrameBudget.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/Clock.h"
#include "tests/support/VideoTestSupport.h"

namespace ZolmarenScreen::ShareScreen {
namespace {

using Platform::CompressionProperty;
using Platform::CompressionSession;
using Platform::PixelFormat;

struct KeyFrameCase {
  const char* name;
  // Given to Reset: with it the steps run from -1 (the boost) to 11, without it from 0 to 8.
  bool extended;
  int32_t step;           // the session's step (Configure)
  float quality;          // quality given to Configure
  std::vector<size_t> keyFrames;
  int32_t expectedLevel;  // requested level afterwards
};

// Walks the budget to a step the way an encoder does: each requested level
// becomes the step of the next session.
void Reach(MacKeyFrameBudget& budget, int32_t step, float quality) {
  budget.Configure(nullptr, 0, 60, 20000000, quality, 0);
  if (step == -1) {
    // Three small key frames in a row make the budget ask for -1; the loop below then enters it
    // with a single Configure.
    for (int i = 0; i < 3; ++i) budget.ObserveKeyFrame(1000);
  }
  // One step is climbed per pass, so step 11 takes 11 passes; the bound ends the loop if the
  // budget stops moving, and the caller checks the step reached.
  for (int i = 0; i < 12 && budget.Step() != step; ++i) {
    if (step > 0) budget.ObserveKeyFrame(700000);
    // Needed between two reports: while the requested level differs from the step, further key
    // frames are ignored.
    budget.Configure(nullptr, budget.RequestedLevel(), 60, 20000000, quality, 0);
  }
}

TEST(MacKeyFrameBudgetTest, KeyFrameSizesMoveTheRequestedLevel) {
  // At 60 fps and 20000000 bit/s the target is 600000 bytes, and a key frame counts as small below
  // half of it. So 299999, 299999, 300000, 299999, 299999 counts 1, 2, 0, 1, 2 and asks for
  // nothing; a third small one after the restart would ask for -1.
  const KeyFrameCase cases[] = {
      {"exactly the target raises the step", false, 0, 0.7f, {600000}, 1},
      {"one byte below stays", false, 0, 0.7f, {599999}, 0},
      {"a pending change ignores further reports", false, 0, 0.7f, {600000, 900000}, 1},
      {"highest plain step", false, 8, 0.7f, {700000}, 8},
      {"extended steps go on to 9", true, 8, 0.7f, {700000}, 9},
      {"extended steps end at 11", true, 11, 0.7f, {700000}, 11},
      {"three small key frames ask for the boost", true, 0, 0.7f, {299999, 299999, 299999}, -1},
      {"a large-enough key frame restarts the count", true, 0, 0.7f, {299999, 299999, 300000, 299999, 299999}, 0},
      {"... and the third after it asks", true, 0, 0.7f, {299999, 300000, 299999, 299999, 299999}, -1},
      {"no boost without extended steps", false, 0, 0.7f, {1000, 1000, 1000, 1000}, 0},
      {"no boost when the quality is already high", true, 0, 0.9f, {1000, 1000, 1000}, 0},
      {"no boost above step 0", true, 2, 0.7f, {1000, 1000, 1000}, 2},
      {"from the boost a large key frame asks for step 0", true, -1, 0.7f, {600000}, 0},
  };
  for (const KeyFrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    MacKeyFrameBudget budget;
    budget.Reset(c.extended);
    Reach(budget, c.step, c.quality);
    ASSERT_EQ(budget.Step(), c.step);
    for (size_t bytes : c.keyFrames) budget.ObserveKeyFrame(bytes);
    EXPECT_EQ(budget.RequestedLevel(), c.expectedLevel);
  }
}

TEST(MacKeyFrameBudgetTest, BoostIsAskedOnceUntilReset) {
  MacKeyFrameBudget budget;
  budget.Reset(true);
  budget.Configure(nullptr, 0, 60, 20000000, 0.7f, 0);
  for (int i = 0; i < 3; ++i) budget.ObserveKeyFrame(1000);
  ASSERT_EQ(budget.RequestedLevel(), -1);
  budget.Configure(nullptr, -1, 60, 20000000, 0.7f, 0);
  budget.ObserveKeyFrame(600000);
  ASSERT_EQ(budget.RequestedLevel(), 0);
  budget.Configure(nullptr, 0, 60, 20000000, 0.7f, 0);
  // Two more small key frames than a first boost takes, yet no request: leaving the boost does not
  // make it available again, Reset does.
  for (int i = 0; i < 5; ++i) budget.ObserveKeyFrame(1000);
  EXPECT_EQ(budget.RequestedLevel(), 0);
  budget.Reset(true);
  budget.Configure(nullptr, 0, 60, 20000000, 0.7f, 0);
  for (int i = 0; i < 3; ++i) budget.ObserveKeyFrame(1000);
  EXPECT_EQ(budget.RequestedLevel(), -1);
  EXPECT_FALSE(budget.CanRetry());
}

// The callback keeps the raw pointer, so the vector must outlive the session; with null nothing is
// recorded. An entry is true for a key frame, that is, a sample not marked notSync.
CompressionSession::Ref SmallSession(std::vector<bool>* keyFrames = nullptr) {
  Platform::CompressionSessionSpec spec{64, 64, Platform::kVideoCodecH264, true,
                                        PixelFormat::YUV420BiPlanarVideoRange, false};
  CompressionSession::Ref session;
  CompressionSession::Create(
      spec,
      [keyFrames](Platform::VideoStatus status, const Platform::EncodedVideoSample* sample,
                  Platform::VideoFrameReference) {
        if (keyFrames && status == 0 && sample) keyFrames->push_back(!sample->attachments[0].notSync);
      },
      &session);
  return session;
}

// Reads integer and floating-point properties alike. -1 means the property could not be read or is
// no number, which is how the table below recognises one left unset.
double Number(const CompressionSession::Ref& session, CompressionProperty key) {
  Platform::VideoPropertyValue value;
  if (session->CopyProperty(key, &value) != 0) return -1;
  if (auto* i = std::get_if<int64_t>(&value)) return double(*i);
  if (auto* d = std::get_if<double>(&value)) return *d;
  return -1;
}

TEST(MacKeyFrameBudgetTest, ConfigureSetsTheStepsProperties) {
  struct Case {
    int32_t step;
    float quality;
    double bitrate;  // -1: not set
    double sessionQuality;
    double minQP;
  };
  // The bit rates fit 20000000 x 0.8^step: step 3 gives 10240000, and step 8 gives 3355443.2,
  // which steps 9 to 11 keep while their quality goes on falling. The minimum QP fits 27 + 3 x
  // step up to 51, so step 3 gives 36 and step 8 reaches the limit.
  const Case cases[] = {
      {0, 0.8f, -1, -1, -1},
      {-1, 0.8f, -1, 0.90, -1},
      {3, 0.8f, 10240000, 0.65, 36},
      {1, 0.3f, 16000000, 0.3, 30},    // a quality at or below 0.4 is kept
      {8, 0.8f, 3355443, 0.4, 51},
      {9, 0.8f, 3355443, 0.30, 51},
      {10, 0.8f, 3355443, 0.25, 51},
      {11, 0.8f, 3355443, 0.20, 51},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    CompressionSession::Ref session = SmallSession();
    ASSERT_TRUE(session);
    MacKeyFrameBudget budget;
    budget.Reset(true);
    budget.Configure(session, c.step, 60, 20000000, c.quality, 0);
    EXPECT_EQ(budget.Step(), c.step);
    // The tolerance of 1 absorbs the fraction lost when a rate such as 3355443.2 is stored as a
    // whole number.
    EXPECT_NEAR(Number(session, CompressionProperty::AverageBitRate), c.bitrate, 1.0);
    EXPECT_NEAR(Number(session, CompressionProperty::Quality), c.sessionQuality, 1e-6);
    EXPECT_EQ(Number(session, CompressionProperty::MinAllowedFrameQP), c.minQP);
    EXPECT_EQ(Number(session, CompressionProperty::MaxAllowedFrameQP), c.step >= 1 ? 51 : -1);
    session->Invalidate();
  }
}

// The step's minimum QP acts as a floor: at step 5 it is 42, so 20 is raised, while 45 at step 1
// is already above 30. A base of 0 stays 0 at any floor, and step 0 raises nothing.
TEST(MacKeyFrameBudgetTest, BaseFrameQPPerStep) {
  EXPECT_EQ(MacKeyFrameBudget::BaseFrameQPForStep(20, 5), 42u);
  EXPECT_EQ(MacKeyFrameBudget::BaseFrameQPForStep(20, 0), 20u);
  EXPECT_EQ(MacKeyFrameBudget::BaseFrameQPForStep(45, 1), 45u);
  EXPECT_EQ(MacKeyFrameBudget::BaseFrameQPForStep(0, 5), 0u);
  EXPECT_EQ(MacKeyFrameBudget::MinimumQPForStep(3), 36u);
  EXPECT_EQ(MacKeyFrameBudget::MinimumQPForStep(9), 51u);
}

class BudgetEncodeTest : public ::testing::Test {
 protected:
  // Declared before the override that refers to it, so it is built first and destroyed last;
  // keyFrames_ likewise precedes session_, whose callback writes to it.
  Platform::ManualClock clock_;
  Platform::ScopedClockOverride override_{clock_};
  std::vector<bool> keyFrames_;
  std::vector<int32_t> rebuilds_;
  bool rebuildSucceeds_ = true;
  MacKeyFrameBudget budget_;
  CompressionSession::Ref session_;
  Platform::PixelBufferRef picture_ = Testing::MakeYCbCrPicture(PixelFormat::YUV420BiPlanarVideoRange, 64, 64);

  MacKeyFrameBudget::RebuildFunction Rebuild() {
    return [this](int32_t level) -> CompressionSession::Ref {
      // Recorded before the outcome is known, so failed attempts count too.
      rebuilds_.push_back(level);
      // The boost level fails even when rebuilds succeed, which forces the fallback to step 0. A
      // failure leaves both the old session and the budget's step as they were.
      if (!rebuildSucceeds_ || level == -1) return nullptr;
      if (session_) session_->Invalidate();
      session_ = SmallSession(&keyFrames_);
      // Makes the requested level the current step; without it the change would stay pending and
      // later key frames would be ignored.
      budget_.Configure(session_, level, 30, 1000000, 0.7f, 0);
      return session_;
    };
  }
  bool Encode(bool force = false) { return budget_.Encode(session_, picture_, force, 5, Rebuild()); }
};

TEST_F(BudgetEncodeTest, RebuildsAtMostOncePerSecond) {
  budget_.Reset(false);
  session_ = SmallSession(&keyFrames_);
  budget_.Configure(session_, 0, 30, 1000000, 0.7f, 0);
  EXPECT_TRUE(Encode(true));
  EXPECT_TRUE(Encode());
  EXPECT_FALSE(budget_.CanRetry());
  budget_.ObserveKeyFrame(700000);
  EXPECT_TRUE(Encode());  // rebuilt at step 1, forced key frame
  EXPECT_EQ(rebuilds_, std::vector<int32_t>({1}));
  EXPECT_TRUE(budget_.CanRetry());
  budget_.ObserveKeyFrame(700000);
  // The limit is measured from the last rebuild: 999 ms is still too early, and the 1 ms added
  // below makes the full second.
  clock_.Advance(std::chrono::milliseconds(999));
  EXPECT_TRUE(Encode());  // waits: the current session takes it
  EXPECT_EQ(rebuilds_.size(), 1u);
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(Encode());
  EXPECT_EQ(rebuilds_, std::vector<int32_t>({1, 2}));
  EXPECT_EQ(budget_.Step(), 2);
  // Each new session begins with a key frame; the frame that waited did not
  // get one.
  EXPECT_EQ(keyFrames_, std::vector<bool>({true, false, true, false, true}));
  session_->Invalidate();
}

TEST_F(BudgetEncodeTest, FailedRebuildDropsFramesAndRetriesAfterASecond) {
  budget_.Reset(true);
  session_ = SmallSession(&keyFrames_);
  budget_.Configure(session_, 0, 30, 1000000, 0.7f, 0);
  for (int i = 0; i < 3; ++i) budget_.ObserveKeyFrame(1000);
  ASSERT_EQ(budget_.RequestedLevel(), -1);
  // The boost session fails: step 0 is built at once instead.
  EXPECT_TRUE(Encode());
  EXPECT_EQ(rebuilds_, std::vector<int32_t>({-1, 0}));
  EXPECT_EQ(budget_.RequestedLevel(), 0);

  budget_.ObserveKeyFrame(800000);
  rebuildSucceeds_ = false;
  // The fallback above counted as a rebuild, so the next attempt needs a full second.
  clock_.Advance(std::chrono::seconds(1));
  session_->Invalidate();
  // With no session left, a frame that cannot trigger a successful rebuild has nothing to take it.
  session_ = nullptr;
  EXPECT_FALSE(Encode());  // rebuild fails: no session, frame dropped
  EXPECT_FALSE(Encode());  // not yet a second later: dropped without trying
  // Levels -1, 0 and 1: the failed attempt also starts the one-second wait, so the second frame
  // added none.
  EXPECT_EQ(rebuilds_.size(), 3u);
  rebuildSucceeds_ = true;
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(Encode());
  // The request for step 1 outlived the failure and is tried again unchanged.
  EXPECT_EQ(rebuilds_.back(), 1);
  session_->Invalidate();
}

}  // namespace
}  // namespace ZolmarenScreen::ShareScreen
