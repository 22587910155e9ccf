// The negotiation message parser over arbitrary text. A message that parses
// must survive being built and parsed again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "sharescreen/ShareScreenVideoNegotiation.h"

using namespace ZolmarenScreen::ShareScreen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> payload(data, data + size);
  VideoNegotiationMessage message;
  std::string reason;
  if (!ParseVideoNegotiationPayload(payload, message, &reason)) {
    if (reason.empty()) std::abort();
    return 0;
  }
  const auto rebuilt = BuildVideoNegotiationPayload(message);
  if (rebuilt.empty()) return 0;  // the constant members may push it over the size limit
  VideoNegotiationMessage again;
  if (!ParseVideoNegotiationPayload(rebuilt, again, &reason)) std::abort();
  if (again.type != message.type || again.requestId != message.requestId ||
      again.negotiationId != message.negotiationId || again.capabilities.formats.size() !=
      message.capabilities.formats.size() || again.candidate.width != message.candidate.width) {
    std::abort();
  }
  return 0;
}
