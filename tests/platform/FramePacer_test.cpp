#include "platform/FramePacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace ZolmarenScreen::Platform {
namespace {

using namespace std::chrono_literals;

MonotonicTime At(double seconds) {
  return MonotonicTime{} + std::chrono::duration_cast<MonotonicClock::duration>(std::chrono::duration<double>(seconds));
}

double Seconds(MonotonicTime t) { return std::chrono::duration<double>(t - MonotonicTime{}).count(); }

// A capture loop over the given moments of change (ascending, seconds): a
// change waiting is grabbed as soon as the pacer allows, and the grab takes
// every change up to it. The moments of the grabs.
std::vector<double> Grabs(FramePacer& pacer, const std::vector<double>& changes) {
  std::vector<double> grabs;
  bool waiting = false;
  double now = 0;
  for (size_t next = 0; next < changes.size() || waiting;) {
    if (waiting) {
      const double due = std::max(now, Seconds(pacer.Due(At(now))));
      if (next == changes.size() || due <= changes[next]) {
        now = due;
        pacer.Take(At(now));
        grabs.push_back(now);
        waiting = false;
        continue;
      }
    }
    now = changes[next++];
    waiting = true;
  }
  return grabs;
}

TEST(FramePacerTest, ChangesAtTheRefreshRateAreGrabbedAsTheyCome) {
  // Drawn at 60 a second on the program's own schedule, each frame up to a
  // fifth of a refresh early or late: no change waits for the capture.
  FramePacer pacer(60);
  std::vector<double> changes;
  for (int i = 0; i < 600; ++i) changes.push_back(1.0 + (i + 0.2 * std::sin(i * 1.7)) / 60);
  const auto grabs = Grabs(pacer, changes);
  ASSERT_EQ(grabs.size(), changes.size());
  for (size_t i = 0; i < grabs.size(); ++i) EXPECT_NEAR(grabs[i], changes[i], 1e-6) << "change " << i;
}

TEST(FramePacerTest, AScreenChangingAllTheTimeIsGrabbedOnceARefresh) {
  // A player drawing each frame in pieces and a clock drawing at moments of
  // its own: some change every 4 ms for ten seconds. No more grabs than
  // refreshes.
  for (double rate : {30.0, 60.0}) {
    FramePacer pacer(rate);
    std::vector<double> changes;
    for (int i = 0; i < 2500; ++i) changes.push_back(i * 0.004);
    const auto grabs = Grabs(pacer, changes);
    const double span = grabs.back() - grabs.front();
    EXPECT_LE(double(grabs.size()), span * rate + 3) << rate;
    EXPECT_GE(double(grabs.size()), span * rate - 1) << rate;
    // Over any second, a refresh's worth and no more.
    size_t most = 0;
    for (size_t i = 0, end = 0; i < grabs.size(); ++i) {
      while (end < grabs.size() && grabs[end] < grabs[i] + 1.0) ++end;
      most = std::max(most, end - i);
    }
    EXPECT_LE(double(most), rate + 2) << rate;
  }
}

TEST(FramePacerTest, AChangeAfterAQuietSpellGoesAtOnceAndAGrabThatGaveNothingComesBack) {
  FramePacer pacer(60);
  EXPECT_EQ(pacer.Due(At(5)), At(5));
  pacer.Take(At(5));
  // Right after a frame: the near allowance holds half a frame.
  EXPECT_GT(pacer.Due(At(5.001)), At(5.001));
  pacer.GiveBack();
  EXPECT_EQ(pacer.Due(At(5.001)), At(5.001));
  // Quiet: the next change goes at once, and so does one soon after it.
  EXPECT_EQ(pacer.Due(At(9)), At(9));
  pacer.Take(At(9));
  EXPECT_EQ(pacer.Due(At(9.012)), At(9.012));
  pacer.Take(At(9.012));
  // Then the allowances are spent: the third waits, less than a refresh.
  const MonotonicTime due = pacer.Due(At(9.013));
  EXPECT_GT(due, At(9.013));
  EXPECT_LE(due, At(9.013 + 1.0 / 60));
}

TEST(FramePacerTest, ANewRateTakesEffectAtOnce) {
  FramePacer pacer(60);
  pacer.Take(At(1));
  pacer.Take(At(1));
  // Two frames at once: the next waits until the near allowance holds a
  // frame again, 1.5 / 1.1 refreshes; at 10 a second that is ten times as long.
  const double refreshes = (1.0 + 0.5) / FramePacer::kNearRefill;
  EXPECT_NEAR(Seconds(pacer.Due(At(1))), 1 + refreshes / 60, 1e-6);
  pacer.SetRate(10, At(1));
  EXPECT_NEAR(Seconds(pacer.Due(At(1))), 1 + refreshes / 10, 1e-6);
}

}  // namespace
}  // namespace ZolmarenScreen::Platform
