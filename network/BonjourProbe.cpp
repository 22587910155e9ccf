// The probe task: candidates in order, one TCP probe per address, the
// winner, and the summary line. Runs on a utility worker; touches no state of
// the discovery manager.

#include "network/BonjourProbe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>

#include "log/ZolmarenLog.h"
#include "network/BonjourDiscoveryManagerImpl.h"
#include "network/DiscoveryProbe.h"
#include "network/MacNetworkUtility.h"
#include "network/Packet.h"
#include "platform/DnsSd.h"
#include "platform/MainQueue.h"

namespace ZolmarenScreen::Network {
namespace {

using SteadyClock = std::chrono::steady_clock;

// After the first address of a host name, how long more addresses may take.
constexpr auto kHostAddressSettle = std::chrono::milliseconds(100);

class ScopedSocket {
 public:
  explicit ScopedSocket(int fd) : fd_(fd) {}
  ~ScopedSocket() {
    if (fd_ >= 0) close(fd_);
  }
  ScopedSocket(const ScopedSocket&) = delete;
  ScopedSocket& operator=(const ScopedSocket&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

bool SendProbeBytes(int socket, const std::vector<uint8_t>& bytes, ProbeDeadline deadline) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    if (!WaitForProbeSocket(socket, true, deadline)) return false;
    const ssize_t count = send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (count > 0) {
      sent += static_cast<size_t>(count);
    } else if (count == 0) {
      return false;
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return false;
    }
  }
  return true;
}

std::optional<in6_addr> NumericIpv6(const std::string& address) {
  in6_addr parsed{};
  const std::string plain = StripScope(address);
  if (plain.empty() || inet_pton(AF_INET6, plain.c_str(), &parsed) != 1) return std::nullopt;
  return parsed;
}

}  // namespace

int EndpointInterfacePreference(const BonjourDiscoveryEndpoint& endpoint) {
  if (endpoint.interfaceName == "bridge0") return 0;
  if (endpoint.interfaceName.compare(0, 6, "bridge") == 0 && endpoint.interfaceName.size() >= 6) return 1;
  return 2;
}

uint64_t NextProbeNonce() {
  // The clock XOR the count alone repeats: two threads reading nearby
  // instants can land on the same value. A bijective mix of one start plus
  // the count gives every nonce of the process a value of its own.
  static const uint64_t start = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count());
  static std::atomic<uint64_t> sequence{0};
  uint64_t z = start + sequence.fetch_add(1) + 1;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::vector<BonjourDiscoveryEndpoint> ProbeCandidates(const DeviceProbeRequest& request) {
  std::vector<BonjourDiscoveryEndpoint> candidates;
  if (!request.activeEndpoint.address.empty() && ContainsRemoteEndpoint(request.endpoints, request.activeEndpoint)) {
    candidates.push_back(request.activeEndpoint);
  }
  for (const auto& endpoint : request.endpoints) {
    if (!ContainsRemoteEndpoint(candidates, endpoint)) candidates.push_back(endpoint);
  }
  return candidates;
}

void ProbeWinner::Consider(const BonjourDiscoveryEndpoint& candidate, double time) {
  if (time < 0) return;
  const bool take = !endpoint || time + 1.0 < roundTripMs ||
                    (std::fabs(time - roundTripMs) <= 1.0 &&
                     EndpointInterfacePreference(candidate) < EndpointInterfacePreference(*endpoint));
  if (!take) return;
  endpoint = candidate;
  roundTripMs = time;
}

bool WaitForProbeSocket(int socket, bool writable, ProbeDeadline deadline) {
  for (;;) {
    const auto now = SteadyClock::now();
    if (now >= deadline) return false;
    // poll has no descriptor-set limit; round up so the wait never ends
    // before the deadline it was given.
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd entry{socket, static_cast<short>(writable ? POLLOUT : POLLIN), 0};
    const int ready = poll(&entry, 1, static_cast<int>(std::min<int64_t>(remaining, std::numeric_limits<int>::max())));
    if (ready > 0) {
      // An error or hang-up also ends the wait: the next call reports it.
      return (entry.revents & (writable ? POLLOUT : POLLIN)) != 0 || (entry.revents & (POLLERR | POLLHUP)) != 0;
    }
    if (ready == 0) {
      if (SteadyClock::now() >= deadline) return false;
      continue;
    }
    if (errno != EINTR) return false;
  }
}

bool ReceiveProbeBytes(int socket, uint8_t* buffer, size_t count, ProbeDeadline deadline) {
  size_t received = 0;
  while (received < count) {
    if (!WaitForProbeSocket(socket, false, deadline)) return false;
    const ssize_t got = recv(socket, buffer + received, count - received, 0);
    if (got > 0) {
      received += static_cast<size_t>(got);
    } else if (got == 0) {
      return false;  // the peer closed
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return false;
    }
  }
  return true;
}

bool ProbeSocketAddress(const sockaddr_in6& address, socklen_t length, const std::string& interfaceName,
                        const std::string& deviceId, bool modern, double timeout, double& roundTripMs) {
  if (deviceId.empty()) return false;
  const double seconds = (std::isnan(timeout) || timeout < 0.05) ? 0.05 : timeout;
  const auto span = std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
  const auto connectDeadline = SteadyClock::now() + span;

  ScopedSocket socket(::socket(address.sin6_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (socket.Get() < 0) return false;
  // Sends use MSG_NOSIGNAL: a closed peer is an error, never a signal.
  MacNetworkUtility::SetTcpNoDelay(socket.Get());
  if (!MacNetworkUtility::BindSocketToInterface(socket.Get(), interfaceName)) return false;
  const int flags = fcntl(socket.Get(), F_GETFL, 0);
  if (flags < 0 || fcntl(socket.Get(), F_SETFL, flags | O_NONBLOCK) < 0) return false;

  if (connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return false;
    if (!WaitForProbeSocket(socket.Get(), true, connectDeadline)) return false;
    int error = 0;
    socklen_t errorLength = sizeof error;
    if (getsockopt(socket.Get(), SOL_SOCKET, SO_ERROR, &error, &errorLength) != 0 || error != 0) return false;
  }

  const uint64_t nonce = NextProbeNonce();
  const uint32_t requestType = modern ? kDiscoveryProbeRequestPacketType : kLegacyDiscoveryPingPacketType;
  const uint32_t responseType = modern ? kDiscoveryProbeResponsePacketType : kLegacyDiscoveryPingPacketType;
  const std::vector<uint8_t> payload = MakeDiscoveryProbePayload(nonce, deviceId);
  const std::vector<uint8_t> frame = RawPacket(requestType, payload).Serialize();

  const auto exchangeDeadline = SteadyClock::now() + span;
  const auto start = SteadyClock::now();
  if (!SendProbeBytes(socket.Get(), frame, exchangeDeadline)) return false;
  uint8_t headerBytes[kPacketHeaderSize];
  if (!ReceiveProbeBytes(socket.Get(), headerBytes, sizeof headerBytes, exchangeDeadline)) return false;
  PacketHeader header;
  if (!Packet::TryReadHeader(headerBytes, sizeof headerBytes, header) || header.type != responseType ||
      header.length - kPacketHeaderSize > kDiscoveryProbeMaxPayloadSize) {
    return false;
  }
  std::vector<uint8_t> reply(header.length - kPacketHeaderSize);
  if (!ReceiveProbeBytes(socket.Get(), reply.data(), reply.size(), exchangeDeadline)) return false;
  const bool valid = modern ? ValidateDiscoveryProbeResponse(reply, nonce, deviceId) : reply == payload;
  if (!valid) return false;
  roundTripMs =
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start).count()) /
      1e6;
  return true;
}

std::optional<double> ProbeNumericEndpoint(const BonjourDiscoveryEndpoint& endpoint, const std::string& deviceId,
                                           bool modern, double timeout) {
  const auto parsed = NumericIpv6(endpoint.address);
  if (!parsed) return std::nullopt;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(endpoint.port);
  address.sin6_addr = *parsed;
  address.sin6_scope_id = endpoint.scopeId;
  double roundTripMs = 0;
  if (!ProbeSocketAddress(address, sizeof address, endpoint.interfaceName, deviceId, modern, timeout, roundTripMs)) {
    return std::nullopt;
  }
  return roundTripMs;
}

std::vector<BonjourDiscoveryEndpoint> ResolveProbeHostName(const std::shared_ptr<Platform::DnsSd>& dnsSd,
                                                           const BonjourDiscoveryEndpoint& candidate,
                                                           ProbeDeadline deadline) {
  // Shared by this thread and the main queue, where the query lives.
  struct Lookup {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<BonjourDiscoveryEndpoint> found;
    bool failed = false;
    std::unique_ptr<Platform::DnsSdQuery> query;  // main queue only
  };
  auto lookup = std::make_shared<Lookup>();
  if (!dnsSd || Platform::IsMainThread()) return {};  // the main thread never waits for itself
  Platform::PostToMainQueue([lookup, dnsSd, candidate] {
    std::weak_ptr<Lookup> weak = lookup;
    Platform::DnsSdQueryStart start = dnsSd->QueryIPv6Addresses(
        candidate.scopeId, candidate.address, [weak, candidate](const Platform::DnsSdAddressReply& reply) {
          auto state = weak.lock();
          if (!state) return;
          std::lock_guard lock(state->mutex);
          if (reply.error != Platform::kDnsSdNoError) {
            state->failed = true;
          } else if (reply.address && (reply.flags & Platform::kDnsSdFlagAdd) &&
                     state->found.size() < kMaxProbeHostAddresses) {
            char text[INET6_ADDRSTRLEN] = {};
            if (inet_ntop(AF_INET6, reply.address->data(), text, sizeof text) == nullptr) return;
            BonjourDiscoveryEndpoint endpoint;
            endpoint.address = text;
            endpoint.port = candidate.port;
            endpoint.scopeId = reply.interfaceIndex != 0 ? reply.interfaceIndex : candidate.scopeId;
            endpoint.interfaceName = candidate.interfaceName;
            for (const auto& known : state->found) {
              if (SameEndpoint(known, endpoint)) return;
            }
            state->found.push_back(std::move(endpoint));
          }
          state->changed.notify_all();
        });
    std::lock_guard lock(lookup->mutex);
    if (start.error != Platform::kDnsSdNoError || !start.query) {
      lookup->failed = true;
    } else {
      lookup->query = std::move(start.query);
    }
    lookup->changed.notify_all();
  });
  std::vector<BonjourDiscoveryEndpoint> found;
  {
    std::unique_lock lock(lookup->mutex);
    lookup->changed.wait_until(lock, deadline, [&] { return lookup->failed || !lookup->found.empty(); });
    if (!lookup->found.empty() && !lookup->failed) {
      const auto settle = std::min(deadline, SteadyClock::now() + kHostAddressSettle);
      lookup->changed.wait_until(lock, settle, [&] {
        return lookup->failed || lookup->found.size() >= kMaxProbeHostAddresses;
      });
    }
    found = lookup->found;
  }
  // The query ends on the main queue, where it was made.
  Platform::PostToMainQueue([lookup] {
    std::unique_ptr<Platform::DnsSdQuery> query;
    {
      std::lock_guard lock(lookup->mutex);
      query = std::move(lookup->query);
    }
  });
  return found;
}

DeviceProbeOutcome RunDeviceProbe(const DeviceProbeRequest& request, double timeout, uint32_t requestType,
                                  uint32_t responseType, const DeviceProbeTools& tools) {
  const bool modern = request.discoveryProtocol != 0;
  const double seconds = (std::isnan(timeout) || timeout < 0.05) ? 0.05 : timeout;
  ProbeWinner winner;
  size_t passed = 0;
  std::string results;
  // Connections opened, in all and to each address: a probe never opens more
  // than the manager's bounds allow it.
  size_t connections = 0;
  std::map<std::string, size_t> perAddress;
  auto probe = [&](const BonjourDiscoveryEndpoint& address) -> std::optional<double> {
    size_t& toAddress = perAddress[address.address];
    if (connections >= request.maxConnections || toAddress >= request.maxConnectionsPerAddress) return std::nullopt;
    ++connections;
    ++toAddress;
    return tools.probeAddress(address, request.id, modern, timeout);
  };
  for (const auto& candidate : ProbeCandidates(request)) {
    std::optional<double> time;
    if (!candidate.address.empty() && candidate.port != 0) {
      if (NumericIpv6(candidate.address)) {
        BonjourDiscoveryEndpoint numeric = candidate;
        numeric.address = StripScope(candidate.address);
        time = probe(numeric);
      } else {
        // A host name: its addresses, each probed; the best time counts.
        const auto deadline = SteadyClock::now() + std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
        for (const auto& address : ResolveProbeHostName(tools.dnsSd, candidate, deadline)) {
          const auto addressTime = probe(address);
          if (addressTime && (!time || *addressTime < *time)) time = addressTime;
        }
      }
    }
    if (!results.empty()) results += "; ";
    if (time) {
      ++passed;
      char text[64];
      std::snprintf(text, sizeof text, "%.3f", *time);
      results += "{" + EndpointDescription(candidate) + " result=passed roundTripMs=" + text + "}";
      winner.Consider(candidate, *time);
    } else {
      results += "{" + EndpointDescription(candidate) + " result=failed}";
    }
  }
  std::string selection = "none";
  if (winner.endpoint) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", winner.roundTripMs);
    selection = "{endpoint=" + EndpointDescription(*winner.endpoint) + " roundTripMs=" + text + "}";
  }
  ZolmarenLog(
      "[Zolmaren Screen][Discovery] TCPProbe summary packetType=%s expectedResponse=%s name=%@ results=[%@] "
      "selected=%@ reachableCandidates=%zu",
      DiscoveryPacketTypeName(requestType), DiscoveryPacketTypeName(responseType), request.name, results, selection,
      passed);
  DeviceProbeOutcome outcome;
  if (winner.endpoint) {
    outcome.selected = *winner.endpoint;
    outcome.roundTripMs = winner.roundTripMs;
    outcome.success = true;
  }
  return outcome;
}

}  // namespace ZolmarenScreen::Network
