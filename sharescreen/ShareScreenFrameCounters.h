#pragma once
// The frame counts of the running sender and receiver, and the rate log's
// windows over them. The frame path's threads count without a lock; the
// rate log's previous totals and the time of its last tick are under the
// object's own lock (a leaf).

#include <atomic>
#include <cstdint>

#include "platform/ThreadAnnotations.h"

namespace ZolmarenScreen::ShareScreen {

class ShareScreenFrameCounters {
 public:
  // `intervalMs`: the rate log's nominal window, used when the clock gives none.
  explicit ShareScreenFrameCounters(uint64_t intervalMs) : intervalMs_(intervalMs) {}

  // One frame counted at a stage.
  struct Count {
    uint32_t total = 0;          // with this frame
    uint32_t pFramesBefore = 0;  // a key frame: the P frames since the key frame before
  };

  // Sender: a new stream starts every count at 0.
  void ResetSender();
  // The frame header's sequence number of the next encoded frame.
  uint32_t NextSequence() { return sequence_.fetch_add(1); }
  void Captured() { captured_.fetch_add(1); }
  void CaptureDropped(uint32_t frames = 1) { drops_.fetch_add(frames); }
  void Encoded() { encoded_.fetch_add(1); }
  Count Sent(bool keyFrame) { return sent_.Add(keyFrame); }

  // Receiver: a new stream starts every count at 0.
  void ResetReceiver();
  Count Received(bool keyFrame) { return received_.Add(keyFrame); }
  Count Decoded(bool keyFrame) { return decoded_.Add(keyFrame); }
  void Rendered() { rendered_.fetch_add(1); }

  struct Totals {
    uint32_t captured = 0, encoded = 0, sent = 0, drops = 0, received = 0, decoded = 0, rendered = 0;
    bool operator==(const Totals&) const = default;
  };
  Totals Load() const;

  // The rate log's view of one window: from the previous tick to this one.
  struct Window {
    double seconds = 0;
    Totals current;
    Totals previous;
    // Frames per second of one count over the window (counts wrap).
    double Rate(uint32_t Totals::*count) const { return double(uint32_t(current.*count - previous.*count)) / seconds; }
  };
  // The first window starts now, at the present totals.
  void StartWindow(uint64_t nowMs);
  // Ends the window at `nowMs` and starts the next one there. A clock that
  // has not moved on makes it the nominal interval long.
  Window NextWindow(uint64_t nowMs);

 private:
  // A stage's frames and the P frames since its last key frame.
  class Stage {
   public:
    Count Add(bool keyFrame);
    void Reset();
    uint32_t Load() const { return total_.load(); }

   private:
    std::atomic<uint32_t> total_{0};
    std::atomic<uint32_t> pFramesSinceKeyFrame_{0};
  };

  const uint64_t intervalMs_;
  std::atomic<uint32_t> sequence_{0};
  std::atomic<uint32_t> captured_{0};
  std::atomic<uint32_t> drops_{0};
  std::atomic<uint32_t> encoded_{0};
  Stage sent_;
  Stage received_;
  Stage decoded_;
  std::atomic<uint32_t> rendered_{0};

  Platform::Mutex windowMutex_;
  Totals previous_ ZM_GUARDED_BY(windowMutex_);
  uint64_t lastTickMs_ ZM_GUARDED_BY(windowMutex_) = 0;
};

}  // namespace ZolmarenScreen::ShareScreen
