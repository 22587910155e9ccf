// The network adapter, the connection events, and the routing of every packet
// that arrives: which connection is a share's control connection (claiming),
// which its media connection, and which cursor datagrams are the peer's.

#include <arpa/inet.h>
#include <net/if.h>

#include <charconv>

#include "log/ZolmarenLog.h"
#include "network/MacNetworkUtility.h"
#include "share/ShareManagerImpl.h"
#include "sharescreen/ShareScreenConsentMemory.h"
#include "sharescreen/ShareScreenVideoNegotiation.h"
#include "sharescreen/ShareScreenWireFormats.h"

namespace ZolmarenScreen::Share {

using Network::TcpConnection;

namespace {

// Packets of these types are dropped unless they arrive on the control connection or claim it by
// themselves. Pointer input can't claim, so on an unassigned connection it is ignored. A type in
// neither this set nor the media set skips that test in HandleNetworkPacket and goes on to the
// engine.
bool IsControlType(uint32_t type) {
  return type == Network::kControlCommandPacketType || type == Network::kPointerInputPacketType ||
         type == Network::kVideoNegotiationPacketType;
}

// Over TCP these are accepted on the media connection alone, so an image frame sent on the control
// connection is dropped. Cursor data that comes as a datagram takes another way, through
// HandleNetworkUdpPacket.
bool IsMediaType(uint32_t type) {
  return type == Network::kImageFramePacketType || type == Network::kCursorDataPacketType;
}

// Tests the ten-bit prefix fe80::/10. The mask keeps the top two bits of the second byte, so 0x80
// to 0xBF match, while 0xC0 does not.
bool IsLinkLocal(const uint8_t (&address)[16]) { return address[0] == 0xFE && (address[1] & 0xC0) == 0x80; }

// The connection whose event (a packet, its close, its error) this thread is
// handling: an engine report made meanwhile is about that connection's session.
thread_local const TcpConnection* eventConnection = nullptr;

// Sets the thread's current connection for the length of one callback. The former value is saved
// and put back, so an event handled inside another on the same thread leaves the outer one intact.
// Copying is deleted because a copy's destructor would restore a stale value.
class ConnectionEventScope {
 public:
  explicit ConnectionEventScope(const TcpConnection& connection) : previous_(eventConnection) {
    eventConnection = &connection;
  }
  ~ConnectionEventScope() { eventConnection = previous_; }
  ConnectionEventScope(const ConnectionEventScope&) = delete;
  ConnectionEventScope& operator=(const ConnectionEventScope&) = delete;

