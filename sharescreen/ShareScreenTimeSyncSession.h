#pragma once
// The receiver's side of one time synchronisation: the request on its way,
// the exchanges so far, and once all of them are in, the result that each
// decoded frame reads (the sender's clock minus this one's, with the round
// trip it was measured over). Owns its state and its lock (a leaf); the
// engine sends the requests and logs.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/ThreadAnnotations.h"
#include "sharescreen/ShareScreenTimeSync.h"

namespace ZolmarenScreen::ShareScreen {

class ShareScreenTimeSyncSession {
 public:
  explicit ShareScreenTimeSyncSession(size_t samples) : samples_(samples), accumulator_(samples) {}

  size_t Samples() const { return samples_; }
  // Forgets the request on its way, the samples and the result.
  void Reset();

  struct Request {
    uint32_t requestId = 0;  // never 0
    size_t sampleNumber = 0;
  };
  // The next request, sent at `t1` (this clock): none while one is on its
  // way or when every sample is in.
  std::optional<Request> NextRequest(uint64_t t1);
  // The request could not be sent: it is no longer waited for.
  void RequestNotSent(uint32_t requestId);

  struct Response {
    enum class Kind {
      Ignored,   // not the answer to the request on its way (`pendingRequestId`)
      Rejected,  // the answer, with impossible timestamps; the request is done
      Counted,   // a sample (`sample`, the `count`th); `complete` with the last
      Full,      // every sample was in already
    };
    Kind kind = Kind::Ignored;
    uint32_t pendingRequestId = 0;
    ShareScreenTimeSyncSample sample;
    size_t count = 0;
    bool complete = false;
    ShareScreenTimeSyncSample best;  // with `complete`
  };
  // The sender's answer to `requestId`, echoing `t1`, with its own t2 and t3,
  // received at `t4` on this clock.
  Response TakeResponse(uint32_t requestId, uint64_t t1, uint64_t t2, uint64_t t3, uint64_t t4);

  struct Result {
    bool synchronized = false;
    int64_t offsetUs = 0;      // sender clock minus receiver clock
    uint64_t roundTripUs = 0;  // of the sample the offset comes from
  };
  Result Current();

 private:
  const size_t samples_;
  Platform::Mutex mutex_;
  uint32_t requestCounter_ ZM_GUARDED_BY(mutex_) = 0;
  uint32_t pendingRequestId_ ZM_GUARDED_BY(mutex_) = 0;
  uint64_t pendingT1_ ZM_GUARDED_BY(mutex_) = 0;
  ShareScreenTimeSyncAccumulator accumulator_ ZM_GUARDED_BY(mutex_);
  Result result_ ZM_GUARDED_BY(mutex_);
};

}  // namespace ZolmarenScreen::ShareScreen
