#pragma once
// The share manager's machinery, shared by its source files: the manager core
// (network start and stop, public operations, the engine's reports), packet
// routing with claiming and the cursor filter, the sender start with its
// media-fallback thread, the media handshake, and the transport (the engine's
// three packet senders, the RTP signals and the transport decision).
//
// Threads: connection receive threads route packets; a start thread makes an
// asynchronous start's connect and negotiation begin (each start's thread
// first joins the one before it; the manager's end tells it to stop and waits
// a bounded time for it); the fallback thread
// builds the media connection and watches the decision; the signalling queue
// runs offers, answers and their waits, so that a receive thread never blocks
// on them; the control outbox writes the main thread's control sends, so that
// the main thread never waits on a peer.
//
// Locks: `mutex` guards the connection references, the endpoints, the
// listener, the status and the media-handshake and RTP fields; `fallbackMutex`
// only the fallback thread's handle; `startMutex` only the start fields. Never
// two of them at once; engine calls,
// connection operations and listener calls run with neither held, except that
// claiming (a first packet, a media-handshake Offer or this machine's own
// start) asks the current control connection IsConnected under `mutex`, the RTP key-frame handler asks
// the engine for a key frame under it, and the engine's session peer is named
// under it wherever the control connection is set or let go (SetSessionPeer
// takes only the engine's callback lock, under which the engine calls out to
// nothing), so that the two never disagree, and the control outbox is
// posted to under it (its queue's lock calls out to nothing).
// `claimQuieting`'s own lock is taken with none of these held.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "network/NetworkManager.h"
#include "platform/SerialQueue.h"
#include "share/ShareClaimQuieting.h"
#include "share/ShareManager.h"
#include "share/ShareScreenRtpSession.h"
#include "sharescreen/ShareScreenWireFormats.h"

namespace ZolmarenScreen::Share {

enum class SenderTransport : uint32_t {
  Undecided = 0,
  AwaitingRTP = 1,
  RTP = 2,
  TCP = 3,
};

const char* SenderTransportName(SenderTransport transport);

// "Control Command", "Image Frame", ... ; "Unknown Packet" for any other type.
const char* SharePacketTypeName(uint32_t type);

NetworkEndpoint ToNetworkEndpoint(const Network::TcpConnection& connection);
bool SameEndpoint(const NetworkEndpoint& a, const NetworkEndpoint& b);
// The identity by which the engine tells one peer connection from another.
std::string PeerId(const NetworkEndpoint& endpoint);

namespace Detail {
// The 16-byte address of an endpoint's text and its scope (see the cursor
// filter); false for anything that is not a usable IPv6 address.
bool ParseCursorPeerAddress(const NetworkEndpoint& endpoint, uint8_t (&address)[16], uint32_t& scope);
}  // namespace Detail

class ShareManagerImpl;

// Listens to the network manager for the share manager while the share
// manager lives: late events of connection threads after it went do nothing.
class ShareManagerNetworkAdapter : public Network::NetworkListener {
 public:
  explicit ShareManagerNetworkAdapter(std::weak_ptr<ShareManagerImpl> owner) : owner_(std::move(owner)) {}
  void Detach();

  void OnDiscoveryData(std::vector<uint8_t> bytes, const Network::MulticastEndpoint& from) override;
  void OnConnectionReady(const std::shared_ptr<Network::TcpConnection>& connection) override;
  void OnConnectionClosed(Network::TcpConnection& connection) override;
  void OnConnectionError(Network::TcpConnection& connection, const std::string& message) override;
  void OnPacket(Network::TcpConnection& connection, std::unique_ptr<Network::Packet> packet) override;
  void OnUdpPacket(uint32_t type, std::vector<uint8_t> payload, const Network::UdpEndpoint& from) override;
  void OnUdpError(const std::string& message) override;
  void OnNetworkError(const std::string& message) override;

 private:
  std::shared_ptr<ShareManagerImpl> Owner();

  std::mutex mutex_;
  std::weak_ptr<ShareManagerImpl> owner_;
};

class ShareManagerImpl : public std::enable_shared_from_this<ShareManagerImpl> {
 public:
  explicit ShareManagerImpl(ShareManagerEnvironment environment);
  ~ShareManagerImpl();

