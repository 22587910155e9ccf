#pragma once
// Turns a received packet type and payload into a packet object. Without a
// registered creator a type becomes a RawPacket, which is what the system
// receives throughout. Shared by the network manager, the TCP server and every
// connection; safe to use from every receive thread at once.

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "network/Packet.h"

namespace ZolmarenScreen::Network {

class PacketFactory {
 public:
  using Creator = std::function<std::unique_ptr<Packet>()>;

  PacketFactory() = default;
  virtual ~PacketFactory() = default;
  PacketFactory(const PacketFactory&) = delete;
  PacketFactory& operator=(const PacketFactory&) = delete;

  // A new packet of `type` holding the payload, or null when the creator gave
  // none or the payload was refused.
  virtual std::unique_ptr<Packet> Create(uint32_t type, const uint8_t* data, size_t length) const;

  // An empty creator is ignored (it does not remove one already there).
  void Register(uint32_t type, Creator creator);
  void Unregister(uint32_t type);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<uint32_t, Creator> creators_;
};

}  // namespace ZolmarenScreen::Network
