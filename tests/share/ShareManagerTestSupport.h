#pragma once
// A scripted engine that stands where the share manager's engine stands, a
// listener that keeps every report, a raw control peer with the negotiation
// messages a peer sends, and the held begins, start results and silent
// listener of the start tests, for the share manager's own tests.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "network/NetworkManager.h"
#include "share/ShareManager.h"
#include "sharescreen/ShareScreenVideoCapabilities.h"
#include "sharescreen/ShareScreenVideoNegotiation.h"
#include "sharescreen/ShareScreenWireFormats.h"
#include "tests/network/BonjourTestSupport.h"
#include "tests/network/NetworkTestHelpers.h"

namespace ZolmarenScreen::Share::Testing {

using namespace std::chrono_literals;

// The engine's flag words and bits, as the tests name them.
using ShareScreen::kShareScreenCommandFlagH264;
using ShareScreen::kShareScreenCommandFlagNegotiated;
using ShareScreen::kShareScreenCommandFlagTcpMedia;
using ShareScreen::kShareScreenRequestStartServerFlags;
using ShareScreen::kShareScreenStartClientFlagsLegacyTcpMedia;
using ShareScreen::kShareScreenStartClientFlagsRtp;
using ShareScreen::kShareScreenStartClientFlagsTcpMedia;

// Waits for `condition` with a deadline generous enough for a loaded machine.
inline bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  return ZolmarenScreen::Testing::WaitFor(condition, timeout);
}

// The message with which a sender opens a negotiation (direction encode).
inline std::vector<uint8_t> SenderCapabilitiesPayload(ShareScreen::VideoCapabilityDirection direction =
                                                          ShareScreen::VideoCapabilityDirection::Encode) {
  using namespace ShareScreen;
  VideoNegotiationMessage message;
  message.type = VideoNegotiationMessageType::VideoCapabilities;
  message.requestId = 100001;
  message.capabilities.requestId = 100001;
  message.capabilities.operation = VideoNegotiationOperation::Extend;
  message.capabilities.direction = direction;
  message.capabilities.pixelWidth = 1920;
  message.capabilities.pixelHeight = 1080;
  message.capabilities.logicalWidth = 1920;
  message.capabilities.logicalHeight = 1080;
  VideoFormatCapability format;
  format.capabilityId = "avc-main-420";
  format.maxWidth = 3840;
  format.maxHeight = 2160;
  format.maxFps = 60;
  format.maxPixelsPerSecond = 497'664'000;
  message.capabilities.formats = {format};
  return BuildVideoNegotiationPayload(message);
}

class ScriptedEngine : public ShareScreenEngine {
 public:
  struct Handled {
    uint32_t type = 0;
    std::vector<uint8_t> payload;
  };

  // --- what the test scripts -------------------------------------------------------------------
  std::atomic<bool> sending{false};
  std::atomic<bool> receiving{false};
  std::atomic<bool> pending{false};
  std::atomic<bool> beginResult{true};
  std::atomic<bool> remoteStartResult{true};
  // Like the engine's receiver, a Start Client starts receiving.
  std::atomic<bool> startClientStartsReceiver{false};
  // Runs inside RequestSenderKeyFrame, on the caller's thread.
  std::function<void()> onKeyFrameRequest;
  // Runs inside StopSender, as the engine's stop joins its send worker.
  void SetStopSenderHook(std::function<void()> hook) { Locked([&] { onStopSender = std::move(hook); }); }
  // Runs inside HandleNetworkPacket on the receive thread, before the packet
  // is recorded (a peer busy with a packet reads nothing more meanwhile).
  void SetPacketHook(std::function<void(uint32_t type)> hook) { Locked([&] { onPacket = std::move(hook); }); }
  // Runs inside IsRemoteSenderStartPending, on the caller's thread.
  void SetPendingCheck(std::function<void()> hook) { Locked([&] { onPendingCheck = std::move(hook); }); }
  // Runs inside BeginExtend/MirrorVideoNegotiation, on the caller's thread,
  // before the capabilities go out.
  void SetBeginHook(std::function<void()> hook) { Locked([&] { onBegin = std::move(hook); }); }
  // Turns true when the engine is destroyed (the flag outlives it).
  std::shared_ptr<std::atomic<bool>> destroyed = std::make_shared<std::atomic<bool>>(false);
  ~ScriptedEngine() override { *destroyed = true; }