  // Construction steps that need the shared reference (adapter, callbacks).
  void Attach();
  // The destructor's steps up to the release of the members.
  void Shutdown();

  // Manager core.
  std::shared_ptr<ShareManagerListener> CurrentListener();
  bool InitializeNetwork(const NetworkStartupConfig& config);
  void UninitializeNetwork();
  void SetNetworkStatus(NetworkStatus status, const std::string& message);
  void StopShareScreen();
  // How long the goodbyes of one stop may take together: a peer that reads
  // takes them at once, one that stopped reading does not hold a stop or quit.
  static constexpr std::chrono::milliseconds kGoodbyeBound{250};
  bool StartMirrorScreenFrom(const NetworkEndpoint& endpoint, uint16_t port,
                             const ShareScreen::ShareScreenConfig& config);
  void ConfigureVideoNegotiationPolicy(const std::string& interfaceName, bool priority);
  // The one release of the control connection, for every path that lets a
  // session's connection go: only while `expected` is still the control
  // connection (a claim made since keeps its own; none: whatever is left of
  // an ended one goes), and it moves `outboxEra` on, so that what the outbox
  // still holds of that session never reaches a session begun later on the
  // same connection. The media connection and the RTP session go with it
  // when `withMedia`. True when it let `expected` go.
  bool ReleaseControlConnection(const Network::TcpConnection* expected, bool withMedia);
  bool ReleaseControlConnectionLocked(const Network::TcpConnection* expected);  // under `mutex`
  // The connection whose event this thread is handling (a packet, its close
  // or its error), else the control connection: what an engine report made
  // now is about.
  const Network::TcpConnection* ReportedConnection();
  void HandleServiceStateChanged(bool active);
  void HandleRemoteSenderStartStateChanged(uint32_t state);
  // The engine's terminal report: the connection and its claim go, then the
  // listener hears it (unless the engine refused a repeat quietly).
  void HandleShareScreenStartFailed(ShareStartFailure reason, bool tellUser);
  // A peer's claim ended without a stream (any end but this user's answer:
  // its deadlines, no common format, its own abort or close): a peer that
  // keeps doing so is quieted (ShareClaimQuieting) and its connection closed.
  void QuietPeerIfItKeepsFailing(Network::TcpConnection& connection, const NetworkEndpoint& peer);

  // Connection events and packet routing.
  void HandleNetworkDiscoveryData(const std::vector<uint8_t>& bytes, const NetworkEndpoint& from);
  void HandleNetworkConnectionReady(const NetworkEndpoint& endpoint);
  void HandleNetworkConnectionClosed(Network::TcpConnection& connection);
  void HandleNetworkConnectionError(Network::TcpConnection& connection, const std::string& message);
  void HandleNetworkPacket(const NetworkPacket& packet, Network::TcpConnection& connection);
  void HandleNetworkUdpPacket(const NetworkPacket& packet, const NetworkEndpoint& from);
  // A claim (a first packet or a media-handshake Offer) from a host that is
  // quiet: refused with a log line and the connection closed; false when heard.
  bool RefuseQuietedClaim(Network::TcpConnection& connection, const NetworkEndpoint& endpoint, const std::string& what);
  // A peer's opening negotiation from the host whose earlier claim still
  // holds this machine on another connection, with nothing running yet (the
  // host began again: its restart): the earlier negotiation ends and its
  // connection is let go, counted as an end without a stream. True when it
  // let one go.
  bool SupersedeHostsEarlierClaim(Network::TcpConnection& connection, const NetworkEndpoint& endpoint);
  // A claim (a peer's opening or Start Client) that finds another share
  // holding this machine: answered with a VideoAbort saying "busy" (and a
  // Start Client with the refusal every sender reads), within a short bound,
  // and its connection closed; the share that holds this machine goes on.
  void AnswerBusyClaim(Network::TcpConnection& connection, const NetworkEndpoint& endpoint, uint32_t packetType,
                       const std::string& what, uint32_t requestId, bool startClient);
  // How long the answer to a busy claim may take: a host that does not read
  // does not hold its connection's thread.
  static constexpr int kBusyAnswerBoundMs = 1000;
  // Why the connection of a busy claim is closed.
  static constexpr const char* kBusyCloseReason = "Closed: another share holds this machine";
  bool IsControlConnection(const Network::TcpConnection& connection) const;  // under `mutex`
  bool IsMediaConnection(const Network::TcpConnection& connection) const;    // under `mutex`
  // Who claims this machine's one share.
  enum class ControlClaimant { Peer, ThisMachine };
  // Under `mutex`, the one check-and-claim step of every claim (a peer's first
  // message or media Offer, this machine's own start): `connection` becomes
  // the control connection, with its peer and the engine's session peer,
  // unless another one holds the share. A peer's claim gives way to any
  // connection still up; this machine's start to one a peer claimed (still
  // up, or while the engine still serves it: `engineBusy`), never to its own
  // earlier start's, which a newer start supersedes. False: busy.
  bool ClaimControlConnectionLocked(Network::TcpConnection& connection, const NetworkEndpoint& peer,
                                    ControlClaimant claimant, bool engineBusy, bool* newPeer);
  // Under `mutex`: the check alone, for this machine's start, which first
  // clears what is left of its own earlier share (never another device's).
  bool ControlClaimFreeLocked(const Network::TcpConnection& connection, ControlClaimant claimant,
                              bool engineBusy) const;
  // Whether a peer's session keeps the engine busy (what a start's claim weighs).
  bool EngineBusy() const;