 private:
  const TcpConnection* previous_;
};

}  // namespace

// During an event the answer is that event's connection, even if the control connection has
// changed hands meanwhile. Otherwise it is the current control connection, or null without one.
// The raw pointer keeps nothing alive: the temporary shared_ptr is gone on return, so use the
// result to tell connections apart, not to call into one.
const TcpConnection* ShareManagerImpl::ReportedConnection() {
  if (eventConnection) return eventConnection;
  std::lock_guard lock(mutex);
  return controlConnection.lock().get();
}

const char* SharePacketTypeName(uint32_t type) {
  switch (type) {
    case Network::kControlCommandPacketType: return "Control Command";
    case Network::kImageFramePacketType: return "Image Frame";
    case Network::kPointerInputPacketType: return "Pointer Input";
    case Network::kRtpSignalPacketType: return "RTP Signal";
    case Network::kCursorDataPacketType: return "Cursor Data";
    case Network::kMediaHandshakePacketType: return "Media Handshake";
    case Network::kVideoNegotiationPacketType: return "Video Negotiation";
    default: return "Unknown Packet";
  }
}

// --- Adapter -----------------------------------------------------------------------------------

void ShareManagerNetworkAdapter::Detach() {
  // From here on Owner() gives null and later callbacks do nothing. A callback that already holds
  // the owner runs on to its end, because its shared_ptr keeps the manager alive.
  std::lock_guard lock(mutex_);
  owner_.reset();
}

// The strong reference is taken under the lock and used after it is released, so no manager method
// runs with mutex_ held and a callback can't deadlock with Detach.
std::shared_ptr<ShareManagerImpl> ShareManagerNetworkAdapter::Owner() {
  std::lock_guard lock(mutex_);
  return owner_.lock();
}

void ShareManagerNetworkAdapter::OnDiscoveryData(std::vector<uint8_t> bytes, const Network::MulticastEndpoint& from) {
  auto owner = Owner();
  if (!owner) return;
  NetworkEndpoint endpoint{from.address, from.port, from.interfaceIndex, from.interfaceName};
  owner->HandleNetworkDiscoveryData(bytes, endpoint);
}

void ShareManagerNetworkAdapter::OnConnectionReady(const std::shared_ptr<TcpConnection>& connection) {
  if (!connection) return;
  if (auto owner = Owner()) owner->HandleNetworkConnectionReady(ToNetworkEndpoint(*connection));
}

void ShareManagerNetworkAdapter::OnConnectionClosed(TcpConnection& connection) {
  // Set before the manager is called: closing releases the control connection, and a report the
  // engine makes on this thread must still be tied to the connection that ended.
  ConnectionEventScope event(connection);
  if (auto owner = Owner()) owner->HandleNetworkConnectionClosed(connection);
}

void ShareManagerNetworkAdapter::OnConnectionError(TcpConnection& connection, const std::string& message) {
  ConnectionEventScope event(connection);
  if (auto owner = Owner()) owner->HandleNetworkConnectionError(connection, message);
}

void ShareManagerNetworkAdapter::OnPacket(TcpConnection& connection, std::unique_ptr<Network::Packet> packet) {
  if (!packet) return;
  auto owner = Owner();
  if (!owner) return;
  ConnectionEventScope event(connection);
  NetworkPacket networkPacket;
  networkPacket.type = packet->Type();
  // A raw packet gives up its bytes by move. Any other kind is serialized again and loses its
  // header, so the manager sees a bare payload in both cases. If nothing follows the header, the
  // payload stays empty and the packet is still passed on.
  if (auto* raw = dynamic_cast<Network::RawPacket*>(packet.get())) {
    networkPacket.payload = std::move(raw->Payload());
  } else {
    const auto serialized = packet->Serialize();
    if (serialized.size() > Network::kPacketHeaderSize) {
      networkPacket.payload.assign(serialized.begin() + Network::kPacketHeaderSize, serialized.end());
    }
  }
  owner->HandleNetworkPacket(networkPacket, connection);
}

void ShareManagerNetworkAdapter::OnUdpPacket(uint32_t type, std::vector<uint8_t> payload,
                                             const Network::UdpEndpoint& from) {
  // No ConnectionEventScope here, as a datagram belongs to no TCP connection. An engine report
  // made meanwhile falls back to the control connection, unless an outer event is set.
  auto owner = Owner();
  if (!owner) return;
  NetworkPacket packet{type, std::move(payload)};
  owner->HandleNetworkUdpPacket(packet, NetworkEndpoint{from.address, from.port, from.scopeId, from.interfaceName});
}

void ShareManagerNetworkAdapter::OnUdpError(const std::string& message) {
  // A cursor socket error leaves the network status alone, since shares run over TCP or RTP.
  // OnNetworkError, by contrast, sets the status to Failed.
  ZolmarenLog("[Zolmaren Screen][ShareManager][UDP Cursor] socket error=%s; network remains ready", message);
}

void ShareManagerNetworkAdapter::OnNetworkError(const std::string& message) {
  if (auto owner = Owner()) owner->SetNetworkStatus(NetworkStatus::Failed, message);
}

// --- Connection events -------------------------------------------------------------------------

void ShareManagerImpl::HandleNetworkDiscoveryData(const std::vector<uint8_t>& bytes, const NetworkEndpoint& from) {
  if (auto target = CurrentListener()) target->OnNetworkDiscoveryData(bytes, from);
}

void ShareManagerImpl::HandleNetworkConnectionReady(const NetworkEndpoint& endpoint) {
  if (auto target = CurrentListener()) target->OnNetworkConnectionReady(endpoint);
}

// Compares object identity, not the address, so two connections from one host stay distinct. An
// expired weak pointer matches nothing. Call it with mutex held, as controlConnection is read
// without a lock here; the same goes for IsMediaConnection.
bool ShareManagerImpl::IsControlConnection(const TcpConnection& connection) const {
  auto control = controlConnection.lock();
  return control && control.get() == &connection;
}

bool ShareManagerImpl::IsMediaConnection(const TcpConnection& connection) const {
  auto media = mediaConnection.lock();
  return media && media.get() == &connection;
}

bool ShareManagerImpl::EngineBusy() const {
  return engine && (engine->IsSending() || engine->IsReceiving() || engine->IsRemoteSenderStartPending());
}

// Decides whether a claim may succeed and changes nothing; the caller holds mutex. A free slot, or
// one already held by this same connection, is granted to either claimant, so repeating a claim
// does no harm.
bool ShareManagerImpl::ControlClaimFreeLocked(const TcpConnection& connection, ControlClaimant claimant,
                                              bool engineBusy) const {
  auto held = controlConnection.lock();
  if (!held || held.get() == &connection) return true;
  // The connection's own lock is taken under ours here, and nowhere the other way round.
  const bool up = held->IsConnected();
  // A peer may replace a held connection only once that one is down; engineBusy plays no part for
  // it.
  if (claimant == ControlClaimant::Peer) return !up;
  // Other claimants may replace a claim that no peer made, even one still up. A peer's claim
  // yields to them only when its connection is down and the engine is idle: with the connection
  // down but engineBusy true, the claim is refused.
  return !controlClaimedByPeer || (!up && !engineBusy);
}

// Check and takeover happen under one hold of mutex, which the caller must have, so two threads
// can't both win the slot. On refusal nothing is written, newPeer included, so callers set it to
// false beforehand.
bool ShareManagerImpl::ClaimControlConnectionLocked(TcpConnection& connection, const NetworkEndpoint& peer,
                                                    ControlClaimant claimant, bool engineBusy, bool* newPeer) {
  if (!ControlClaimFreeLocked(connection, claimant, engineBusy)) return false;
  // Must come before peerEndpoint is overwritten below, or the comparison would be with the new
  // peer itself and a change of peer would go unnoticed.
  if (newPeer) *newPeer = !hasPeerEndpoint || !SameEndpoint(peerEndpoint, peer);
  controlConnection = connection.weak_from_this();
  controlClaimedByPeer = claimant == ControlClaimant::Peer;
  peerEndpoint = peer;
  hasPeerEndpoint = true;
  // The session is this peer's: what it sends over the session's media
  // transport (the RTP data channel) counts as its own.
  if (engine) engine->SetSessionPeer(PeerId(peer));
  return true;
}

// Losing the media connection alone ends just the handshake and a share that sends over TCP;
// losing the control connection ends the whole session. A connection that is both counts as
// control. Without an engine, control stays false and the listener hears only the general close.
void ShareManagerImpl::HandleNetworkConnectionClosed(TcpConnection& connection) {
  const auto endpoint = ToNetworkEndpoint(connection);
  bool control = false;
  if (engine) {
    // Read before the engine is told of the close, so the decision to stop below rests on the
    // state the close found.
    const bool receiving = engine->IsReceiving();
    const bool sending = engine->IsSending();
    bool media = false;
    {
      std::lock_guard lock(mutex);
      control = IsControlConnection(connection);
      media = IsMediaConnection(connection);
      // Clearing the token also ends a PrepareMediaConnection that is still waiting. If it waits
      // on token 77, ownMediaSession is now 0, its condition holds, and ready comes out false, so
      // it fails at once rather than after the full timeout.
      if (media && !control) {
        mediaConnection.reset();
        expectedPeerMediaSession = 0;
        ownMediaSession = 0;
        mediaReady = false;
      }
    }
    if (media && !control) {
      mediaHandshakeChanged.notify_all();
      ZolmarenLog("[Zolmaren Screen][ShareManager][TCP Media] fallback connection closed; keeping control and RTP "
                  "session active");
      // Over RTP the stream doesn't need this connection and goes on. Only a sender whose frames
      // travel over TCP has lost its path.
      if (senderTransport.load() == SenderTransport::TCP && engine->IsSending()) {
        FailShareWithoutMediaConnection("media-connection-closed");
      }
    }
    if (control) {
      // A peer's claim that the peer ends itself, before any stream, counts
      // as an end without a stream: closing just before this machine's
      // deadline and claiming again at once holds this machine as long.
      NetworkEndpoint claimant;
      bool claimEnded = false;
      {
        // The peer's endpoint is copied now, before the claim is released further down. Resetting
        // peerClaim in the same step makes sure this end is counted once.
        std::lock_guard lock(mutex);
        auto claim = peerClaim.lock();
        claimEnded = claim && claim.get() == &connection && hasPeerEndpoint;
        if (claimEnded) {
          claimant = peerEndpoint;
          peerClaim.reset();
        }
      }
      engine->HandleControlConnectionClosed();
      if (engine->IsRemoteSenderStartPending()) engine->FailRemoteSenderStart();
      if (receiving || sending) {
        engine->StopReceiver();
        engine->StopSender();
      }
      {
        // The mutex was free during the engine calls, and a new peer can claim the slot once this
        // connection is down. The media state is therefore cleared only if the release reports
        // success; otherwise it may belong to the new session.
        std::lock_guard lock(mutex);
        if (ReleaseControlConnectionLocked(&connection)) {
          mediaConnection.reset();
          expectedPeerMediaSession = 0;
          ownMediaSession = 0;
          mediaReady = false;
        }
      }
      // Wakes both kinds of waiter, a sender waiting for Ready and an Open waiting for its Offer,
      // so they check the changed state without sitting out their timeouts.
      mediaHandshakeChanged.notify_all();
      ResetRtpSession();
      if (claimEnded) {
        ZolmarenReceiveLog("[Zolmaren Screen][ShareManager] peer closed its claim before any stream remote=%s:%u",
                           claimant.address, claimant.port);
        QuietPeerIfItKeepsFailing(connection, claimant);
      }
    }
  }
  auto target = CurrentListener();
  if (!target) return;
  if (control) target->OnShareScreenPeerDisconnected(endpoint);
  target->OnNetworkConnectionClosed(endpoint);
}

// An error fails a pending start and stops the engine, but it releases no connection and clears no
// handshake state; that happens in HandleNetworkConnectionClosed. The listener is told of the
// error whichever connection it came from.
void ShareManagerImpl::HandleNetworkConnectionError(TcpConnection& connection, const std::string& message) {
  const auto endpoint = ToNetworkEndpoint(connection);
  bool control = false;
  bool media = false;
  {
    std::lock_guard lock(mutex);
    control = IsControlConnection(connection);
    media = IsMediaConnection(connection);
  }
  if (control && engine) {
    if (engine->IsRemoteSenderStartPending()) engine->FailRemoteSenderStart();
    // The stop may hand work to the main thread and wait for it; this thread
    // may be one the main thread waits for, so the stop is posted instead.
    std::weak_ptr<ShareManagerImpl> weak = weak_from_this();
    // The task holds a weak reference, so a queued stop doesn't prolong the manager's life, and it
    // does nothing if the manager or its engine is gone when it runs.
    environment.postToMainQueue([weak] {
      auto self = weak.lock();
      if (!self || !self->engine) return;
      self->engine->StopReceiver();
      self->engine->StopSender();
    });
  } else if (media) {
    ZolmarenLog(
        "[Zolmaren Screen][ShareManager][TCP Media] fallback connection error ignored while RTP/control remain active "
        "message=%s",
        message);
  }
  if (auto target = CurrentListener()) target->OnNetworkConnectionError(endpoint, message);
}

// --- TCP packet routing ------------------------------------------------------------------------

bool ShareManagerImpl::RefuseQuietedClaim(TcpConnection& connection, const NetworkEndpoint& endpoint,
                                          const std::string& what) {
  // Quieting goes by host address without the port, so reconnecting from another port doesn't get
  // round it. Zero means the host isn't quieted. A true result means the connection has been
  // aborted, and the caller must stop handling the packet.
  const auto quiet = claimQuieting.QuietFor(endpoint.address);
  if (quiet.count() == 0) return false;
  ZolmarenReceiveLog(
      "[Zolmaren Screen][ShareManager] claim refused: host quieted after negotiations without a stream "
      "message=%s remainingMs=%lld remote=%s:%u",
      what, (long long)quiet.count(), endpoint.address, endpoint.port);
  connection.Abort(ShareClaimQuieting::kCloseReason);
  return true;
}

void ShareManagerImpl::AnswerBusyClaim(TcpConnection& connection, const NetworkEndpoint& endpoint, uint32_t packetType,
                                       const std::string& what, uint32_t requestId, bool startClient) {
  using namespace ShareScreen;
  // A message needs a request to name; a Start Client without one hears
  // only the refusal that every sender reads.
  bool told = false;
  // With request 9, a negotiation gets the abort alone and a Start Client gets both the abort and
  // the refusal below. A Start Client with request 0 gets just the refusal. The connection is
  // aborted afterwards even if neither could be sent.
  if (requestId != 0) {
    VideoNegotiationMessage abort;
    abort.type = VideoNegotiationMessageType::VideoAbort;
    abort.requestId = requestId;
    abort.reason = kVideoAbortReasonBusy;
    // The send is bounded because this runs on the thread handling the packet, which a peer that
    // doesn't read must not hold up.
    told = connection.SendWithin(Network::RawPacket(Network::kVideoNegotiationPacketType,
                                                    BuildVideoNegotiationPayload(abort)),
                                 kBusyAnswerBoundMs);
  }
  if (startClient) {
    const auto refusal = MakeShareScreenCommandPayload(
        MakeShareScreenCommandHeader(ShareScreenCommandType::RequestStopServer, 0, 0, 0, 0, requestId));
    const bool refused =
        connection.SendWithin(Network::RawPacket(Network::kControlCommandPacketType, refusal), kBusyAnswerBoundMs);
    told = told || refused;
  }
  ZolmarenReceiveLog(
      "[Zolmaren Screen][ShareManager] claim refused: another share holds this machine packetType=%s message=%s "
      "requestId=%u answered=%@ remote=%s:%u",
      SharePacketTypeName(packetType), what, requestId, told, endpoint.address, endpoint.port);
  connection.Abort(kBusyCloseReason);
}

// Ends an earlier claim by the same host on another connection so that the new one can take the
// slot. Returns true only if that claim was really released. The caller must have checked that
// there is an engine and that it is idle, since the engine is used here without a test.
bool ShareManagerImpl::SupersedeHostsEarlierClaim(TcpConnection& connection, const NetworkEndpoint& endpoint) {
  std::shared_ptr<TcpConnection> earlier;
  NetworkEndpoint earlierPeer;
  bool counts = false;
  {
    std::lock_guard lock(mutex);
    auto held = controlConnection.lock();
    if (!held || held.get() == &connection || !controlClaimedByPeer || !hasPeerEndpoint ||
        !ShareScreen::SameHostAddress(peerEndpoint.address, endpoint.address)) {
      return false;
    }
    earlier = held;
    earlierPeer = peerEndpoint;
    // Tells whether the earlier claim is still the one on record in peerClaim. It is cleared under
    // the same lock, so when the earlier connection's close is handled later, that handler finds
    // no claim and doesn't count the same end twice.
    counts = peerClaim.lock() == held;
    if (counts) peerClaim.reset();
  }
  ZolmarenReceiveLog("[Zolmaren Screen][ShareManager] host begins again on a new connection; its earlier claim ends "
                     "earlier=%s:%u remote=%s:%u",
                     earlierPeer.address, earlierPeer.port, endpoint.address, endpoint.port);
  // Its negotiation ends here; the engine's session is free for the new one.
  engine->CancelRemoteSenderStart();
  // Called after the lock above has ended. In between, the slot may have changed, so the result
  // decides whether the failed claim is counted and what the caller is told.
  const bool released = ReleaseControlConnection(earlier.get(), true);
  if (released && counts) QuietPeerIfItKeepsFailing(*earlier, earlierPeer);
  return released;
}

// Takes a packet through fixed stages: handshakes leave first, then the message is parsed for a
// possible claim, the claim is tried, packets from unassigned connections are dropped, and the
// rest goes to the engine. What the engine doesn't take goes to the listener.
void ShareManagerImpl::HandleNetworkPacket(const NetworkPacket& packet, TcpConnection& connection) {
  using namespace ShareScreen;
  if (packet.type == Network::kRtpSignalPacketType) {
    HandleRtpSignal(packet.payload, connection);
    return;
  }
  if (packet.type == Network::kMediaHandshakePacketType) {
    HandleMediaHandshake(packet.payload, connection);
    return;
  }
  const bool controlType = IsControlType(packet.type);
  const bool mediaType = IsMediaType(packet.type);

  // Which first messages may make an idle connection the control connection.
  bool claimRequest = false;
  std::string messageName;
  uint32_t claimRequestId = 0;  // what a busy answer names
  ShareScreenCommandHeader command;
  bool parsedCommand = false;
  if (packet.type == Network::kVideoNegotiationPacketType) {
    VideoNegotiationMessage message;
    // A message that can't be parsed, or that doesn't open a negotiation, makes no claim. On an
    // unassigned connection it is then dropped without an answer.
    if (ParseVideoNegotiationPayload(packet.payload, message) && IsInitialSenderVideoNegotiation(message)) {
      claimRequest = true;
      messageName = VideoNegotiationMessageTypeName(message.type);
      claimRequestId = message.requestId;
    }
  } else if (packet.type == Network::kControlCommandPacketType) {
    parsedCommand = ParseShareScreenCommandPayload(packet.payload, command);
    if (parsedCommand) {
      messageName = ShareScreenCommandName(command.command);
      // A size of 1920x1080 with the TCP media flag describes a stream; a width or height of 0
      // doesn't. Given a stream, Start Client claims even with request 0, while Request Start
      // Server also needs a nonzero request.
      const bool stream = command.width != 0 && command.height != 0 && (command.flags & kShareScreenCommandFlagTcpMedia);
      claimRequest = stream && (command.command == ShareScreenCommandType::StartClient ||
                                (command.command == ShareScreenCommandType::RequestStartServer && command.requestId != 0));
      claimRequestId = command.requestId;
    }
  }

  const auto endpoint = ToNetworkEndpoint(connection);
  bool assigned = false;
  bool onControl = false;
  {
    std::lock_guard lock(mutex);
    onControl = IsControlConnection(connection);
    // The type must fit the role: being the control connection doesn't entitle a connection to
    // send frames, nor the media connection to send commands.
    assigned = (controlType && onControl) || (mediaType && IsMediaConnection(connection));
  }

  // Only new claims are held back by quieting; a connection that already has its role is not
  // touched.
  if (claimRequest && !assigned && RefuseQuietedClaim(connection, endpoint, messageName)) return;
  // If the engine is absent or busy, this block is skipped and the claim gets the busy answer
  // further down.
  if (claimRequest && !assigned && engine && !engine->IsSending() && !engine->IsReceiving() &&
      !engine->IsRemoteSenderStartPending()) {
    // A host that opens a negotiation again on a new connection gives up its
    // own earlier one (which counts as one that ended without a stream).
    if (packet.type == Network::kVideoNegotiationPacketType && SupersedeHostsEarlierClaim(connection, endpoint) &&
        RefuseQuietedClaim(connection, endpoint, messageName)) {
      // Asked a second time because ending the earlier claim may itself have caused the host to be
      // quieted.
      return;
    }
    const uint16_t localUdpPort = networkManager->LocalUdpPort();
    bool claimed = false;
    bool newPeer = false;
    bool priority = false;
    {
      std::lock_guard lock(mutex);
      // Can still fail although the engine is idle, for instance when another host's connection
      // holds the slot and is up. The claim then falls through to the busy answer.
      claimed = ClaimControlConnectionLocked(connection, endpoint, ControlClaimant::Peer, false, &newPeer);
      if (claimed) {
        peerClaim = controlConnection;
        mediaConnection.reset();
        // Until told otherwise, the peer's cursor port is taken to be the same number as this
        // machine's own. With a local port of 5000, cursor data is tied to port 5000 at the peer's
        // address; if there is no local port, no cursor endpoint is set.
        cursorEndpoint = endpoint;
        cursorEndpoint.port = localUdpPort;
        hasCursorEndpoint = localUdpPort != 0;
        priority = performancePriority;
      }
    }
    if (claimed) {
      // Ours from now on: outside the network manager's bound on unclaimed connections.
      connection.MarkClaimed();
      ZolmarenReceiveLog(
          "[Zolmaren Screen][ShareManager] claimed incoming control connection packetType=%s message=%s remote=%s:%u",
          SharePacketTypeName(packet.type), messageName, endpoint.address, endpoint.port);
      ConfigureVideoNegotiationPolicy(connection.InterfaceName(), priority);
      if (newPeer) {
        if (auto target = CurrentListener()) target->OnShareScreenPeerConnected(endpoint);
      }
      // The message that made the claim is also the session's first message, so it must pass the
      // checks below and reach the engine.
      assigned = true;
      onControl = true;
    }
  }

  // A refused claim is answered and its connection aborted. Other control or media packets from an
  // unassigned connection are just logged and dropped, and that connection stays open.
  if (claimRequest && !assigned) {
    AnswerBusyClaim(connection, endpoint, packet.type, messageName, claimRequestId,
                    parsedCommand && command.command == ShareScreenCommandType::StartClient);
    return;
  }
  if ((controlType || mediaType) && !assigned) {
    ZolmarenReceiveLog("[Zolmaren Screen][ShareManager] ignored packetType=%s from unassigned TCP connection remote=%s:%u",
                       SharePacketTypeName(packet.type), endpoint.address, endpoint.port);
    return;
  }
  if (controlType && onControl && engine) engine->SetVideoInfoNetworkInterface(connection.InterfaceName());

  bool capabilityNoted = false;
  ShareScreenCodec capabilityCodec = ShareScreenCodec::H264;
  if (parsedCommand) {
    if (command.command == ShareScreenCommandType::StartClient && RtpSessionsAvailable() &&
        (command.flags & kShareScreenCommandFlagRtpRequested) && (command.flags & kShareScreenCommandFlagRtpCapable)) {
      // The frame size is recorded and the counters restarted before the engine sees the command,
      // so the new stream doesn't go on from the old one's numbers. The capability is only noted
      // here; the signal waits until the engine has taken the command.
      activeFrameWidth = command.width;
      activeFrameHeight = command.height;
      pictureSequence = 0;
      deliveredPictureCount = 0;
      capabilityNoted = true;
      capabilityCodec =
          (command.flags & kShareScreenCommandFlagH264) ? ShareScreenCodec::H264 : ShareScreenCodec::H265;
    } else if (command.command == ShareScreenCommandType::RequestStartServer && command.requestId != 0 &&
               (command.flags & kShareScreenCommandFlagTcpMedia)) {
      const uint16_t port = ShareScreenCursorUdpPortFromCommandFlags(command.flags);
      // A port of 0 leaves the endpoint set at the claim as it was. Otherwise only the port is
      // replaced, and the peer's address stays.
      if (port != 0) {
        {
          std::lock_guard lock(mutex);
          cursorEndpoint.port = port;
          hasCursorEndpoint = true;
        }
        ZolmarenLog("[Zolmaren Screen][ShareManager][UDP Cursor] mirror requester destination port=%u", port);
      }
    }
  }

  // The RTP signal goes out only if the engine took the command. If it didn't, the packet goes to
  // the listener and no signal is sent.
  if (engine && engine->HandleNetworkPacket(packet.type, packet.payload, false, PeerId(endpoint))) {
    if (capabilityNoted) SendRtpSignal(connection, 1, 0, capabilityCodec, {});
    return;
  }
  if (auto target = CurrentListener()) target->OnNetworkPacket(packet, endpoint);
}

// --- UDP cursor filter -------------------------------------------------------------------------

bool Detail::ParseCursorPeerAddress(const NetworkEndpoint& endpoint, uint8_t (&address)[16], uint32_t& scope) {
  // Splits off a zone suffix such as %4 or %en0, which inet_pton would not accept. Without a
  // percent sign the whole text is the address. Plain dotted IPv4 text fails, as AF_INET6 is asked
  // for. The outputs may be partly written on failure, so use them only after true.
  const auto percent = endpoint.address.find('%');
  const std::string text = endpoint.address.substr(0, percent);
  if (inet_pton(AF_INET6, text.c_str(), address) != 1) return false;
  scope = endpoint.scopeId;
  if (percent == std::string::npos) return true;
  const std::string zone = endpoint.address.substr(percent + 1);
  if (zone.empty()) return false;
  uint32_t zoneIndex = 0;
  const auto [end, error] = std::from_chars(zone.data(), zone.data() + zone.size(), zoneIndex);
  // The zone counts as a number only if all of it is digits and not 0: "4" gives index 4, while
  // "en0" and "4a" are looked up as interface names. An unknown name makes the parse fail.
  if (error != std::errc() || end != zone.data() + zone.size() || zoneIndex == 0) {
    zoneIndex = if_nametoindex(zone.c_str());
    if (zoneIndex == 0) return false;
  }
  // An explicit scope must agree with the zone: scopeId 5 with zone 4 fails, while scopeId 0 takes
  // 4 from the zone.
  if (endpoint.scopeId != 0 && endpoint.scopeId != zoneIndex) return false;
  scope = zoneIndex;
  return true;
}

void ShareManagerImpl::HandleNetworkUdpPacket(const NetworkPacket& packet, const NetworkEndpoint& from) {
  if (packet.type != Network::kCursorDataPacketType) return;
  ShareScreen::ShareScreenCursorState state;
  if (!ShareScreen::ParseShareScreenCursorPayload(packet.payload, state)) {
    ZolmarenReceiveLog(
        "[Zolmaren Screen][ShareManager][UDP Cursor] ignored packetType=%s dataType=Cursor State "
        "reason=invalid-payload remote=%s:%u bytes=%zu",
        SharePacketTypeName(packet.type), from.address, from.port, packet.payload.size());
    return;
  }
  bool accepted = false;
  {
    std::lock_guard lock(mutex);
    uint8_t expected[16];
    uint8_t sender[16];
    uint32_t expectedScope = 0;
    uint32_t senderScope = 0;
    // The sender's address must equal the expected one, but its port need only be nonzero and
    // isn't compared with cursorEndpoint.port. The order matters: both parses must succeed before
    // the arrays are compared, since they start out unset.
    if (hasCursorEndpoint && from.port != 0 && Detail::ParseCursorPeerAddress(cursorEndpoint, expected, expectedScope) &&
        Detail::ParseCursorPeerAddress(from, sender, senderScope) && std::equal(expected, expected + 16, sender)) {
      // The same link-local address can exist on several interfaces, so both scopes must be known
      // and equal: 4 and 4 pass, 4 and 5 or 0 and 0 don't. For other addresses the scope is
      // ignored.
      accepted = !IsLinkLocal(expected) || (expectedScope != 0 && expectedScope == senderScope);
    }
  }
  if (!accepted) {
    ZolmarenReceiveLog(
        "[Zolmaren Screen][ShareManager][UDP Cursor] ignored packetType=%s dataType=Cursor State "
        "reason=unassigned-endpoint remote=%s:%u bytes=%zu",
        SharePacketTypeName(packet.type), from.address, from.port, packet.payload.size());
    return;
  }
  // Runs after the mutex is released, and the result is not used, so a cursor datagram the engine
  // declines does not go on to the listener as a TCP packet would.
  if (engine) engine->HandleNetworkPacket(packet.type, packet.payload, false, {});
}

}  // namespace ZolmarenScreen::Share