  // --- the callbacks the share manager installed ----------------------------------------------
  PacketSender packetSender, mediaSender, cursorSender;
  ServiceStateHandler serviceState;
  RemoteStartStateHandler remoteStartState;
  StartFailureHandler startFailure;
  SessionEndHandler sessionEnd;
  StreamShownHandler streamShown;

  void SetPacketSender(PacketSender sender) override { Locked([&] { packetSender = std::move(sender); }); }
  void SetMediaPacketSender(PacketSender sender) override { Locked([&] { mediaSender = std::move(sender); }); }
  void SetCursorStatePacketSender(PacketSender sender) override {
    Locked([&] { cursorSender = std::move(sender); });
  }
  void SetServiceStateHandler(ServiceStateHandler handler) override {
    Locked([&] { serviceState = std::move(handler); });
  }
  void SetRemoteSenderStartStateHandler(RemoteStartStateHandler handler) override {
    Locked([&] { remoteStartState = std::move(handler); });
  }
  void SetStartFailureHandler(StartFailureHandler handler) override {
    Locked([&] { startFailure = std::move(handler); });
  }
  void SetSessionEndHandler(SessionEndHandler handler) override { Locked([&] { sessionEnd = std::move(handler); }); }
  void SetStreamShownHandler(StreamShownHandler handler) override {
    Locked([&] { streamShown = std::move(handler); });
  }

  void SetSessionPeer(const std::string& peerId) override { Record("SessionPeer:" + peerId); }
  void HandleControlConnectionClosed() override { Record("ControlClosed"); }