  // Sender start and the media connection. `start` is the start's generation
  // (SupersedeStart); a start it no longer names undoes what it began and
  // fails. The connection it opened goes to `opened` when it started; `busy`
  // is set when another device's share held this machine (the listener hears
  // it as a Busy start failure).
  bool StartScreenSenderToInterface(const std::string& host, uint16_t port, const std::string& interfaceName,
                                    const ShareScreen::ShareScreenConfig& config, bool mirror, uint64_t start,
                                    std::shared_ptr<Network::TcpConnection>* opened = nullptr, bool* busy = nullptr);
  // A start that found this machine busy: its connection closes, the listener hears it.
  void RefuseBusyStart(const std::shared_ptr<Network::TcpConnection>& connection, const NetworkEndpoint& peer,
                       bool tellListener);
  // Starts on a start thread; `done` is posted to the main queue while the start is current.
  void StartScreenSenderAsync(const std::string& host, uint16_t port, const std::string& interfaceName,
                              const ShareScreen::ShareScreenConfig& config, bool mirror, ShareStartCompletion done);
  void RunAsyncStart(const std::string& host, uint16_t port, const std::string& interfaceName,
                     const ShareScreen::ShareScreenConfig& config, bool mirror, uint64_t start,
                     ShareStartCompletion done);
  // Ends the start under way (its connect at once) and names the next one.
  uint64_t SupersedeStart();
  bool IsCurrentStart(uint64_t start);
  // What a superseded start began stops: the engine's sender when its begin
  // succeeded, and the control connection it opened, closed (with its media
  // connection while it is still the control connection).
  void AbandonStart(const std::shared_ptr<Network::TcpConnection>& connection, bool begun);
  // The share lets go of a start's connection (and its media connection)
  // while it is still the control connection; a claim made since keeps its own.
  void ReleaseStartConnection(const std::shared_ptr<Network::TcpConnection>& connection);
  // The manager's end: waits a bounded time for the start thread, told to
  // stop already, running the main queue's work meanwhile (what the start
  // undoes may need the main thread), then joins it; lets it go past the bound.
  void AwaitStartThreadAtEnd();
  void ResumePendingRtpCapability();
  void StartMediaConnectionFallback(const std::shared_ptr<Network::TcpConnection>& control, const std::string& host,
                                    uint16_t port, const std::string& interfaceName);
  void RunMediaFallback(std::shared_ptr<Network::TcpConnection> control, std::string host, uint16_t port,
                        std::string interfaceName, uint64_t generation);
  bool PrepareMediaConnection(const std::shared_ptr<Network::TcpConnection>& control, const std::string& host,
                              uint16_t port, const std::string& interfaceName, uint64_t generation);
  bool SendMediaHandshake(Network::TcpConnection& connection, uint32_t type, uint64_t token);
  void HandleMediaHandshake(const std::vector<uint8_t>& payload, Network::TcpConnection& connection);
  void ResetMediaConnection();
  void ResetTcpMediaConnection();
  void JoinFallbackThread();
  bool HasConnectedMediaConnection();
  // Ends a share that TCP media should carry but no media connection can: the
  // sender is stopped on the main thread and the listener hears the stop.
  void FailShareWithoutMediaConnection(const char* reason);
  // Waits in poll steps until `done` holds or `limit` passes; the final value of `done`.
  template <typename Done>
  bool PollUntil(Done done, std::chrono::milliseconds limit);

