#include "sharescreen/ShareScreenFrameCounters.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace ZolmarenScreen::ShareScreen {
namespace {

using Totals = ShareScreenFrameCounters::Totals;

void Count(ShareScreenFrameCounters& counters, uint32_t frames) {
  for (uint32_t i = 0; i < frames; ++i) {
    counters.Captured();
    counters.Encoded();
    counters.Sent(i == 0);
    counters.Received(i == 0);
    counters.Decoded(i == 0);
    counters.Rendered();
  }
}

TEST(ShareScreenFrameCounters, EachWindowRunsFromThePreviousTick) {
  ShareScreenFrameCounters counters(2000);
  Count(counters, 7);  // before the log starts: in no window
  counters.StartWindow(10'000);
  struct Tick {
    const char* name;
    uint64_t atMs;
    uint32_t frames;  // counted since the tick before
    double seconds;
    double fps;
  } ticks[] = {
      {"on time", 12'000, 60, 2.0, 30.0},
      {"late timer", 15'000, 90, 3.0, 30.0},
      {"early timer", 15'500, 30, 0.5, 60.0},
      {"clock did not move: the nominal interval", 15'500, 10, 2.0, 5.0},
      {"clock went back: the nominal interval", 15'400, 0, 2.0, 0.0},
  };
  uint32_t total = 7;
  for (const auto& t : ticks) {
    Count(counters, t.frames);
    total += t.frames;
    const auto window = counters.NextWindow(t.atMs);
    EXPECT_DOUBLE_EQ(window.seconds, t.seconds) << t.name;
    for (auto count :
         {&Totals::captured, &Totals::encoded, &Totals::sent, &Totals::received, &Totals::decoded, &Totals::rendered}) {
      EXPECT_DOUBLE_EQ(window.Rate(count), t.fps) << t.name;
      EXPECT_EQ(window.current.*count, total) << t.name;
    }
    EXPECT_DOUBLE_EQ(window.Rate(&Totals::drops), 0.0) << t.name;
  }
}

TEST(ShareScreenFrameCounters, AKeyFrameTellsThePFramesSinceTheOneBefore) {
  ShareScreenFrameCounters counters(2000);
  const bool keyFrames[] = {true, false, false, false, true, true, false, true};
  const uint32_t before[] = {0, 0, 0, 0, 3, 0, 0, 1};
  for (size_t i = 0; i < 8; ++i) {
    const auto sent = counters.Sent(keyFrames[i]);
    EXPECT_EQ(sent.total, i + 1);
    EXPECT_EQ(sent.pFramesBefore, before[i]) << i;
  }
  counters.Decoded(false);
  counters.Decoded(false);
  counters.ResetReceiver();
  EXPECT_EQ(counters.Decoded(true).pFramesBefore, 0u) << "a new stream forgets the P frames of the last";
}

}  // namespace
}  // namespace ZolmarenScreen::ShareScreen