  bool IsSending() const override { return sending; }
  bool IsReceiving() const override { return receiving; }
  bool IsRemoteSenderStartPending() const override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      hook = onPendingCheck;
    }
    if (hook) hook();
    return pending;
  }
  ShareStartFailure LastStartFailure() const override { return ShareStartFailure::None; }
  void ClearLastStartFailure() override {}

  // Like the engine, a negotiation begins with the sender's capabilities on
  // the start's own connection; a begin whose sender runs (the start without
  // negotiation, a hook's) has begun, whatever the send did.
  bool BeginExtendVideoNegotiation(const ShareScreen::ShareScreenConfig&,
                                   const ShareScreen::ShareScreenSenderBegin& begin) override {
    Record("BeginExtend");
    return Begin(begin);
  }
  bool BeginMirrorVideoNegotiation(const ShareScreen::ShareScreenConfig&,
                                   const ShareScreen::ShareScreenSenderBegin& begin) override {
    Record("BeginMirror");
    return Begin(begin);
  }
  bool Begin(const ShareScreen::ShareScreenSenderBegin& begin) {
    RunBeginHook();
    if (!beginResult) return false;
    const bool sent = begin.send ? begin.send(Network::kVideoNegotiationPacketType, SenderCapabilitiesPayload())
                                 : SendControl(Network::kVideoNegotiationPacketType, SenderCapabilitiesPayload());
    return sent || sending.load();
  }
  bool RequestRemoteSenderStart(const ShareScreen::ShareScreenConfig&, uint16_t port) override {
    Record("RequestRemoteSenderStart:" + std::to_string(port));
    if (remoteStartResult) pending = true;
    return remoteStartResult;
  }
  bool RequestRemoteSenderStop() override {
    Record("RequestRemoteSenderStop");
    return true;
  }
  void CancelRemoteSenderStart() override { pending = false; }
  void FailRemoteSenderStart() override {
    Record("FailRemoteSenderStart");
    if (pending.exchange(false)) ReportRemoteStart(5);
  }
  // A stop of a running sender or receiver reports the service state, as the engine does.
  void StopSender() override {
    std::function<void()> hook;
    Locked([&] { hook = onStopSender; });
    if (hook) hook();
    if (sending.exchange(false)) {
      Record("StopSender");
      ReportService(false);
    }
  }
  void StopReceiver() override {
    if (receiving.exchange(false)) {
      Record("StopReceiver");
      ReportService(false);
    }
  }

  void RequestSenderKeyFrame(bool transportStart) override {
    Record(std::string("KeyFrame:") + (transportStart ? "forced" : "plain"));
    std::function<void()> hook;
    Locked([&] { hook = onKeyFrameRequest; });
    if (hook) hook();
  }
  bool RetryStartClientForLegacyTcpMedia() override {
    Record("RetryStartClient");
    return SendControl(Network::kControlCommandPacketType,
                       ShareScreen::MakeShareScreenCommandPayload(ShareScreen::MakeShareScreenCommandHeader(
                           ShareScreen::ShareScreenCommandType::StartClient, 1280, 720, 0, kShareScreenStartClientFlagsLegacyTcpMedia, 0)));
  }
  bool CurrentNegotiatedVideoFormat(NegotiatedFormat&) const override { return false; }
  void SetVideoInfoEnabled(bool) override {}
  void SetVideoInfoNetworkInterface(const std::string&) override {}
  void SetMaximumNegotiatedChroma(const std::string& chroma) override { Record("Chroma:" + chroma); }

  bool HandleNetworkPacket(uint32_t type, const std::vector<uint8_t>& payload, bool,
                           const std::string&) override {
    const bool known = type == Network::kControlCommandPacketType || type == Network::kImageFramePacketType ||
                       type == Network::kPointerInputPacketType || type == Network::kCursorDataPacketType ||
                       type == Network::kVideoNegotiationPacketType;
    if (!known) return false;
    std::function<void(uint32_t)> hook;
    Locked([&] { hook = onPacket; });
    if (hook) hook(type);
    {
      std::lock_guard lock(mutex_);
      handled_.push_back({type, payload});
    }
    ShareScreen::ShareScreenCommandHeader command;
    if (startClientStartsReceiver && type == Network::kControlCommandPacketType &&
        ShareScreen::ParseShareScreenCommandPayload(payload, command) &&
        command.command == ShareScreen::ShareScreenCommandType::StartClient && !receiving.exchange(true)) {
      ReportService(true);
    }
    changed_.notify_all();
    return true;
  }

  // --- helpers for the test --------------------------------------------------------------------
  bool SendControl(uint32_t type, const std::vector<uint8_t>& payload) {
    PacketSender sender;
    Locked([&] { sender = packetSender; });
    return sender && sender(type, payload);
  }
  bool SendMedia(uint32_t type, const std::vector<uint8_t>& payload) {
    PacketSender sender;
    Locked([&] { sender = mediaSender; });
    return sender && sender(type, payload);
  }
  bool SendCursorState(uint32_t type, const std::vector<uint8_t>& payload) {
    PacketSender sender;
    Locked([&] { sender = cursorSender; });
    return sender && sender(type, payload);
  }
  // What a sender start does once negotiated: sending, then the Start Client.
  // As the engine starts a sender: the Start Client goes out first, then the
  // sender counts as running and says so.
  bool StartSending(uint32_t flags) {
    if (!SendControl(Network::kControlCommandPacketType,
                     ShareScreen::MakeShareScreenCommandPayload(ShareScreen::MakeShareScreenCommandHeader(
                         ShareScreen::ShareScreenCommandType::StartClient, 1280, 720, 0, flags, 0))))
      return false;
    sending = true;
    ReportService(true);
    return true;
  }
  void ReportService(bool active) {
    ServiceStateHandler handler;
    Locked([&] { handler = serviceState; });
    if (handler) handler(active);
  }
  // What the engine does as a session that ran ends: why, then the state.
  void ReportEnd(ShareEndReason reason) {
    sending = receiving = false;
    SessionEndHandler handler;
    Locked([&] { handler = sessionEnd; });
    if (handler) handler(reason);
    ReportService(false);
  }
  void ReportShown() {
    StreamShownHandler handler;
    Locked([&] { handler = streamShown; });
    if (handler) handler();
  }
  void ReportRemoteStart(uint32_t state) {
    RemoteStartStateHandler handler;
    Locked([&] { handler = remoteStartState; });
    if (handler) handler(state);
  }
  // What the engine does when a session ends before anything ran.
  void ReportStartFailure(ShareStartFailure reason, bool tellUser = true) {
    StartFailureHandler handler;
    Locked([&] { handler = startFailure; });
    if (handler) handler(reason, tellUser);
  }

  std::vector<Handled> HandledPackets() const {
    std::lock_guard lock(mutex_);
    return {handled_.begin(), handled_.end()};
  }
  size_t HandledCount(uint32_t type) const {
    std::lock_guard lock(mutex_);
    size_t count = 0;
    for (const auto& item : handled_) count += item.type == type;
    return count;
  }
  std::function<void()> onStopSender;
  std::function<void(uint32_t type)> onPacket;
  void RunBeginHook() {
    std::function<void()> hook;
    Locked([&] { hook = onBegin; });
    if (hook) hook();
  }

  std::vector<std::string> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The session peer the engine was told last ("" when cleared or never told).
  std::string SessionPeer() const {
    std::lock_guard lock(mutex_);
    for (auto call = calls_.rbegin(); call != calls_.rend(); ++call) {
      if (call->rfind("SessionPeer:", 0) == 0) return call->substr(12);
    }
    return {};
  }
  size_t CallCount(const std::string& call) const {
    std::lock_guard lock(mutex_);
    return size_t(std::count(calls_.begin(), calls_.end(), call));
  }

 private:
  template <typename F>
  void Locked(F&& f) {
    std::lock_guard lock(mutex_);
    f();
  }
  void Record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex mutex_;
  std::function<void()> onPendingCheck;
  std::function<void()> onBegin;
  std::condition_variable changed_;
  std::deque<Handled> handled_;
  std::vector<std::string> calls_;
};