  // Transport: the engine's packet senders and the RTP seam.
  // On the control connection, or on `bound` (a connection and its session's
  // era, see BindControlPacketSender) when given.
  struct BoundControl {
    std::shared_ptr<Network::TcpConnection> connection;
    uint64_t era = 0;
  };
  bool SendControlPacket(uint32_t type, const std::vector<uint8_t>& payload,
                         const std::optional<BoundControl>& bound = std::nullopt);
  // A sender bound to the control connection of now, empty when none is
  // connected: what the engine says under its start/stop lock goes out after
  // the lock, on the connection it was said on, as the outbox's packets do.
  ShareScreenEngine::PacketSender BindControlPacketSender();
  // What a Start Client changed in the transport decision, to undo when it never left.
  struct TransportChange {
    bool made = false;
    SenderTransport previous = SenderTransport::Undecided;
    SenderTransport next = SenderTransport::Undecided;
    bool previousRequired = false;
  };
  void UndoTransportChange(const TransportChange& change);
  // Hands a control packet to the outbox (`controlOutbox`) for `control`,
  // the control connection of session `era`; false when the manager is going.
  bool QueueControlPacket(const std::shared_ptr<Network::TcpConnection>& control, uint64_t era, uint32_t type,
                          const std::vector<uint8_t>& payload, const TransportChange& change);
  bool SendMediaPacket(uint32_t type, const std::vector<uint8_t>& payload);
  bool SendCursorStatePacket(uint32_t type, const std::vector<uint8_t>& payload);
  static bool RtpSessionsAvailable();
  bool SendRtpSignal(Network::TcpConnection& connection, uint32_t type, uint64_t session,
                     ShareScreen::ShareScreenCodec codec, const std::string& sdp);
  void HandleRtpSignal(const std::vector<uint8_t>& payload, Network::TcpConnection& connection);
  // On the signalling queue: what a received signal asks for.
  void ProcessRtpSignal(const ShareScreen::ShareScreenRtpSignal& signal,
                        const std::shared_ptr<Network::TcpConnection>& connection);
  // Offers again once after a required session failed, and falls back if that one does not come up.
  void RetryRtpOffer();
  void HandleRtpFailure(uint64_t sessionId);
  void ResetRtpSession();
  bool StartRtpOffer(const std::shared_ptr<Network::TcpConnection>& control, ShareScreen::ShareScreenCodec codec);
  std::shared_ptr<ShareScreenRtpSession> CreateRtpSession(bool isSender, ShareScreen::ShareScreenCodec codec,
                                                          Network::TcpConnection& connection, uint64_t sessionId);
  void HandleRtpVideoFrame(ShareScreen::ShareScreenCodec codec, const std::vector<uint8_t>& bytes, bool keyFrame);
  void HandleRtpOffer(const ShareScreen::ShareScreenRtpSignal& signal, Network::TcpConnection& connection);
  void HandleRtpAnswer(const ShareScreen::ShareScreenRtpSignal& signal, Network::TcpConnection& connection);
  // Activates a session that has come up and marks RTP ready, unless a newer
  // offer replaced it meanwhile (then it is closed); whether it was current.
  bool ActivateIfCurrent(ShareScreenRtpSession& session, uint64_t id);
  // True while the session with this id is current and ready.
  bool IsCurrentReadySession(uint64_t sessionId);

  // State, in the order of its life.
  ShareManagerEnvironment environment;
  std::shared_ptr<Network::PacketFactory> packetFactory;
  std::unique_ptr<Network::NetworkManager> networkManager;
  std::unique_ptr<ShareScreenEngine> engine;
  std::shared_ptr<ShareManagerNetworkAdapter> adapter;

