// Probe payloads from arbitrary bytes: whatever parses must build back to the
// same bytes and validate against itself.
#include <cstdlib>

#include "network/DiscoveryProbe.h"

using namespace ZolmarenScreen::Network;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  DiscoveryProbeMessage message{1, "before"};
  if (!ParseDiscoveryProbePayload(bytes, message)) {
    if (message.nonce != 1 || message.deviceId != "before") abort();
    return 0;
  }
  if (size > kDiscoveryProbeMaxPayloadSize) abort();
  if (MakeDiscoveryProbePayload(message.nonce, message.deviceId) != bytes) abort();
  if (!ValidateDiscoveryProbeResponse(bytes, message.nonce, message.deviceId)) abort();
  if (ValidateDiscoveryProbeResponse(bytes, message.nonce + 1, message.deviceId)) abort();
  return 0;
}
