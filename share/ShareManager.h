#pragma once
// The one object through which the application reaches the network and the
// screen-share engine. It owns the network manager and the engine, decides
// which TCP connection is a share's control connection and which its
// dedicated media connection, routes every packet, builds the media
// connection with its handshake and reports to one listener.
//
// Public operations are meant for the main thread. The Begin starts return at
// once: their connect and the engine's negotiation begin run on a start
// thread of the manager's, and the result comes back on the main queue. The
// synchronous starts block the caller for both; a stop joins the
// media-fallback thread. Listener calls come on the thread of each event.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "share/ShareManagerTypes.h"
#include "share/ShareScreenEngine.h"

namespace ZolmarenScreen::Network {
class PacketFactory;
}

namespace ZolmarenScreen::Share {

class ShareManagerImpl;
class ShareScreenRtpSession;

// The waits of a share start; tests shorten them.
struct ShareManagerTimings {
  std::chrono::milliseconds mediaHandshakeWait{5000};
  std::chrono::milliseconds senderStartWait{15000};
  std::chrono::milliseconds transportDecisionWait{6000};
  std::chrono::milliseconds pollInterval{20};
  // How long a receiver holds an Open whose Offer it has not read yet: as
  // long as its sender waits for the Ready. The Offer comes on the control
  // connection behind the video capabilities, whose answer (a trial of the
  // codecs) can hold that connection's reader for seconds on a busy machine.
  std::chrono::milliseconds openWaitsForOffer{5000};
};

// What the manager takes from its surroundings. Empty members are filled with
// the application's own; tests put theirs in.
struct ShareManagerEnvironment {
  std::function<std::unique_ptr<ShareScreenEngine>()> makeEngine;
  std::function<void(std::function<void()>)> postToMainQueue;
  ShareManagerTimings timings;
};

class ShareManager {
 public:
  ShareManager();
  explicit ShareManager(ShareManagerEnvironment environment);
  ~ShareManager();
  ShareManager(const ShareManager&) = delete;
  ShareManager& operator=(const ShareManager&) = delete;

  // Kept weakly; an empty reference detaches.
  void SetListener(const std::shared_ptr<ShareManagerListener>& listener);
  std::shared_ptr<ShareManagerListener> Listener() const;

  bool InitializeNetwork(const NetworkStartupConfig& config);
  bool InitialNetwork(const NetworkStartupConfig& config) { return InitializeNetwork(config); }
  void UninitializeNetwork();
  void UnInitialNetwork() { UninitializeNetwork(); }
  NetworkStatus GetNetworkStatus() const;
  uint16_t LocalTcpPort() const;
  uint16_t LocalUdpPort() const;
  std::shared_ptr<Network::PacketFactory> GetNetworkPacketFactory() const;

  bool ConnectNetwork(const std::string& host, uint16_t port);
  bool ConnectNetwork(const NetworkEndpoint& endpoint, uint16_t port);
  bool SendNetworkPacket(uint32_t type, const std::vector<uint8_t>& payload);
  bool SendNetworkDiscovery(const std::vector<uint8_t>& bytes, const std::string& interfaceName);

  // Port 0 means the endpoint's port.
  bool StartShareScreenTo(const std::string& host, uint16_t port, const ShareScreen::ShareScreenConfig& config);
  bool StartShareScreenTo(const NetworkEndpoint& endpoint, uint16_t port, const ShareScreen::ShareScreenConfig& config);
  bool StartMirrorScreenTo(const NetworkEndpoint& endpoint, uint16_t port, const ShareScreen::ShareScreenConfig& config);
  // The same starts without waiting: `done` comes later on the main queue
  // (ShareManagerEnvironment::postToMainQueue), never inside the call. One
  // start at a time: a newer start, a stop or the manager's end supersedes the
  // one under way, whose connect ends at once, whose begin brings nothing more
  // up (its capability probe stops at its next trial) and whose begun
  // negotiation is stopped as soon as its begin returns; its `done` never
  // comes. A start that finds another device's share holding this machine
  // fails with Busy and leaves that share alone.
  void BeginShareScreenTo(const NetworkEndpoint& endpoint, uint16_t port, const ShareScreen::ShareScreenConfig& config,
                          ShareStartCompletion done);
  void BeginMirrorScreenTo(const NetworkEndpoint& endpoint, uint16_t port,
                           const ShareScreen::ShareScreenConfig& config, ShareStartCompletion done);
  // Asks the peer to mirror its screen to this machine.
  bool StartMirrorScreenFrom(const NetworkEndpoint& endpoint, uint16_t port,
                             const ShareScreen::ShareScreenConfig& config);
  // Always refused: a share needs a control and a media connection.
  bool StartShareScreen(const ShareScreen::ShareScreenConfig& config);
  void StopShareScreen();

  bool IsShareScreenSending() const;
  bool IsShareScreenReceiving() const;
  bool IsMirrorScreenStartPending() const;
  // NoEncoder when the last start found no encoder, Declined when the peer
  // refused the stream this machine began (read when its end is reported),
  // else the reason of the last start failure the engine reported.
  ShareStartFailure LastShareScreenStartFailure() const;
  void SetVideoInfoEnabled(bool enabled);
  void SetPerformancePriorityEnabled(bool enabled);
  // The devices discovery lists now, for the engine's questions (which name
  // a peer as the menu names its device) and the user's answers (a refusal
  // holds for every address of the device); replaces the last list.
  void SetKnownDevices(std::vector<KnownDevice> devices);

  // The share's RTP session while it is up, else none.
  std::shared_ptr<ShareScreenRtpSession> ReadyRtpSession() const;

  // A fresh non-zero token for a media session.
  static uint64_t GenerateMediaSessionId();

 private:
  std::shared_ptr<ShareManagerImpl> impl_;
};

}  // namespace ZolmarenScreen::Share
