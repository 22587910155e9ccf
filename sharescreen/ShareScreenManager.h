#pragma once
// The screen-share engine of one peer session: the sender of a stream
// (Extend onto a virtual display, or Mirror of the main display) or its
// receiver, speaking the control protocol with the peer. It never touches a
// socket: its owner installs five callbacks once and feeds it every engine
// packet that arrives (HandleNetworkPacket); the engine answers through the
// callbacks.
//
// Every operation may be called from any thread. Callbacks are never called
// with an engine lock held. An operation on a network thread may wait for the
// main thread (virtual display, timers), so the main thread must never wait
// for a thread that may be inside the engine.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sharescreen/ShareScreenConfig.h"
#include "sharescreen/mac/ShareScreenTypes.h"

namespace ZolmarenScreen::ShareScreen {

struct ShareScreenEnvironment;
class ShareScreenManagerImpl;

// Who sent a packet, as the owner knows its peer: an identity it keeps for the
// connection (compared, never shown) and the device name (shown to the user as
// plain text in questions). Any may be empty.
struct ShareScreenPeer {
  std::string id;
  std::string name;
  // The peer's machine (its address), for what is remembered per peer across
  // its connections: the user's answers. Empty: the id.
  std::string host;
};

class ShareScreenManager {
 public:
  // True when the payload was handed to the transport.
  using PacketSender = std::function<bool(uint32_t packetType, std::vector<uint8_t> payload)>;
  using ServiceStateHandler = std::function<void(bool active)>;
  using RemoteSenderStartStateHandler = std::function<void(RemoteSenderStartState state)>;
  // tellUser false: a repeated refusal, which is not shown again.
  using StartFailureHandler = std::function<void(ShareStartFailure reason, bool tellUser)>;
  using SessionEndHandler = std::function<void(ShareEndReason reason)>;
  using StreamShownHandler = std::function<void()>;

  ShareScreenManager();
  // Tests put their fakes in; empty members are filled with the machine's own.
  explicit ShareScreenManager(ShareScreenEnvironment environment);
  // Stops any negotiation time-out, sender and receiver.
  ~ShareScreenManager();
  ShareScreenManager(const ShareScreenManager&) = delete;
  ShareScreenManager& operator=(const ShareScreenManager&) = delete;
  ShareScreenManager(ShareScreenManager&&) = delete;
  ShareScreenManager& operator=(ShareScreenManager&&) = delete;

  // "SCRC" commands and "SCVN" negotiation messages on the control connection.
  void SetPacketSender(PacketSender sender);
  // A sender bound to the connection the session is on now (empty when there
  // is none). With it, what the engine says while it holds its start/stop
  // lock goes out once the lock is let go, in order, on the connection it was
  // said on; a peer that does not read then holds no start or stop.
  using PacketSenderBinder = std::function<PacketSender()>;
  void SetPacketSenderBinder(PacketSenderBinder binder);
  // "SCRF" frames (send-worker thread) and "SCRU" cursor images.
  void SetMediaPacketSender(PacketSender sender);
  // "SCRU" cursor states (cursor-tracker queue, 60 Hz).
  void SetCursorStatePacketSender(PacketSender sender);
  // Told whether the engine is sending or receiving after starts and stops.
  void SetServiceStateHandler(ServiceStateHandler handler);
  // Told every new state of a remote sender start.
  void SetRemoteSenderStartStateHandler(RemoteSenderStartStateHandler handler);
  // Told when a session ends before anything ran: the negotiation found no
  // common format, the peer aborted it or went silent, the sender did not
  // start, or the user refused the peer's start. The engine holds nothing of
  // that session any more; its owner releases the session's connection.
  void SetStartFailureHandler(StartFailureHandler handler);
  // Told why a session that ran ended, just before the service state that
  // says nothing runs any more.
  void SetSessionEndHandler(SessionEndHandler handler);
  // Told when the viewer shows the stream this machine sends: its VideoReady
  // came (after its user's yes and its first pictures), or at once for a
  // stream started without negotiation, which has nobody to wait for.
  void SetStreamShownHandler(StreamShownHandler handler);

