// Every binary payload parser of the engine. The first byte picks the parser,
// the rest is the payload. A payload that parses must build back to the same
// bytes: the formats have exactly one spelling of each record.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "sharescreen/ShareScreenWireFormats.h"

using namespace ZolmarenScreen::ShareScreen;

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  const std::vector<uint8_t> payload(data + 1, data + size);

  switch (selector % 7) {
    case 0: {
      ShareScreenCommandHeader header;
      if (ParseShareScreenCommandPayload(payload, header)) Check(MakeShareScreenCommandPayload(header) == payload);
      break;
    }
    case 1: {
      ShareScreenFrameHeader header;
      const uint8_t* frame = nullptr;
      size_t frameSize = 0;
      if (ParseShareScreenFramePayload(payload, header, frame, frameSize)) {
        Check(frame >= payload.data() && frame + frameSize == payload.data() + payload.size());
        Check(MakeShareScreenFramePayload(header, {frame, frameSize}) == payload);
      }
      break;
    }
    case 2: {
      ShareScreenCursorState state;
      if (ParseShareScreenCursorPayload(payload, state)) {
        Check(state.x >= 0 && state.x <= 1 && state.y >= 0 && state.y <= 1);
        Check(MakeShareScreenCursorPayload(state) == payload);
      }
      break;
    }
    case 3: {
      ShareScreenCursorImage image;
      if (ParseShareScreenCursorImagePayload(payload, image)) Check(MakeShareScreenCursorImagePayload(image) == payload);
      break;
    }
    case 4: {
      ShareScreenPointerInput input;
      if (ParseShareScreenPointerInputPayload(payload, input)) {
        Check(MakeShareScreenPointerInputPayload(input) == payload);
      }
      break;
    }
    case 5: {
      ShareScreenMediaHandshake handshake;
      if (ParseShareScreenMediaHandshakePayload(payload, handshake)) {
        Check(MakeShareScreenMediaHandshakePayload(handshake) == payload);
      }
      break;
    }
    case 6: {
      ShareScreenRtpSignal signal;
      if (ParseShareScreenRtpSignalPayload(payload, signal)) Check(MakeShareScreenRtpSignalPayload(signal) == payload);
      break;
    }
  }
  return 0;
}
