// Frames from arbitrary bytes: the header check, the factory and a round trip
// of every frame that passes.
#include <cstdlib>

#include "network/Packet.h"
#include "network/PacketFactory.h"

using namespace ZolmarenScreen::Network;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static PacketFactory factory;
  PacketHeader header;
  const bool valid = Packet::TryReadHeader(data, size, header);
  if (size >= kPacketHeaderSize && valid != (header.length >= 8 && header.length <= kMaxPacketLength)) abort();
  if (!valid || header.length > size) return 0;
  const size_t payloadLength = header.length - kPacketHeaderSize;
  auto packet = factory.Create(header.type, data + kPacketHeaderSize, payloadLength);
  if (!packet || packet->Type() != header.type) abort();
  auto frame = packet->Serialize();
  if (frame.size() != header.length) abort();
  for (size_t i = 0; i < frame.size(); ++i) {
    if (frame[i] != data[i]) abort();
  }
  return 0;
}
