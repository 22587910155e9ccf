#pragma once
// The values the share session hands to the application shell, and the one
// listener through which it reports.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sharescreen/ShareScreenConfig.h"

namespace ZolmarenScreen::Share {

struct NetworkEndpoint {
  std::string address;  // numeric IPv6, optionally with a "%" zone
  uint16_t port = 0;
  uint32_t scopeId = 0;  // interface index of a scoped address, 0 when none
  std::string interfaceName;
};

enum class NetworkStatus : uint32_t {
  Stopped = 0,
  Starting = 1,
  Ready = 2,
  Failed = 3,
};

struct NetworkStartupConfig {
  std::string localId;
  std::string multicastGroup;
  uint16_t multicastPort = 0;  // 0: 12003
  uint16_t tcpPort = 0;        // 0: chosen by the system
  uint16_t udpPort = 0;        // 0: the TCP port number
  bool includeLoopback = false;
  bool enableMulticast = false;
  bool listenTcp = true;
};

// The same values as the engine's remote-start states.
enum class MirrorScreenStartState : uint32_t {
  Idle = 0,
  Pending = 1,
  Accepted = 2,
  Started = 3,
  Rejected = 4,
  StartFailed = 5,
  TimedOut = 6,
};

// Why a share ended before its sender ran: the engine's terminal report, which
// the share layer passes on and the application shows.
using ShareStartFailure = ShareScreen::ShareStartFailure;
using ShareScreen::ShareStartFailureName;

// Why a share that ran ended (the engine's report, told before the service
// state says nothing runs).
using ShareEndReason = ShareScreen::ShareEndReason;
using ShareScreen::ShareEndReasonName;

// How a start made without waiting ended: whether it started (what the
// synchronous start returns) and, when not, the start failure the engine
// recorded (NoEncoder when no encoder could be started), else None.
using ShareStartCompletion = std::function<void(bool started, ShareStartFailure failure)>;

// A device as discovery lists it: its label as the menu shows it and the
// addresses it was found at (ShareScreen::ShareScreenKnownDevice).
using KnownDevice = ShareScreen::ShareScreenKnownDevice;

// A framed packet without its 8-byte header.
struct NetworkPacket {
  uint32_t type = 0;
  std::vector<uint8_t> payload;
};

// Called synchronously on the thread of each event, with no lock of the share
// manager held. Endpoints are the remote side of a TCP connection unless said
// otherwise.
class ShareManagerListener {
 public:
  virtual ~ShareManagerListener() = default;
  virtual void OnNetworkStatusChanged(NetworkStatus /*status*/, const std::string& /*message*/) {}
  // The endpoint is the datagram's sender.
  virtual void OnNetworkDiscoveryData(const std::vector<uint8_t>& /*bytes*/, const NetworkEndpoint& /*from*/) {}
  virtual void OnNetworkConnectionReady(const NetworkEndpoint& /*endpoint*/) {}
  virtual void OnNetworkConnectionClosed(const NetworkEndpoint& /*endpoint*/) {}
  virtual void OnNetworkConnectionError(const NetworkEndpoint& /*endpoint*/, const std::string& /*error*/) {}
  // A packet that neither the share manager nor the engine consumed.
  virtual void OnNetworkPacket(const NetworkPacket& /*packet*/, const NetworkEndpoint& /*endpoint*/) {}
  virtual void OnShareScreenPeerConnected(const NetworkEndpoint& /*endpoint*/) {}
  virtual void OnShareScreenPeerDisconnected(const NetworkEndpoint& /*endpoint*/) {}
  virtual void OnMirrorScreenStartStateChanged(MirrorScreenStartState /*state*/, const NetworkEndpoint& /*peer*/) {}
  // Why the share that ran ended; comes just before the service change that
  // says nothing runs any more.
  virtual void OnShareScreenEnded(ShareEndReason /*reason*/) {}
  // True while this machine is sending or receiving.
  virtual void OnShareScreenServiceChanged(bool /*active*/) {}
  // The viewer shows the stream this machine sends (its VideoReady came):
  // until then its user may still be asked.
  virtual void OnShareScreenStreamShown() {}
  // A share ended before any sender ran; its connection is already released.
  virtual void OnShareScreenStartFailed(ShareStartFailure /*reason*/, const NetworkEndpoint& /*peer*/) {}
};

}  // namespace ZolmarenScreen::Share
