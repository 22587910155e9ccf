#pragma once
// Sender side: calls back when the receiver asks for a key frame with a
// picture loss indication (RFC 4585) or a full intra request (RFC 5104).
// Messages pass unchanged.

#include <functional>

#include "rtc/MediaHandler.h"

namespace rtc {

class PliHandler : public MediaHandler {
 public:
  explicit PliHandler(std::function<void()> onPli);
  void incoming(message_vector& messages, const message_callback& send) override;

 private:
  const std::function<void()> onPli_;
};

}  // namespace rtc
