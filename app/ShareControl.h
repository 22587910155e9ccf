#pragma once
// What the application needs of the share manager: the operations the shell
// calls, the values they take and the events that come back. The shell talks
// only to this interface, so the delegate can run over the full share manager,
// over the bare network while the share manager is not linked in, or over a
// fake in tests.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "share/ShareManagerTypes.h"

namespace ZolmarenScreen::App {

// The share session's own records and states.
using NetworkEndpoint = Share::NetworkEndpoint;
using NetworkStatus = Share::NetworkStatus;
using MirrorScreenStartState = Share::MirrorScreenStartState;
using NetworkStartupConfig = Share::NetworkStartupConfig;
using ShareStartFailure = Share::ShareStartFailure;
using ShareEndReason = Share::ShareEndReason;
using KnownDevice = Share::KnownDevice;
using ShareStartCompletion = Share::ShareStartCompletion;

// The engine's start parameters, in the engine's field order.
struct ShareScreenConfig {
  uint32_t width = 1280;
  uint32_t height = 720;
  uint32_t fps = 60;
  uint32_t bitrate = 20000000;
  uint32_t bitrateCap = 400000000;
  double quality = 0.8;
  uint32_t maxQP = 38;
  uint32_t baseQP = 0;
  uint32_t placement = 1;  // 1 right of the main display, 2 left
  bool virtualDisplay = true;
  bool hiDPI = false;
  bool cursor = true;
  bool videoInfo = false;
  bool forceH264 = false;
  bool negotiated = false;
  std::string profile = "main";
  std::string chroma = "420";
  std::string transport;
};

// Events of the share manager, on the thread of the event.
class ShareControlListener {
 public:
  virtual ~ShareControlListener() = default;
  virtual void OnNetworkStatusChanged(NetworkStatus /*status*/, const std::string& /*message*/) {}
  virtual void OnNetworkConnectionError(const NetworkEndpoint& /*endpoint*/, const std::string& /*message*/) {}
  virtual void OnShareScreenPeerConnected(const NetworkEndpoint& /*endpoint*/) {}
  virtual void OnShareScreenPeerDisconnected(const NetworkEndpoint& /*endpoint*/) {}
  virtual void OnMirrorScreenStartStateChanged(MirrorScreenStartState /*state*/, const NetworkEndpoint& /*endpoint*/) {}
  // Why the share that ran ended, just before the service change to false.
  virtual void OnShareScreenEnded(ShareEndReason /*reason*/) {}
  virtual void OnShareScreenServiceChanged(bool /*active*/) {}
  // The viewer shows the stream this machine sends.
  virtual void OnShareScreenStreamShown() {}
  // A share ended before any sender ran (the engine's terminal report).
  virtual void OnShareScreenStartFailed(ShareStartFailure /*reason*/, const NetworkEndpoint& /*peer*/) {}
};

class ShareControl {
 public:
  virtual ~ShareControl() = default;
  // Kept weakly; an empty reference detaches.
  virtual void SetListener(const std::shared_ptr<ShareControlListener>& listener) = 0;
  // Synchronous; the statuses (Starting, then Ready or Failed) go to the listener.
  virtual bool InitializeNetwork(const NetworkStartupConfig& config) = 0;
  // Stops any share and the network; reports Stopped.
  virtual void UninitializeNetwork() = 0;
  virtual NetworkStatus GetNetworkStatus() const = 0;
  virtual uint16_t LocalTcpPort() const = 0;
  // port 0: the endpoint's port. The start goes on after the call returns;
  // `done` comes on the main thread with its result, unless a stop or a newer
  // start came first (then never).
  virtual void StartShareScreenTo(const NetworkEndpoint& endpoint, uint16_t port, const ShareScreenConfig& config,
                                  ShareStartCompletion done) = 0;
  virtual void StartMirrorScreenTo(const NetworkEndpoint& endpoint, uint16_t port, const ShareScreenConfig& config,
                                   ShareStartCompletion done) = 0;
  // Also ends a start under way, without waiting for the peer.
  virtual void StopShareScreen() = 0;
  virtual bool IsShareScreenSending() const = 0;
  virtual bool IsShareScreenReceiving() const = 0;
  virtual bool IsMirrorScreenStartPending() const = 0;
  // NoEncoder when the last start found no encoder; Declined when the peer
  // refused the share whose end is being reported.
  virtual ShareStartFailure LastShareScreenStartFailure() const = 0;
  virtual void SetVideoInfoEnabled(bool enabled) = 0;
  virtual void SetPerformancePriorityEnabled(bool enabled) = 0;
  // Learns, off the main thread and once, what this machine's codecs can do
  // for a share of a main display of this size, so that a start or a peer's
  // request finds it known.
  virtual void PrepareVideoCapabilities(uint32_t /*displayWidth*/, uint32_t /*displayHeight*/) {}
  // Learns the same, in the background after it, for an Extend to a listed
  // device whose screen is this size (the size its Extend is encoded at), so
  // that the click finds it known; a few sizes per process at most.
  virtual void PrepareExtendVideoCapabilities(uint32_t /*width*/, uint32_t /*height*/) {}
  // The devices discovery lists, each as the menu names it with the
  // addresses it was found at; replaces the last list.
  virtual void SetKnownDevices(std::vector<KnownDevice> /*devices*/) {}
};

const char* NetworkStatusName(NetworkStatus status);
const char* MirrorScreenStartStateName(MirrorScreenStartState state);

}  // namespace ZolmarenScreen::App
