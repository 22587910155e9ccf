// The application's engine behind the share manager's interface.

#include "share/ShareScreenEngine.h"

#include <utility>

#include "sharescreen/ShareScreenManager.h"

namespace ZolmarenScreen::Share {

namespace {

using ShareScreen::ShareScreenManager;

// The machine of a connection's identity ("[address]:port"): what the user's
// answers are remembered by, whatever port the peer's next connection has.
std::string PeerHost(const std::string& peerId) {
  // For "[fe80::1]:5000" the closing bracket is at index 8, so the 7 characters from index 1 are
  // returned: "fe80::1". An identity that is empty, does not start with a bracket or has no
  // closing one comes back unchanged.
  const auto close = peerId.rfind(']');
  if (peerId.empty() || peerId.front() != '[' || close == std::string::npos) return peerId;
  return peerId.substr(1, close - 1);
}

// Passes calls straight to the manager it owns and adds no state or locking of its own. It does
// work only where the two sides differ in type: packet senders, the remote start state and the
// peer's identity.
class ShareScreenManagerEngine final : public ShareScreenEngine {
 public:
  ShareScreenManagerEngine() = default;
  explicit ShareScreenManagerEngine(ShareScreen::ShareScreenEnvironment environment)
      : manager_(std::move(environment)) {}
  void SetPacketSender(PacketSender sender) override { manager_.SetPacketSender(Adapt(std::move(sender))); }
  void SetPacketSenderBinder(PacketSenderBinder binder) override {
    // An empty binder must arrive as empty. Wrapped in the lambda below it would look like a set
    // one and fail when called.
    if (!binder) {
      manager_.SetPacketSenderBinder({});
      return;
    }
    // The binder runs each time the manager asks for a sender, so each result belongs to the
    // connection of that moment. Adapt also keeps an empty result empty, which is how
    // BindControlPacketSender reports that no control connection is up.
    manager_.SetPacketSenderBinder([binder = std::move(binder)] { return Adapt(binder()); });
  }
  void SetMediaPacketSender(PacketSender sender) override {
    manager_.SetMediaPacketSender(Adapt(std::move(sender)));
  }
  void SetCursorStatePacketSender(PacketSender sender) override {
    manager_.SetCursorStatePacketSender(Adapt(std::move(sender)));
  }
  void SetServiceStateHandler(ServiceStateHandler handler) override {
    manager_.SetServiceStateHandler(std::move(handler));
  }
  void SetRemoteSenderStartStateHandler(RemoteStartStateHandler handler) override {
    // Same rule as for the binder: clearing the handler must not leave a wrapper around nothing.
    if (!handler) {
      manager_.SetRemoteSenderStartStateHandler({});
      return;
    }
    // The state crosses the interface as a plain number, so its values must stay in step with
    // MirrorScreenStartState in ShareManagerTypes.h.
    manager_.SetRemoteSenderStartStateHandler(
        [handler = std::move(handler)](ShareScreen::RemoteSenderStartState state) { handler(uint32_t(state)); });
  }
  void SetStartFailureHandler(StartFailureHandler handler) override {
    manager_.SetStartFailureHandler(std::move(handler));
  }
  void SetSessionEndHandler(SessionEndHandler handler) override { manager_.SetSessionEndHandler(std::move(handler)); }
  void SetStreamShownHandler(StreamShownHandler handler) override {
    manager_.SetStreamShownHandler(std::move(handler));
  }
  // The identity is built exactly as in HandleNetworkPacket; the two must stay alike for the
  // manager to see the session's peer and a packet's origin as the same machine.
  void SetSessionPeer(const std::string& peerId) override { manager_.SetSessionPeer({peerId, {}, PeerHost(peerId)}); }
  void HandleControlConnectionClosed() override { manager_.HandleControlConnectionClosed(); }
  void SetKnownDevices(std::vector<ShareScreen::ShareScreenKnownDevice> devices) override {
    manager_.SetKnownDevices(std::move(devices));
  }

