#pragma once
// The receiver's HEVC decoder fallback: when the decoder cannot be created at
// the stream's size, the sender is asked for the next smaller configuration
// of the list, one at a time, waiting for a key frame of the size asked for.
// Owns its state and its lock (a leaf); the engine sends and logs.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/ThreadAnnotations.h"
#include "sharescreen/ShareScreenFrameSize.h"

namespace ZolmarenScreen::ShareScreen {

class ShareScreenHevcDecoderFallback {
 public:
  // A new stream of this size (0 x 0: none).
  void Reset(uint32_t width, uint32_t height);
  // True while a configuration of this size was asked for and has not come.
  bool WaitsFor(uint32_t width, uint32_t height);
  // A frame of this size decoded: true when that completes the one asked for.
  bool Complete(uint32_t width, uint32_t height);

  // What to do after a failed decoder creation for a key frame of this size.
  struct Step {
    enum class Kind {
      None,       // no fallback for this stream
      Waiting,    // still waiting for `expected`
      Exhausted,  // nothing left (`firstTime` when not said before)
      Request,    // ask for `next`, attempt `attempt` of `total`
    };
    Kind kind = Kind::None;
    ShareScreenFrameSize expected;
    ShareScreenStreamConfig next;
    size_t attempt = 0;
    size_t total = 0;
    bool firstTime = false;
  };
  Step Advance(uint32_t width, uint32_t height);
  // The request could not be sent: nothing is waited for.
  void StopWaiting();

 private:
  Platform::Mutex mutex_;
  std::vector<ShareScreenStreamConfig> configs_ ZM_GUARDED_BY(mutex_);
  size_t index_ ZM_GUARDED_BY(mutex_) = 0;
  bool exhaustedSaid_ ZM_GUARDED_BY(mutex_) = false;
  bool waiting_ ZM_GUARDED_BY(mutex_) = false;
  ShareScreenFrameSize waitSize_ ZM_GUARDED_BY(mutex_);
};

}  // namespace ZolmarenScreen::ShareScreen