// Every report, as text in arrival order.
class RecordingShareListener : public ShareManagerListener {
 public:
  void OnNetworkStatusChanged(NetworkStatus status, const std::string& message) override {
    Add("status:" + std::to_string(uint32_t(status)) + ":" + message);
  }
  void OnNetworkConnectionReady(const NetworkEndpoint& endpoint) override { Add("ready:" + Describe(endpoint)); }
  void OnNetworkConnectionClosed(const NetworkEndpoint& endpoint) override { Add("closed:" + Describe(endpoint)); }
  void OnNetworkConnectionError(const NetworkEndpoint& endpoint, const std::string&) override {
    Add("error:" + Describe(endpoint));
  }
  void OnNetworkPacket(const NetworkPacket& packet, const NetworkEndpoint& endpoint) override {
    Add("packet:" + std::to_string(packet.type) + ":" + Describe(endpoint));
  }
  void OnShareScreenPeerConnected(const NetworkEndpoint& endpoint) override {
    Add("peer-connected:" + Describe(endpoint));
  }
  void OnShareScreenPeerDisconnected(const NetworkEndpoint& endpoint) override {
    Add("peer-disconnected:" + Describe(endpoint));
  }
  void OnMirrorScreenStartStateChanged(MirrorScreenStartState state, const NetworkEndpoint& peer) override {
    Add("mirror-state:" + std::to_string(uint32_t(state)) + ":" + Describe(peer));
  }
  void OnShareScreenEnded(ShareEndReason reason) override { Add(std::string("ended:") + ShareEndReasonName(reason)); }
  void OnShareScreenServiceChanged(bool active) override { Add(active ? "service:on" : "service:off"); }
  void OnShareScreenStreamShown() override { Add("shown"); }
  void OnShareScreenStartFailed(ShareStartFailure reason, const NetworkEndpoint& peer) override {
    Add(std::string("start-failed:") + ShareStartFailureName(reason) + ":" + Describe(peer));
  }

  static std::string Describe(const NetworkEndpoint& endpoint) {
    return endpoint.address + "#" + std::to_string(endpoint.port);
  }
  std::vector<std::string> Events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Events that begin with `prefix`.
  std::vector<std::string> Matching(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& event : events_) {
      if (event.rfind(prefix, 0) == 0) out.push_back(event);
    }
    return out;
  }
  size_t Count(const std::string& prefix) const { return Matching(prefix).size(); }

 private:
  void Add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// A share manager with a scripted engine, listening on loopback.
struct ManagedShare {
  explicit ManagedShare(ShareManagerTimings timings = {}) {
    ShareManagerEnvironment environment;
    environment.makeEngine = [this] {
      auto made = std::make_unique<ScriptedEngine>();
      engine = made.get();
      return made;
    };
    environment.postToMainQueue = [this](std::function<void()> task) {
      std::lock_guard lock(postedMutex);
      posted.push_back(std::move(task));
    };
    environment.timings = timings;
    manager = std::make_unique<ShareManager>(std::move(environment));
    listener = std::make_shared<RecordingShareListener>();
    manager->SetListener(listener);
  }
  ~ManagedShare() { manager.reset(); }