  mutable std::mutex mutex;
  std::condition_variable mediaHandshakeChanged;
  std::weak_ptr<Network::TcpConnection> controlConnection;
  bool controlClaimedByPeer = false;  // the control connection's claim was a peer's
  std::weak_ptr<Network::TcpConnection> mediaConnection;
  // The control connection of the share the engine last reported running.
  std::weak_ptr<Network::TcpConnection> serviceControlConnection;
  bool serviceReported = false;
  NetworkEndpoint peerEndpoint;
  bool hasPeerEndpoint = false;
  NetworkEndpoint cursorEndpoint;
  bool hasCursorEndpoint = false;
  std::weak_ptr<ShareManagerListener> listener;
  NetworkStatus networkStatus = NetworkStatus::Stopped;
  uint64_t expectedPeerMediaSession = 0;
  uint64_t ownMediaSession = 0;
  bool mediaReady = false;
  bool performancePriority = false;
  // The connection of the last claim a peer made, until its stream starts or
  // its end is counted; while it is the control connection, the share's
  // negotiation is that peer's.
  std::weak_ptr<Network::TcpConnection> peerClaim;
  // Peers whose negotiations keep ending without a stream (own lock).
  ShareClaimQuieting claimQuieting;
  // While a stop runs (`goodbyeStops` of them), what goes out on the control
  // connection (the engine's goodbyes: Request Stop Server, Stop Client, a
  // VideoAbort) is best effort until `goodbyeDeadline`, whatever the peer reads.
  int goodbyeStops = 0;
  std::chrono::steady_clock::time_point goodbyeDeadline;

  std::mutex fallbackMutex;
  std::thread fallbackThread;
  std::atomic<uint64_t> generation{0};

  // The asynchronous start, under `startMutex`.
  std::mutex startMutex;
  uint64_t startGeneration = 0;  // bumped by every start, stop and the end
  bool startsEnded = false;      // the manager is going: nothing more is posted
  std::shared_ptr<Network::TcpConnection> startConnection;  // a connect under way
  std::thread startThread;                                  // the newest start's
  size_t startThreadsRunning = 0;                           // their bodies not yet ended
  std::condition_variable startThreadsEnded;

  // RTP and the transport decision.
  std::shared_ptr<ShareScreenRtpSession> rtpSession;
  bool rtpReady = false;
  bool rtpOfferInProgress = false;
  bool rtpCapabilityPending = false;
  ShareScreen::ShareScreenCodec pendingCapabilityCodec = ShareScreen::ShareScreenCodec::H264;
  uint64_t rtpSessionId = 0;
  uint64_t rtpOfferId = 0;  // the offer being made, before its session becomes current
  std::atomic<uint32_t> activeFrameWidth{0};
  std::atomic<uint32_t> activeFrameHeight{0};
  std::atomic<uint32_t> pictureSequence{0};
  std::atomic<uint32_t> deliveredPictureCount{0};
  std::atomic<SenderTransport> senderTransport{SenderTransport::Undecided};
  std::atomic<bool> rtpRequired{false};
  std::atomic<bool> rtpRetryUsed{false};
  ShareScreen::ShareScreenCodec lastOfferCodec = ShareScreen::ShareScreenCodec::H264;  // under `mutex`
  // Offers, answers and their readiness waits run here, so that the control
  // connection keeps carrying Ping and Pong while they block.
  std::unique_ptr<Platform::SerialQueue> signallingQueue;
  // The control outbox: the main thread's control sends (the heartbeat's
  // Ping, a time-out's Request Stop Server or VideoAbort, pointer input, the
  // window's close) are written here in order, so that a peer that stopped
  // reading holds this thread (until it reads, the connection closes or the
  // stall limit ends it), never the main thread. Each goes only on the
  // connection that was the control connection when it was handed over:
  // every release of the control connection (ReleaseControlConnection) bumps
  // `outboxEra`, and a packet of an older era is dropped when its connection
  // has been claimed again (a newer session), else it still goes out there as
  // that session's last words. A
  // stop's goodbyes wait (within their bound) until `outboxPending` is 0, so
  // that they follow what was said before them. The pointer, era and count
  // are under `mutex`.
  std::unique_ptr<Platform::SerialQueue> controlOutbox;
  uint64_t outboxEra = 0;
  size_t outboxPending = 0;
  std::condition_variable outboxChanged;
};

template <typename Done>
bool ShareManagerImpl::PollUntil(Done done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(environment.timings.pollInterval);
  }
  return true;
}

}  // namespace ZolmarenScreen::Share
