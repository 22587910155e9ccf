#include "sharescreen/ShareScreenTimeSync.h"

namespace ZolmarenScreen::ShareScreen {

bool CalculateShareScreenTimeSyncSample(uint64_t t1, uint64_t t2, uint64_t t3, uint64_t t4,
                                        ShareScreenTimeSyncSample& sample) {
  sample = {};
  constexpr uint64_t kTopBit = uint64_t{1} << 63;
  if (((t1 | t2 | t3 | t4) & kTopBit) != 0) return false;
  if (t3 < t2 || t4 < t1) return false;
  const uint64_t roundTrip = t4 - t1;
  const uint64_t senderTime = t3 - t2;
  if (roundTrip < senderTime) return false;
  // offset = ((t2 - t1) + (t3 - t4)) / 2, truncated towards zero. Each
  // difference fits 64 signed bits since every timestamp is below 2^63, but
  // their sum may not; halving each first is exact when they share a sign.
  const int64_t a = static_cast<int64_t>(t2) - static_cast<int64_t>(t1);
  const int64_t b = static_cast<int64_t>(t3) - static_cast<int64_t>(t4);
  if ((a < 0) != (b < 0)) {
    sample.offset = (a + b) / 2;
  } else {
    sample.offset = a / 2 + b / 2 + (a % 2 + b % 2) / 2;
  }
  sample.rtt = roundTrip - senderTime;
  return true;
}

void ShareScreenTimeSyncAccumulator::Reset() {
  count_ = 0;
  hasBest_ = false;
  best_ = {};
}

bool ShareScreenTimeSyncAccumulator::AddSample(const ShareScreenTimeSyncSample& sample) {
  if (capacity_ == 0 || count_ >= capacity_) return false;
  ++count_;
  if (!hasBest_ || sample.rtt < best_.rtt) {
    best_ = sample;
    hasBest_ = true;
  }
  return true;
}

bool ShareScreenTimeSyncAccumulator::BestSample(ShareScreenTimeSyncSample& sample) const {
  if (!hasBest_) {
    sample = {};
    return false;
  }
  sample = best_;
  return true;
}

}  // namespace ZolmarenScreen::ShareScreen
