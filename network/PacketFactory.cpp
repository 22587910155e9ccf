/*
 * Builds a packet with the creator registered for its type and has it decode the payload; a throw
 * from either step gives null.
 */
#include "network/PacketFactory.h"

namespace ZolmarenScreen::Network {

std::unique_ptr<Packet> PacketFactory::Create(uint32_t type, const uint8_t* data, size_t length) const {
  // A copy, so the creator runs unlocked: it may itself call Register, and a concurrent Unregister
  // cannot destroy it mid-call.
  Creator creator;
  {
    std::lock_guard lock(mutex_);
    auto found = creators_.find(type);
    if (found != creators_.end()) creator = found->second;
  }
  std::unique_ptr<Packet> packet;
  if (creator) {
    try {
      packet = creator();
    } catch (...) {
      return nullptr;
    }
    if (!packet) return nullptr;
  } else {
    packet = std::make_unique<RawPacket>(type);
  }
  try {
    if (!packet->Decode(data, length)) return nullptr;
  } catch (...) {
    return nullptr;  // a payload that cannot be held is refused like any other
  }
  // The creator is not told the type, so the packet gets it here, after decoding.
  packet->SetType(type);
  return packet;
}

void PacketFactory::Register(uint32_t type, Creator creator) {
  if (!creator) return;
  std::lock_guard lock(mutex_);
  creators_[type] = std::move(creator);
}

void PacketFactory::Unregister(uint32_t type) {
  std::lock_guard lock(mutex_);
  creators_.erase(type);
}

}  // namespace ZolmarenScreen::Network
