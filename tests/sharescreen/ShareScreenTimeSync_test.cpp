#include "sharescreen/ShareScreenTimeSync.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace ZolmarenScreen::ShareScreen {
namespace {

constexpr uint64_t kTopBit = uint64_t{1} << 63;

TEST(TimeSyncTest, Sample) {
  struct Case {
    const char* name;
    uint64_t t1, t2, t3, t4;
    bool valid;
    int64_t offset;
    uint64_t rtt;
  } cases[] = {
      {"sender ahead", 1000, 5000, 5100, 1300, true, 3900, 200},
      {"sender slower than the round trip", 1000, 5000, 5400, 1300, false, 0, 0},
      {"negative offset truncated towards zero", 10, 5, 6, 14, true, -6, 3},
      {"identical clocks, no sender time", 100, 150, 150, 200, true, 0, 100},
      {"sender time equals the round trip", 100, 500, 600, 200, true, 400, 0},
      {"response sent before the request arrived", 100, 600, 500, 900, false, 0, 0},
      {"response received before the request left", 900, 500, 600, 100, false, 0, 0},
      {"top bit in t1", kTopBit | 1, 5, 6, 14, false, 0, 0},
      {"top bit in t3", 10, 5, kTopBit | 6, 14, false, 0, 0},
      {"largest allowed values", kTopBit - 10, kTopBit - 6, kTopBit - 5, kTopBit - 1, true, 0, 8},
      {"sender far ahead", 0, kTopBit - 2, kTopBit - 1, 1, true, (int64_t)(kTopBit - 2), 0},
      {"odd halves of opposite signs", 0, 3, 3, 4, true, 1, 4},
      {"sender far behind", kTopBit - 1000, 0, 10, kTopBit - 900, true, -(int64_t)(kTopBit - 950 - 5), 90},
  };
  for (const auto& c : cases) {
    ShareScreenTimeSyncSample sample{77, 77};
    EXPECT_EQ(CalculateShareScreenTimeSyncSample(c.t1, c.t2, c.t3, c.t4, sample), c.valid) << c.name;
    EXPECT_EQ(sample.offset, c.offset) << c.name;
    EXPECT_EQ(sample.rtt, c.rtt) << c.name;
  }
}

TEST(TimeSyncTest, AccumulatorKeepsTheShortestRoundTripUntilFull) {
  ShareScreenTimeSyncAccumulator accumulator(5);
  ShareScreenTimeSyncSample best{9, 9};
  EXPECT_FALSE(accumulator.BestSample(best));
  EXPECT_EQ(best, (ShareScreenTimeSyncSample{0, 0}));
  EXPECT_FALSE(accumulator.IsComplete());

  // The third and fifth have the same shortest round trip: the earlier stays.
  const ShareScreenTimeSyncSample samples[] = {{100, 500}, {200, 300}, {300, 200}, {400, 250}, {500, 200}};
  const int64_t bestOffsetAfter[] = {100, 200, 300, 300, 300};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_FALSE(accumulator.IsComplete()) << i;
    EXPECT_TRUE(accumulator.AddSample(samples[i])) << i;
    EXPECT_EQ(accumulator.SampleCount(), i + 1);
    ASSERT_TRUE(accumulator.BestSample(best));
    EXPECT_EQ(best.offset, bestOffsetAfter[i]) << i;
  }
  EXPECT_TRUE(accumulator.IsComplete());
  // Full: a better sample is refused and changes nothing.
  EXPECT_FALSE(accumulator.AddSample({999, 1}));
  EXPECT_EQ(accumulator.SampleCount(), 5u);
  ASSERT_TRUE(accumulator.BestSample(best));
  EXPECT_EQ(best, (ShareScreenTimeSyncSample{300, 200}));

  accumulator.Reset();
  EXPECT_EQ(accumulator.SampleCount(), 0u);
  EXPECT_FALSE(accumulator.IsComplete());
  EXPECT_FALSE(accumulator.BestSample(best));
  // After a reset a worse sample than the old best becomes the best.
  EXPECT_TRUE(accumulator.AddSample({-5, 9000}));
  ASSERT_TRUE(accumulator.BestSample(best));
  EXPECT_EQ(best, (ShareScreenTimeSyncSample{-5, 9000}));
}

TEST(TimeSyncTest, AccumulatorOfNoCapacityTakesNothing) {
  ShareScreenTimeSyncAccumulator accumulator(0);
  EXPECT_FALSE(accumulator.AddSample({1, 1}));
  EXPECT_FALSE(accumulator.IsComplete());
  ShareScreenTimeSyncSample best;
  EXPECT_FALSE(accumulator.BestSample(best));
}

}  // namespace
}  // namespace ZolmarenScreen::ShareScreen
