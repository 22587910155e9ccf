#pragma once
// What the share manager asks of the screen-share engine, as one small
// interface: the real engine stands behind it in the application, a scripted
// one in the share manager's own tests.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "share/ShareManagerTypes.h"
#include "sharescreen/ShareScreenConfig.h"
#include "sharescreen/ShareScreenEnvironment.h"
#include "sharescreen/mac/ShareScreenTypes.h"

namespace ZolmarenScreen::Share {

class ShareScreenEngine {
 public:
  using PacketSender = std::function<bool(uint32_t type, const std::vector<uint8_t>& payload)>;
  using ServiceStateHandler = std::function<void(bool active)>;
  // The engine's remote-start state as its number (0 Idle ... 6 TimedOut).
  using RemoteStartStateHandler = std::function<void(uint32_t state)>;
  // A session ended before anything ran (see ShareScreenManager); tellUser
  // false for a repeated refusal.
  using StartFailureHandler = std::function<void(ShareStartFailure reason, bool tellUser)>;
  // Why a session that ran ended, before its service state says so.
  using SessionEndHandler = std::function<void(ShareEndReason reason)>;
  // The viewer shows the stream this machine sends.
  using StreamShownHandler = std::function<void()>;

  struct NegotiatedFormat {
    ShareScreen::ShareScreenCodec codec = ShareScreen::ShareScreenCodec::H264;
    std::string profile;
    std::string chroma;
    uint32_t bitDepth = 8;
  };

  virtual ~ShareScreenEngine() = default;

  virtual void SetPacketSender(PacketSender sender) = 0;
  // A control sender bound to the connection the session is on now, or an
  // empty one (see ShareScreenManager::SetPacketSenderBinder).
  using PacketSenderBinder = std::function<PacketSender()>;
  virtual void SetPacketSenderBinder(PacketSenderBinder /*binder*/) {}
  virtual void SetMediaPacketSender(PacketSender sender) = 0;
  virtual void SetCursorStatePacketSender(PacketSender sender) = 0;
  virtual void SetServiceStateHandler(ServiceStateHandler handler) = 0;
  virtual void SetRemoteSenderStartStateHandler(RemoteStartStateHandler handler) = 0;
  virtual void SetStartFailureHandler(StartFailureHandler handler) = 0;
  virtual void SetSessionEndHandler(SessionEndHandler /*handler*/) {}
  virtual void SetStreamShownHandler(StreamShownHandler /*handler*/) {}

  // The peer a session serves, by the identity the share manager keeps for
  // its control connection; empty clears it.
  virtual void SetSessionPeer(const std::string& peerId) = 0;
  virtual void HandleControlConnectionClosed() = 0;
  // The devices discovery lists (see ShareManager::SetKnownDevices).
  virtual void SetKnownDevices(std::vector<ShareScreen::ShareScreenKnownDevice> /*devices*/) {}

  virtual bool IsSending() const = 0;
  virtual bool IsReceiving() const = 0;
  virtual bool IsRemoteSenderStartPending() const = 0;
  virtual ShareStartFailure LastStartFailure() const = 0;
  virtual void ClearLastStartFailure() = 0;

  // `begin`: whether the start still stands, and the send on its own
  // connection (see ShareScreenSenderBegin).
  virtual bool BeginExtendVideoNegotiation(const ShareScreen::ShareScreenConfig& config,
                                           const ShareScreen::ShareScreenSenderBegin& begin) = 0;
  virtual bool BeginMirrorVideoNegotiation(const ShareScreen::ShareScreenConfig& config,
                                           const ShareScreen::ShareScreenSenderBegin& begin) = 0;
  virtual bool RequestRemoteSenderStart(const ShareScreen::ShareScreenConfig& config, uint16_t cursorUdpPort) = 0;
  virtual bool RequestRemoteSenderStop() = 0;
  virtual void CancelRemoteSenderStart() = 0;
  virtual void FailRemoteSenderStart() = 0;
  virtual void StopSender() = 0;
  virtual void StopReceiver() = 0;

  virtual void RequestSenderKeyFrame(bool transportStart) = 0;
  virtual bool RetryStartClientForLegacyTcpMedia() = 0;
  virtual bool CurrentNegotiatedVideoFormat(NegotiatedFormat& format) const = 0;

  virtual void SetVideoInfoEnabled(bool enabled) = 0;
  virtual void SetVideoInfoNetworkInterface(const std::string& name) = 0;
  // "420" or "444".
  virtual void SetMaximumNegotiatedChroma(const std::string& chroma) = 0;

  // `peerId` names the connection the packet came over (empty for RTP and datagrams).
  virtual bool HandleNetworkPacket(uint32_t type, const std::vector<uint8_t>& payload, bool receivedOverRtp,
                                   const std::string& peerId) = 0;
};

// The application's engine.
std::unique_ptr<ShareScreenEngine> MakeShareScreenEngine();
// The same engine on other surroundings (tests hand it their fakes).
std::unique_ptr<ShareScreenEngine> MakeShareScreenEngine(ShareScreen::ShareScreenEnvironment environment);

}  // namespace ZolmarenScreen::Share