  bool Start() {
    NetworkStartupConfig config;
    config.localId = "share-test";
    config.includeLoopback = true;
    return manager->InitializeNetwork(config);
  }
  // Runs what the manager posted to the main queue so far.
  size_t RunPosted() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(postedMutex);
      tasks.swap(posted);
    }
    for (auto& task : tasks) task();
    return tasks.size();
  }

  ScriptedEngine* engine = nullptr;
  std::unique_ptr<ShareManager> manager;
  std::shared_ptr<RecordingShareListener> listener;
  std::mutex postedMutex;
  std::vector<std::function<void()>> posted;
};

// The far end of a connection to the manager: a plain connection whose packets
// the test reads and writes.
struct RawPeer {
  RawPeer() : listener(std::make_shared<Network::Testing::RecordingConnectionListener>()) {
    connection = std::make_shared<Network::TcpConnection>();
    connection->SetListener(listener);
  }
  ~RawPeer() { connection->Close(); }
  bool Connect(const std::string& host, uint16_t port, const std::string& interfaceName = {}) {
    return connection->Connect(host, port, 5000, interfaceName);
  }
  bool Send(uint32_t type, std::vector<uint8_t> payload) {
    return connection->Send(Network::RawPacket(type, std::move(payload)));
  }
  size_t Received(uint32_t type) {
    size_t count = 0;
    for (const auto& packet : listener->Packets()) count += packet.type == type;
    return count;
  }
  std::vector<std::vector<uint8_t>> ReceivedPayloads(uint32_t type) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& packet : listener->Packets()) {
      if (packet.type == type) out.push_back(packet.payload);
    }
    return out;
  }

  std::shared_ptr<Network::Testing::RecordingConnectionListener> listener;
  std::shared_ptr<Network::TcpConnection> connection;
};

inline std::vector<uint8_t> CommandPayload(ShareScreen::ShareScreenCommandType command, uint32_t width,
                                           uint32_t height, uint32_t flags, uint32_t requestId) {
  return ShareScreen::MakeShareScreenCommandPayload(
      ShareScreen::MakeShareScreenCommandHeader(command, width, height, 0, flags, requestId));
}

inline std::vector<uint8_t> HandshakePayload(ShareScreen::ShareScreenMediaHandshakeType type, uint64_t token) {
  return ShareScreen::MakeShareScreenMediaHandshakePayload({type, token});
}

inline std::vector<uint8_t> CursorStatePayload(uint32_t sequence) {
  ShareScreen::ShareScreenCursorState state;
  state.sequence = sequence;
  state.x = 0.5f;
  state.y = 0.25f;
  state.visible = true;
  return ShareScreen::MakeShareScreenCursorPayload(state);
}

// --- A peer's side of a negotiation, and starts the tests hold ------------------------------------

// An Extend's capabilities at 1920x1080 with one H.264 4:2:0 format, as either side states them.
inline ShareScreen::VideoCapabilities ExtendCapabilities(ShareScreen::VideoCapabilityDirection direction,
                                                         uint32_t requestId = 0) {
  ShareScreen::VideoCapabilities c;
  c.direction = direction;
  c.requestId = requestId;
  c.operation = ShareScreen::VideoNegotiationOperation::Extend;
  c.rtpTransport = true;
  c.pixelWidth = c.logicalWidth = 1920;
  c.pixelHeight = c.logicalHeight = 1080;
  ShareScreen::VideoFormatCapability f;
  f.capabilityId = "h264-high-420";
  f.codec = ShareScreen::ShareScreenCodec::H264;
  f.profile = "high";
  f.chroma = "420";
  f.maxWidth = f.maxHeight = 4096;
  f.maxFps = 60;
  f.maxPixelsPerSecond = 4096ull * 4096 * 60;
  c.formats = {f};
  return c;
}

// Another device's opening of a negotiation (it sends, this machine views).
inline std::vector<uint8_t> OpeningPayload(uint32_t requestId) {
  ShareScreen::VideoNegotiationMessage m;
  m.type = ShareScreen::VideoNegotiationMessageType::VideoCapabilities;
  m.requestId = requestId;
  m.capabilities = ExtendCapabilities(ShareScreen::VideoCapabilityDirection::Encode, requestId);
  return ShareScreen::BuildVideoNegotiationPayload(m);
}