  bool IsSending() const override { return manager_.IsSending(); }
  bool IsReceiving() const override { return manager_.IsReceiving(); }
  bool IsRemoteSenderStartPending() const override { return manager_.IsRemoteSenderStartPending(); }
  ShareStartFailure LastStartFailure() const override { return manager_.LastStartFailure(); }
  void ClearLastStartFailure() override { manager_.ClearLastStartFailure(); }

  bool BeginExtendVideoNegotiation(const ShareScreen::ShareScreenConfig& config,
                                   const ShareScreen::ShareScreenSenderBegin& begin) override {
    return manager_.BeginExtendVideoNegotiation(config, begin);
  }
  bool BeginMirrorVideoNegotiation(const ShareScreen::ShareScreenConfig& config,
                                   const ShareScreen::ShareScreenSenderBegin& begin) override {
    return manager_.BeginMirrorVideoNegotiation(config, begin);
  }
  bool RequestRemoteSenderStart(const ShareScreen::ShareScreenConfig& config, uint16_t cursorUdpPort) override {
    return manager_.RequestRemoteSenderStart(config, cursorUdpPort);
  }
  bool RequestRemoteSenderStop() override { return manager_.RequestRemoteSenderStop(); }
  void CancelRemoteSenderStart() override { manager_.CancelRemoteSenderStart(); }
  void FailRemoteSenderStart() override { manager_.FailRemoteSenderStart(); }
  void StopSender() override { manager_.StopSender(); }
  void StopReceiver() override { manager_.StopReceiver(); }

  void RequestSenderKeyFrame(bool transportStart) override { manager_.RequestSenderKeyFrame(transportStart); }
  bool RetryStartClientForLegacyTcpMedia() override { return manager_.RetryStartClientForLegacyTcpMedia(); }
  bool CurrentNegotiatedVideoFormat(NegotiatedFormat& format) const override {
    // The manager writes straight into the caller's fields. CreateRtpSession passes a separate
    // object and uses it only when this returns true, which keeps its defaults intact.
    return manager_.CurrentNegotiatedVideoFormat(format.codec, format.profile, format.chroma, format.bitDepth);
  }

  void SetVideoInfoEnabled(bool enabled) override { manager_.SetVideoInfoEnabled(enabled); }
  void SetVideoInfoNetworkInterface(const std::string& name) override {
    manager_.SetVideoInfoNetworkInterface(name);
  }
  void SetMaximumNegotiatedChroma(const std::string& chroma) override { manager_.SetMaximumNegotiatedChroma(chroma); }

  bool HandleNetworkPacket(uint32_t type, const std::vector<uint8_t>& payload, bool receivedOverRtp,
                           const std::string& peerId) override {
    // Packets that came over RTP are handed in with an empty peer identity, and the host derived
    // from it is then empty too.
    return manager_.HandleNetworkPacket(type, payload, receivedOverRtp, {peerId, {}, PeerHost(peerId)});
  }

 private:
  static ShareScreenManager::PacketSender Adapt(PacketSender sender) {
    // The manager's sender takes the payload by value, the interface's by const reference, hence
    // the wrapper. An empty sender is passed on as empty, so the manager can still tell that none
    // is set.
    if (!sender) return {};
    return [sender = std::move(sender)](uint32_t type, std::vector<uint8_t> payload) { return sender(type, payload); };
  }

  // Held by value, so the manager lives exactly as long as this engine.
  ShareScreenManager manager_;
};

}  // namespace

// The class is local to its source file; callers get it only through the interface and own the
// result.
std::unique_ptr<ShareScreenEngine> MakeShareScreenEngine() { return std::make_unique<ShareScreenManagerEngine>(); }

// The environment is taken by value and moved through the constructor into the manager, so the
// caller's object is left alone unless it was moved in.
std::unique_ptr<ShareScreenEngine> MakeShareScreenEngine(ShareScreen::ShareScreenEnvironment environment) {
  return std::make_unique<ShareScreenManagerEngine>(std::move(environment));
}

}  // namespace ZolmarenScreen::Share
