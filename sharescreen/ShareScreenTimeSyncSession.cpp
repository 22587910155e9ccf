#include "sharescreen/ShareScreenTimeSyncSession.h"

namespace ZolmarenScreen::ShareScreen {

void ShareScreenTimeSyncSession::Reset() {
  Platform::MutexLock lock(mutex_);
  pendingRequestId_ = 0;
  pendingT1_ = 0;
  accumulator_.Reset();
  result_ = {};
}

std::optional<ShareScreenTimeSyncSession::Request> ShareScreenTimeSyncSession::NextRequest(uint64_t t1) {
  Platform::MutexLock lock(mutex_);
  if (pendingRequestId_ != 0 || accumulator_.IsComplete()) return std::nullopt;
  uint32_t id = ++requestCounter_;
  if (id == 0) id = ++requestCounter_;
  pendingRequestId_ = id;
  pendingT1_ = t1;
  return Request{id, accumulator_.SampleCount() + 1};
}

void ShareScreenTimeSyncSession::RequestNotSent(uint32_t requestId) {
  Platform::MutexLock lock(mutex_);
  if (pendingRequestId_ != requestId) return;
  pendingRequestId_ = 0;
  pendingT1_ = 0;
}

ShareScreenTimeSyncSession::Response ShareScreenTimeSyncSession::TakeResponse(uint32_t requestId, uint64_t t1,
                                                                              uint64_t t2, uint64_t t3, uint64_t t4) {
  using Kind = Response::Kind;
  Platform::MutexLock lock(mutex_);
  Response response;
  if (requestId == 0 || requestId != pendingRequestId_ || t1 != pendingT1_) {
    response.pendingRequestId = pendingRequestId_;
    return response;
  }
  const bool valid = CalculateShareScreenTimeSyncSample(pendingT1_, t2, t3, t4, response.sample);
  pendingRequestId_ = 0;
  pendingT1_ = 0;
  if (!valid) {
    response.kind = Kind::Rejected;
    return response;
  }
  if (!accumulator_.AddSample(response.sample)) {
    response.kind = Kind::Full;
    return response;
  }
  response.kind = Kind::Counted;
  response.count = accumulator_.SampleCount();
  response.complete = accumulator_.IsComplete();
  if (response.complete && accumulator_.BestSample(response.best)) {
    result_ = {true, response.best.offset, response.best.rtt};
  }
  return response;
}

ShareScreenTimeSyncSession::Result ShareScreenTimeSyncSession::Current() {
  Platform::MutexLock lock(mutex_);
  return result_;
}

}  // namespace ZolmarenScreen::ShareScreen
