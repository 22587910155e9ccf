#pragma once
// Clock offset between a receiver and its sender, measured by request and
// response exchanges that carry four timestamps: t1 request sent and t4
// response received on the receiver's clock, t2 request received and t3
// response sent on the sender's clock (all microseconds). The receiver keeps
// the sample with the shortest round trip of a fixed number of exchanges.
// Stateless functions and a plain value type: callers do the locking.

#include <cstddef>
#include <cstdint>

namespace ZolmarenScreen::ShareScreen {

struct ShareScreenTimeSyncSample {
  int64_t offset = 0;  // sender clock minus receiver clock, microseconds
  uint64_t rtt = 0;    // round trip without the sender's own time, microseconds
  bool operator==(const ShareScreenTimeSyncSample&) const = default;
};

// Zeroes `sample`, then fills it and returns true unless the timestamps are
// impossible: t3 < t2, t4 < t1, a timestamp with its top bit set, or a sender
// that took longer than the whole round trip. The offset is divided by two
// with truncation towards zero.
bool CalculateShareScreenTimeSyncSample(uint64_t t1, uint64_t t2, uint64_t t3, uint64_t t4,
                                        ShareScreenTimeSyncSample& sample);

class ShareScreenTimeSyncAccumulator {
 public:
  explicit ShareScreenTimeSyncAccumulator(size_t capacity) : capacity_(capacity) {}

  void Reset();
  // False when the capacity is 0 or already reached. A sample becomes the best
  // only with a strictly shorter round trip than the best so far.
  bool AddSample(const ShareScreenTimeSyncSample& sample);
  bool IsComplete() const { return capacity_ != 0 && count_ >= capacity_; }
  size_t SampleCount() const { return count_; }
  // Copies the best sample; without one zeroes `sample` and returns false.
  bool BestSample(ShareScreenTimeSyncSample& sample) const;

 private:
  size_t capacity_;
  size_t count_ = 0;
  bool hasBest_ = false;
  ShareScreenTimeSyncSample best_;
};

}  // namespace ZolmarenScreen::ShareScreen