  // The peer whose session the owner serves: a sender started by this machine
  // belongs to it, and its name is the one a consent question shows when no
  // packet named its sender. Empty clears it.
  void SetSessionPeer(const ShareScreenPeer& peer);
  // The devices discovery lists now; replaces the last list.
  void SetKnownDevices(std::vector<ShareScreenKnownDevice> devices);

  // Why the last start failed: NoEncoder when a sender start found no
  // encoder, Declined when the viewer stopped a stream this machine began
  // before it showed it (set before that stop is reported), else the reason
  // of the last terminal report.
  void ClearLastStartFailure();
  ShareStartFailure LastStartFailure() const;

  // Begin the video negotiation of a sender start: the local encode
  // capabilities go to the peer; the stream starts when it accepts a format.
  // A begin whose start no longer stands (`begin`) ends without bringing
  // anything up and returns false.
  bool BeginExtendVideoNegotiation(const ShareScreenConfig& config, const ShareScreenSenderBegin& begin = {});
  bool BeginMirrorVideoNegotiation(const ShareScreenConfig& config, const ShareScreenSenderBegin& begin = {});

  // A sender start without negotiation and without a request id.
  bool StartSender(const ShareScreenConfig& config);
  void StopSender();
  bool IsSending() const;

  // Ask the peer to mirror its screen to this machine; its cursor datagrams
  // are to go to cursorUdpPort.
  bool RequestRemoteSenderStart(const ShareScreenConfig& config, uint16_t cursorUdpPort);
  bool RequestRemoteSenderStop();
  void CancelRemoteSenderStart();
  // The control connection closed or failed while a remote start was pending.
  void FailRemoteSenderStart();
  bool IsRemoteSenderStartPending() const;

  // The control connection to the peer closed: a consent question still open
  // for its request is withdrawn and its claim on a remote mirror released.
  void HandleControlConnectionClosed();

  void StopReceiver();
  bool IsReceiving() const;

  // The format fixed by the negotiation in progress or in force.
  bool CurrentNegotiatedVideoFormat(ShareScreenCodec& codec, std::string& profile, std::string& chroma,
                                    uint32_t& bitDepth) const;

  // transportStart: the owner has just switched the transport; never
  // suppressed by the one-second cooldown.
  void RequestSenderKeyFrame(bool transportStart);
  // Announces the running stream again without the RTP flags, for a viewer
  // that must take it over the dedicated TCP media connection.
  bool RetryStartClientForLegacyTcpMedia();

  // Overlay statistics on or off, told to the peer while a session runs;
  // false (and nothing sent) while idle.
  bool SetVideoInfoEnabled(bool enabled);
  void SetVideoInfoNetworkInterface(const std::string& name);
  // "420", "422", anything else counts as "444"; applies to the next probe.
  void SetMaximumNegotiatedChroma(const std::string& chroma);

  // One engine packet ("SCRC", "SCRF", "SCRI", "SCRU", "SCVN"); false for any
  // other type. `from` names the peer connection it came over; empty means the
  // session peer's own media session (its RTP data channel, its cursor
  // datagrams). Pointer input drives this machine only when it comes from the
  // peer the running sender belongs to.
  bool HandleNetworkPacket(uint32_t packetType, const std::vector<uint8_t>& payload, bool receivedOverRtp,
                           const ShareScreenPeer& from = {});
  // Frames are decoded on a thread of the engine's own, after
  // HandleNetworkPacket has returned. Waits until those handed in so far are
  // decoded or dropped (for tests that feed frames); false after `timeout`.
  bool WaitUntilReceivedFramesDecoded(std::chrono::milliseconds timeout) const;

 private:
  std::shared_ptr<ShareScreenManagerImpl> impl_;
};

}  // namespace ZolmarenScreen::ShareScreen