// The offer of the first candidate the two sides have in common.
inline ShareScreen::VideoNegotiationMessage OfferMessage(uint32_t requestId) {
  using ShareScreen::VideoCapabilityDirection;
  auto candidates = ShareScreen::SelectVideoCandidates(ExtendCapabilities(VideoCapabilityDirection::Encode, requestId),
                                                       ExtendCapabilities(VideoCapabilityDirection::Decode, requestId),
                                                       1920, 1080, 0, 3);
  EXPECT_FALSE(candidates.empty());
  ShareScreen::VideoNegotiationMessage m;
  m.type = ShareScreen::VideoNegotiationMessageType::VideoOffer;
  m.requestId = requestId;
  if (candidates.empty()) return m;
  m.candidate = candidates[0];
  m.candidate.requestId = requestId;
  m.streamEpoch = m.candidate.streamEpoch;
  m.negotiationId = m.candidate.negotiationId;
  return m;
}

// The negotiation messages of `type` a raw peer received so far.
inline std::vector<ShareScreen::VideoNegotiationMessage> ReceivedNegotiations(
    RawPeer& peer, ShareScreen::VideoNegotiationMessageType type) {
  std::vector<ShareScreen::VideoNegotiationMessage> out;
  for (const auto& payload : peer.ReceivedPayloads(Network::kVideoNegotiationPacketType)) {
    ShareScreen::VideoNegotiationMessage m;
    if (ShareScreen::ParseVideoNegotiationPayload(payload, m) && m.type == type) out.push_back(std::move(m));
  }
  return out;
}

// The negotiation messages of `type` a raw peer received so far, and of those
// the capabilities of a sender (direction encode).
inline size_t ReceivedNegotiation(RawPeer& peer, ShareScreen::VideoNegotiationMessageType type,
                                  bool encodeOnly = false) {
  size_t n = 0;
  for (const auto& payload : peer.ReceivedPayloads(Network::kVideoNegotiationPacketType)) {
    ShareScreen::VideoNegotiationMessage m;
    n += ShareScreen::ParseVideoNegotiationPayload(payload, m) && m.type == type &&
         (!encodeOnly || m.capabilities.direction == ShareScreen::VideoCapabilityDirection::Encode);
  }
  return n;
}

// A loopback listener whose accept queue is full: further SYNs go
// unanswered, so a connect to it waits (for its whole time-out, unless the
// test takes the waiting connections off the queue: a connect under way then
// goes through at its next SYN, about a second later).
struct SilentListener {
  SilentListener() : socket(Network::Testing::RawSocket::ListenOn("::1", 0)) {
    for (int i = 0; i < 3; ++i) {
      Network::Testing::RawSocket filler(::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      sockaddr_in6 target{};
      target.sin6_family = AF_INET6;
      target.sin6_port = htons(socket.Port());
      target.sin6_addr = in6addr_loopback;
      connect(filler.Fd(), reinterpret_cast<sockaddr*>(&target), sizeof target);
      fillers.push_back(std::move(filler));
    }
    std::this_thread::sleep_for(100ms);  // the handshakes of the fillers
  }
  NetworkEndpoint Endpoint() const { return {"::1", socket.Port(), 0, ""}; }
  // Takes every connection waiting.
  void AcceptWaiting() {
    fcntl(socket.Fd(), F_SETFL, fcntl(socket.Fd(), F_GETFL) | O_NONBLOCK);
    for (int fd; (fd = ::accept4(socket.Fd(), nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) accepted.emplace_back(fd);
  }

  Network::Testing::RawSocket socket;
  std::vector<Network::Testing::RawSocket> fillers;
  std::vector<Network::Testing::RawSocket> accepted;
};

// Holds whoever enters (a begin, a probe) until opened.
class Gate {
 public:
  void Enter() {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool WaitEntered(int count = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return entered_ >= count; });
  }
  int Entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
};

// The results the completions gave, as "name:started" or "name:failed:reason".
struct StartResults {
  ShareStartCompletion For(const std::string& name) {
    return [this, name](bool started, ShareStartFailure failure) {
      std::lock_guard lock(mutex);
      list.push_back(name + (started ? ":started" : std::string(":failed:") + ShareStartFailureName(failure)));
    };
  }
  std::vector<std::string> List() {
    std::lock_guard lock(mutex);
    return list;
  }
  std::mutex mutex;
  std::vector<std::string> list;
};

}  // namespace ZolmarenScreen::Share::Testing
