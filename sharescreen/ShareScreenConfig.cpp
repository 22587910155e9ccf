#include "sharescreen/ShareScreenConfig.h"

#include <algorithm>

namespace ZolmarenScreen::ShareScreen {

uint32_t ShareScreenEffectiveBitrateCap(uint32_t bitrateCap) {
  if (bitrateCap == 0) return 400'000'000;
  if (bitrateCap <= 20'000'000) return 20'000'000;
  return bitrateCap;
}

uint32_t ShareScreenBitrateForSize(uint32_t width, uint32_t height, uint32_t bitrateCap) {
  const double cap = ShareScreenEffectiveBitrateCap(bitrateCap);
  const double scaled = double(width) * double(height) / 921'600.0 * 20'000'000.0;
  return uint32_t(std::min(std::max(scaled, 20'000'000.0), cap));
}

const char* RemoteSenderStartStateName(RemoteSenderStartState state) {
  switch (state) {
    case RemoteSenderStartState::Idle: return "Idle";
    case RemoteSenderStartState::Pending: return "Pending";
    case RemoteSenderStartState::Accepted: return "Accepted";
    case RemoteSenderStartState::Started: return "Started";
    case RemoteSenderStartState::Rejected: return "Rejected";
    case RemoteSenderStartState::StartFailed: return "StartFailed";
    case RemoteSenderStartState::TimedOut: return "TimedOut";
  }
  return "Unknown";
}

}  // namespace ZolmarenScreen::ShareScreen
