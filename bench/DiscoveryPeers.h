#pragma once
// Peers for the discovery benchmarks: N instances announced on one host of
// the private test link (one avahi-publish each), and one small process in
// that host's namespace that answers the discovery probes of all of them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "network/DiscoveryProbe.h"
#include "network/Packet.h"
#include "tests/support/AvahiTestLan.h"

namespace ZolmarenScreen::Bench {

inline constexpr uint16_t kPeerBasePort = 41000;  // peer i answers on kPeerBasePort + i

inline std::string PeerId(size_t i) { return "bench-peer-" + std::to_string(i); }

inline bool EnterNamespace(const std::string& name) {
  const int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool entered = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return entered;
}

// Answers the discovery probe of peer i on port kPeerBasePort + i, all N in
// one poll loop, until killed.
[[noreturn]] inline void RunResponder(size_t count) {
  using namespace Network;
  struct Socket {
    int fd;
    size_t peer;
    bool listening;
    std::vector<uint8_t> buffer;
  };
  std::vector<Socket> sockets;
  for (size_t i = 0; i < count; ++i) {
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(static_cast<uint16_t>(kPeerBasePort + i));
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 64) != 0) _exit(3);
    sockets.push_back({fd, i, true, {}});
  }
  for (;;) {
    std::vector<pollfd> polls;
    for (const auto& s : sockets) polls.push_back({s.fd, POLLIN, 0});
    if (poll(polls.data(), polls.size(), -1) < 0) continue;
    std::vector<Socket> added;
    for (size_t k = 0; k < polls.size(); ++k) {
      if (polls[k].revents == 0) continue;
      Socket& s = sockets[k];
      if (s.listening) {
        const int connection = accept4(s.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (connection >= 0) added.push_back({connection, s.peer, false, {}});
        continue;
      }
      uint8_t chunk[512];
      const ssize_t got = recv(s.fd, chunk, sizeof chunk, 0);
      if (got <= 0) {
        close(s.fd);
        s.fd = -1;
        continue;
      }
      s.buffer.insert(s.buffer.end(), chunk, chunk + got);
      PacketHeader header;
      if (s.buffer.size() < kPacketHeaderSize) continue;
      if (!Packet::TryReadHeader(s.buffer.data(), s.buffer.size(), header) ||
          header.length > kPacketHeaderSize + kDiscoveryProbeMaxPayloadSize) {
        close(s.fd);
        s.fd = -1;
        continue;
      }
      if (s.buffer.size() < header.length) continue;
      std::vector<uint8_t> payload(s.buffer.begin() + kPacketHeaderSize, s.buffer.begin() + header.length);
      DiscoveryProbeMessage request;
      std::vector<uint8_t> reply;
      if (header.type == kDiscoveryProbeRequestPacketType && ParseDiscoveryProbePayload(payload, request) &&
          request.deviceId == PeerId(s.peer)) {
        reply = RawPacket(kDiscoveryProbeResponsePacketType, MakeDiscoveryProbePayload(request.nonce, request.deviceId))
                    .Serialize();
      } else if (header.type == kLegacyDiscoveryPingPacketType) {
        reply = RawPacket(kLegacyDiscoveryPingPacketType, payload).Serialize();
      }
      if (!reply.empty()) (void)send(s.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      s.buffer.clear();
    }
    std::erase_if(sockets, [](const Socket& s) { return s.fd < 0; });
    sockets.insert(sockets.end(), added.begin(), added.end());
  }
}

// The responder for N peers in a forked child inside the host's namespace;
// its pid (end it with SIGTERM).
inline pid_t StartResponder(const Testing::AvahiTestLan& lan, Testing::AvahiTestLan::Host host, size_t count) {
  const pid_t child = fork();
  if (child == 0) {
    if (!EnterNamespace(lan.Namespace(host))) _exit(3);
    RunResponder(count);
  }
  return child;
}

// N peers announced on the host, as instances of the application announce
// themselves; each stays announced while its process lives.
inline std::vector<std::unique_ptr<Testing::ChildProcess>> PublishPeers(const Testing::AvahiTestLan& lan,
                                                                        Testing::AvahiTestLan::Host host,
                                                                        size_t count) {
  std::vector<std::unique_ptr<Testing::ChildProcess>> publishers;
  for (size_t i = 0; i < count; ++i) {
    publishers.push_back(lan.PublishOnHost(host, "Bench Peer " + std::to_string(i), "_zolmarenscreen._tcp",
                                           static_cast<uint16_t>(kPeerBasePort + i),
                                           {"id=" + PeerId(i), "name=Peer " + std::to_string(i), "w=1920", "h=1080",
                                            "os=1", "dp=1"}));
  }
  return publishers;
}

}  // namespace ZolmarenScreen::Bench
