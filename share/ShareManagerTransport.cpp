// Which connection carries what: the engine's three packet senders (control,
// media, cursor state), the sender's transport decision, and the RTP signals
// exchanged on the control connection.

#include <algorithm>
#include <chrono>
#include <optional>

#include "log/ZolmarenLog.h"
#include "network/MacNetworkUtility.h"
#include "platform/MainQueue.h"
#include "share/ShareManagerImpl.h"
#include "sharescreen/ShareScreenWireFormats.h"

namespace ZolmarenScreen::Share {

using Network::TcpConnection;
using namespace ShareScreen;

namespace {

// The return after the switch gives the logs a name even for a value that is neither enumerator.
const char* CodecName(ShareScreenCodec codec) {
  switch (codec) {
    case ShareScreenCodec::H264: return "H264";
    case ShareScreenCodec::H265: return "H265";
  }
  return "Unknown";
}

}  // namespace

bool ShareManagerImpl::RtpSessionsAvailable() { return ShareScreenRtpSession::IsSupported(); }

// True only for the session that is both stored and activated, so a session's handlers can drop
// events that arrive before activation or after a newer session took over. Both fields are read
// under one lock, yet the answer can be out of date once it returns.
bool ShareManagerImpl::IsCurrentReadySession(uint64_t sessionId) {
  std::lock_guard lock(mutex);
  return rtpReady && rtpSessionId == sessionId;
}

// --- Control-packet sender ---------------------------------------------------------------------

ShareScreenEngine::PacketSender ShareManagerImpl::BindControlPacketSender() {
  // Connection and era are taken under one lock so that they belong to the same session;
  // SendControlPacket later compares the era to tell whether that session is still the current
  // one. The returned sender holds the connection alive, and an empty sender means there was
  // nothing connected to bind to.
  BoundControl bound;
  {
    std::lock_guard lock(mutex);
    bound.connection = controlConnection.lock();
    bound.era = outboxEra;
  }
  if (!bound.connection || !bound.connection->IsConnected()) return {};
  // Plain `this`, as the engine's other senders.
  return [this, bound](uint32_t type, const std::vector<uint8_t>& payload) {
    return SendControlPacket(type, payload, bound);
  };
}

// Pointer input tries RTP first, and a Start Client settles the sender's transport on the way
// through. What remains goes over TCP in one of three ways: within a deadline while a stop runs,
// through the outbox on the main thread, or directly on other threads. True can therefore mean
// merely queued.
bool ShareManagerImpl::SendControlPacket(uint32_t type, const std::vector<uint8_t>& payload,
                                         const std::optional<BoundControl>& bound) {
  if (type == Network::kPointerInputPacketType) {
    std::shared_ptr<ShareScreenRtpSession> session;
    {
      std::lock_guard lock(mutex);
      if (rtpReady) session = rtpSession;
    }
    if (session) {
      ShareScreenPointerInput input;
      // Moves and drags may be lost, as a later one brings the new position. Other events, and
      // payloads that do not parse, are sent as not droppable. If the session refuses the packet,
      // it still goes out on the control connection below.
      const bool droppable = ParseShareScreenPointerInputPayload(payload, input) &&
                             (input.event == ShareScreenPointerEventType::LeftMouseDragged ||
                              input.event == ShareScreenPointerEventType::MouseMoved);
      if (session->SendAuxiliaryPacket(type, payload, droppable)) return true;
    }
  }
  TransportChange change;
  ShareScreenCommandHeader command;
  if (type == Network::kControlCommandPacketType && ParseShareScreenCommandPayload(payload, command)) {
    // HandleRtpVideoFrame puts this size into the header of each picture it rebuilds. A command
    // with a zero width or height leaves the last known size in place.
    if ((command.command == ShareScreenCommandType::FrameSize || command.command == ShareScreenCommandType::StreamConfig) &&
        command.width != 0 && command.height != 0) {
      activeFrameWidth = command.width;
      activeFrameHeight = command.height;
    } else if (command.command == ShareScreenCommandType::StartClient) {
      bool ready;
      {
        std::lock_guard lock(mutex);
        ready = rtpReady;
      }
      change.previous = senderTransport.load();
      change.previousRequired = rtpRequired.load();
      const bool requested = command.flags & kShareScreenCommandFlagRtpRequested;
      bool required = false;
      // Without the RTP flag the choice is TCP, and a share already on TCP stays there even when
      // the flag is set. Otherwise it is RTP if a session is ready, else AwaitingRTP. For example,
      // Undecided with both the requested and the negotiated flag and no ready session gives
      // AwaitingRTP with required set.
      if (!requested) {
        change.next = SenderTransport::TCP;
      } else if (change.previous == SenderTransport::TCP) {
        change.next = SenderTransport::TCP;
      } else {
        change.next = ready ? SenderTransport::RTP : SenderTransport::AwaitingRTP;
        required = (command.flags & kShareScreenCommandFlagNegotiated) != 0;
      }
      // Stored before the command leaves: the peer may answer with its Capability at once, and
      // ProcessRtpSignal ignores that unless the transport is already AwaitingRTP. A failed send
      // is put right by UndoTransportChange.
      senderTransport = change.next;
      rtpRequired = required;
      change.made = true;
      ZolmarenLog(
          "[Zolmaren Screen][ShareManager][Media] sender transport selected=%s previous=%s reason=StartClient "
          "rtpRequested=%@ rtpRequired=%@ rtpReady=%@",
          SenderTransportName(change.next), SenderTransportName(change.previous), requested, required, ready);
    }
  }
  std::shared_ptr<TcpConnection> control;
  std::optional<std::chrono::steady_clock::time_point> goodbyeBy;
  uint64_t era;
  {
    std::lock_guard lock(mutex);
    control = controlConnection.lock();
    if (goodbyeStops > 0) goodbyeBy = goodbyeDeadline;
    era = outboxEra;
    if (bound) {
      // Said while the connection was the session's: it goes there, unless
      // it has been let go and claimed again since (a newer session's now).
      if (bound->era != era && control == bound->connection) control.reset();
      else control = bound->connection;
      // The packet keeps the era it was bound in. If that era has passed, the outbox sees the
      // packet as belonging to an earlier session and leaves the transport decision alone should
      // the send fail.
      era = bound->era;
    }
  }
  bool sent = false;
  if (control && control->IsConnected()) {
    if (goodbyeBy) {
      // Said while a stop runs: after what the outbox still holds, where it
      // goes in time, and a peer that stopped reading does not hold it.
      {
        std::unique_lock lock(mutex);
        // Waiting for the outbox to drain keeps this packet behind those queued earlier. The wait
        // gives up at the deadline, whether or not the outbox is empty.
        outboxChanged.wait_until(lock, *goodbyeBy, [&] { return outboxPending == 0; });
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*goodbyeBy - std::chrono::steady_clock::now());
      // Only what the wait left of the shared deadline is spent here: with 200 ms to go and 150 ms
      // spent draining, the send gets 50 ms. Past the deadline the difference is negative and is
      // raised to 0.
      sent = control->SendWithin(Network::RawPacket(type, payload), int(std::max<int64_t>(left.count(), 0)));
    } else if (Platform::IsMainThread()) {
      // The main thread hands it to the outbox and goes on: a peer that
      // stopped reading holds the outbox's thread, never the main thread.
      sent = QueueControlPacket(control, era, type, payload, change);
      if (sent) change.made = false;  // the outbox undoes it should the send fail
    } else {
      sent = control->Send(Network::RawPacket(type, payload));
    }
  }
  // Covers a missing or disconnected connection as well as a refused send, so a Start Client that
  // did not go out leaves the earlier transport in force.
  if (!sent) UndoTransportChange(change);
  return sent;
}

bool ShareManagerImpl::QueueControlPacket(const std::shared_ptr<TcpConnection>& control, uint64_t era, uint32_t type,
                                          const std::vector<uint8_t>& payload, const TransportChange& change) {
  // Returns whether the packet was queued, not whether it was sent. The count goes up under the
  // mutex before the post, so a stop waiting for zero cannot miss a packet already handed over,
  // and the outbox cannot count it down first.
  std::lock_guard hold(mutex);
  if (!controlOutbox) return false;  // the manager is going
  ++outboxPending;
  // Plain `this`: the destructor ends the outbox before anything it uses.
  controlOutbox->Post([this, control, era, type, payload, change] {
    bool current, newer;
    {
      std::lock_guard lock(mutex);
      // Three cases follow from the era. Unchanged: send. Changed, but the connection is no longer
      // the control connection: still send. Changed and the same connection is the control
      // connection again: drop.
      current = outboxEra == era;
      // Let go of and claimed again since: it carries a newer session now.
      newer = !current && controlConnection.lock() == control;
    }
    // Only on the connection it was said on. The last words of a session
    // that has been let go meanwhile (a VideoAbort before the failure
    // report) still reach its peer; a newer session hears nothing of it.
    const bool sent = !newer && control->IsConnected() && control->Send(Network::RawPacket(type, payload));
    // The undo compares only the transport value. A newer session may hold the same value, such as
    // AwaitingRTP, and would be rolled back by an older session's failed send, hence the check for
    // the current era.
    if (!sent && current) UndoTransportChange(change);
    {
      std::lock_guard lock(mutex);
      // Counted down whether the packet was sent or dropped, otherwise a stop would wait out its
      // whole deadline. The notification follows after the lock is released.
      --outboxPending;
    }
    outboxChanged.notify_all();
  });
  return true;
}

void ShareManagerImpl::UndoTransportChange(const TransportChange& change) {
  if (!change.made) return;
  // A Start Client that never left changes nothing, unless someone else already did.
  auto expected = change.next;
  // If Undecided became AwaitingRTP and that is still the value, both the transport and the
  // required flag go back. If HandleRtpFailure has meanwhile moved it to TCP, the exchange fails
  // and neither is touched.
  if (senderTransport.compare_exchange_strong(expected, change.previous)) rtpRequired = change.previousRequired;
}

// --- Media-packet and cursor-state senders -----------------------------------------------------

bool ShareManagerImpl::SendMediaPacket(uint32_t type, const std::vector<uint8_t>& payload) {
  // The transport is read once, so one packet follows one route even if the decision changes
  // midway. There is no fallback from RTP to TCP here: with RTP chosen but no ready session the
  // packet is refused. That happens briefly between the choice in HandleRtpAnswer and the end of
  // activation.
  const auto transport = senderTransport.load();
  if (transport == SenderTransport::RTP) {
    std::shared_ptr<ShareScreenRtpSession> session;
    {
      std::lock_guard lock(mutex);
      if (rtpReady) session = rtpSession;
    }
    if (!session) return false;
    if (type == Network::kImageFramePacketType) return session->SendVideoPacket(payload);
    // Cursor data is marked as not droppable, unlike the cursor state below. Packet types other
    // than these two are refused over RTP.
    if (type == Network::kCursorDataPacketType) return session->SendAuxiliaryPacket(type, payload, false);
    return false;
  }
  if (transport != SenderTransport::TCP) return false;  // dropped until the transport is decided
  std::shared_ptr<TcpConnection> media;
  {
    std::lock_guard lock(mutex);
    // The shared pointer is copied under the lock and used after it, so the connection outlives
    // the send and a slow send does not hold the mutex.
    media = mediaConnection.lock();
  }
  return media && media->IsConnected() && media->Send(Network::RawPacket(type, payload));
}

bool ShareManagerImpl::SendCursorStatePacket(uint32_t type, const std::vector<uint8_t>& payload) {
  const auto transport = senderTransport.load();
  if (transport == SenderTransport::RTP) {
    std::shared_ptr<ShareScreenRtpSession> session;
    {
      std::lock_guard lock(mutex);
      if (rtpReady) session = rtpSession;
    }
    // Sent as droppable: a lost cursor state is replaced by the next one.
    return session && session->SendAuxiliaryPacket(type, payload, true);
  }
  if (transport != SenderTransport::TCP) return false;
  NetworkEndpoint cursor;
  bool hasCursor = false;
  std::shared_ptr<TcpConnection> media;
  {
    std::lock_guard lock(mutex);
    // A port of 0 counts as having no cursor endpoint, even when one was recorded.
    hasCursor = hasCursorEndpoint && cursorEndpoint.port != 0;
    if (hasCursor) cursor = cursorEndpoint;
    media = mediaConnection.lock();
  }
  bool sent = false;
  if (hasCursor) {
    const auto host = Network::MacNetworkUtility::ScopedAddress(cursor.address, cursor.interfaceName);
    sent = networkManager->SendUdp(host, cursor.port, type, payload, cursor.interfaceName);
  }
  // The state goes out on the media connection even if the datagram was sent, since UDP gives no
  // word of delivery. The result is true when either route took it.
  if (media && media->IsConnected() && media->Send(Network::RawPacket(type, payload))) sent = true;
  return sent;
}

// --- RTP signals -------------------------------------------------------------------------------

bool ShareManagerImpl::SendRtpSignal(TcpConnection& connection, uint32_t type, uint64_t session, ShareScreenCodec codec,
                                     const std::string& sdp) {
  ShareScreenRtpSignal signal;
  signal.type = ShareScreenRtpSignalType(type);
  signal.session = session;
  signal.codec = codec;
  signal.sdp = sdp;
  auto payload = MakeShareScreenRtpSignalPayload(signal);
  // An empty payload means the signal could not be encoded; nothing is sent and the caller treats
  // it like a failed send.
  if (payload.empty()) return false;
  const bool sent = connection.Send(Network::RawPacket(Network::kRtpSignalPacketType, std::move(payload)));
  ZolmarenSendLog("[Zolmaren Screen][RTP] signal=%s version=%u session=%llu codec=%s sdpBytes=%zu result=%@",
                  ShareScreenRtpSignalTypeName(signal.type), 2u, session, CodecName(codec), sdp.size(),
                  sent ? "Sent" : "Failed");
  return sent;
}

void ShareManagerImpl::HandleRtpSignal(const std::vector<uint8_t>& payload, TcpConnection& connection) {
  bool onControl;
  {
    std::lock_guard lock(mutex);
    // Signals count only on the connection that currently carries the session's control traffic.
    // The same check is made again in ProcessRtpSignal, as the connection may lose that role while
    // the signal is queued.
    onControl = IsControlConnection(connection);
  }
  if (!onControl) {
    ZolmarenReceiveLog("[Zolmaren Screen][RTP] ignored signal from unassigned control connection remote=%s:%u",
                       connection.RemoteAddress(), connection.RemotePort());
    return;
  }
  ShareScreenRtpSignal signal;
  if (!ParseShareScreenRtpSignalPayload(payload, signal)) {
    ZolmarenReceiveLog("[Zolmaren Screen][RTP] rejected invalid signal bytes=%zu", payload.size());
    return;
  }
  ZolmarenReceiveLog("[Zolmaren Screen][RTP] signal=%s version=%u session=%llu codec=%s sdpBytes=%zu",
                     ShareScreenRtpSignalTypeName(signal.type), 2u, signal.session, CodecName(signal.codec),
                     signal.sdp.size());
  // Ready asks for no action on this side, so it is logged and not queued.
  if (signal.type == ShareScreenRtpSignalType::Ready) return;
  // The queued task holds the connection strongly so that it can still be answered, but the
  // manager weakly, so a waiting signal does not keep the manager alive. The work is queued
  // because offers and answers block in WaitUntilReady, which would otherwise hold the calling
  // thread.
  auto held = connection.shared_from_this();
  std::weak_ptr<ShareManagerImpl> weak = weak_from_this();
  if (!signallingQueue) return;
  signallingQueue->Post([weak, signal, held] {
    if (auto self = weak.lock()) self->ProcessRtpSignal(signal, held);
  });
}

void ShareManagerImpl::ProcessRtpSignal(const ShareScreenRtpSignal& signal,
                                        const std::shared_ptr<TcpConnection>& connection) {
  {
    std::lock_guard lock(mutex);
    if (!IsControlConnection(*connection)) return;  // the share it belonged to has ended
  }
  switch (signal.type) {
    case ShareScreenRtpSignalType::Capability: {
      if (!engine) break;
      const auto transport = senderTransport.load();
      // An offer needs a sender that both chose RTP and is running. If the choice is made but the
      // sender is still starting, the capability and its codec are kept for later.
      if (transport == SenderTransport::AwaitingRTP && engine->IsSending()) {
        StartRtpOffer(connection, signal.codec);
      } else if (transport == SenderTransport::AwaitingRTP) {
        {
          std::lock_guard lock(mutex);
          rtpCapabilityPending = true;
          pendingCapabilityCodec = signal.codec;
        }
        ZolmarenLog("[Zolmaren Screen][RTP] capability deferred until sender startup completes codec=%s",
                    CodecName(signal.codec));
        // Called after the flag is set because the sender may have started since the IsSending
        // check above.
        ResumePendingRtpCapability();
      } else {
        // Undecided lands here as well as TCP and RTP, so a capability counts only once a Start
        // Client has asked for RTP.
        ZolmarenLog("[Zolmaren Screen][RTP] capability ignored senderTransport=%s reason=transport-already-decided",
                    SenderTransportName(transport));
      }
      break;
    }
    case ShareScreenRtpSignalType::Offer: HandleRtpOffer(signal, *connection); break;
    case ShareScreenRtpSignalType::Answer: HandleRtpAnswer(signal, *connection); break;
    case ShareScreenRtpSignalType::Ready: break;
    case ShareScreenRtpSignalType::Failed: HandleRtpFailure(signal.session); break;
  }
}

void ShareManagerImpl::RetryRtpOffer() {
  std::shared_ptr<TcpConnection> control;
  ShareScreenCodec codec;
  {
    std::lock_guard lock(mutex);
    control = controlConnection.lock();
    // The peer sends no new capability for a retry, so the codec of the previous offer is used
    // again.
    codec = lastOfferCodec;
  }
  if (!control || !engine || !engine->IsSending()) return;
  ZolmarenLog("[Zolmaren Screen][RTP] required transport failed; offering once more codec=%s", CodecName(codec));
  // Taken before the offer so that the delayed check can tell this share from one started later,
  // and leave the later one alone.
  const uint64_t started = generation.load();
  StartRtpOffer(control, codec);
  // Should this offer never come up either, the share moves to the media connection.
  std::weak_ptr<ShareManagerImpl> weak = weak_from_this();
  signallingQueue->PostAfter(environment.timings.transportDecisionWait, [weak, started] {
    auto self = weak.lock();
    if (!self || self->generation.load() != started ||
        self->senderTransport.load() != SenderTransport::AwaitingRTP) {
      return;
    }
    ZolmarenLog("[Zolmaren Screen][RTP] second offer did not come up; action=select-tcp-fallback");
    // Zero stands for whichever session is current and passes the id check. The retry was marked
    // as used by the failure that led here, so the share now goes to TCP instead of offering
    // again.
    self->HandleRtpFailure(0);
  });
}

void ShareManagerImpl::HandleRtpOffer(const ShareScreenRtpSignal& signal, TcpConnection& connection) {
  // Session id 0 is refused because it marks the absence of a session in the stored state.
  if (signal.session == 0 || !engine || !engine->IsReceiving()) return;
  const uint64_t id = signal.session;
  // ResetRtpSession clears the picture size, and HandleRtpVideoFrame drops every picture while
  // either side is 0. The size is therefore carried across the reset: 1920x1080 before is
  // 1920x1080 after.
  const uint32_t width = activeFrameWidth;
  const uint32_t height = activeFrameHeight;
  ResetRtpSession();
  activeFrameWidth = width;
  activeFrameHeight = height;
  const auto failed = [&] {
    SendRtpSignal(connection, uint32_t(ShareScreenRtpSignalType::Failed), id, signal.codec, {});
  };
  auto session = CreateRtpSession(false, signal.codec, connection, id);
  if (!session) {
    failed();
    return;
  }
  const auto answer = session->AnswerOffer(signal.sdp);
  if (answer.empty()) {
    // The session is not stored yet, so HandleRtpFailure could not reach it; it has to be closed
    // here.
    session->Close();
    failed();
    return;
  }
  {
    std::lock_guard lock(mutex);
    // Stored before the answer is sent, since HandleRtpFailure ignores a report whose id is not on
    // record.
    rtpSession = session;
    rtpSessionId = id;
    rtpOfferInProgress = true;
  }
  // The wait runs without the mutex but does hold the signalling queue. On failure the peer is
  // told first, then the local state is cleared and the session closed.
  if (!SendRtpSignal(connection, uint32_t(ShareScreenRtpSignalType::Answer), id, signal.codec, answer) ||
      !session->WaitUntilReady()) {
    failed();
    HandleRtpFailure(id);
    return;
  }
  if (!ActivateIfCurrent(*session, id)) {
    return;
  }
  SendRtpSignal(connection, uint32_t(ShareScreenRtpSignalType::Ready), id, signal.codec, {});
  ZolmarenLog("[Zolmaren Screen][RTP] transport ready role=receiver video=SRTP mouse=DataChannel interface=%s",
              connection.InterfaceName());
}

bool ShareManagerImpl::ActivateIfCurrent(ShareScreenRtpSession& session, uint64_t id) {
  // Activation comes before rtpReady is set: the packet senders take the session as soon as they
  // see that flag, and must find it active. The id is checked afterwards because a newer offer or
  // a reset may have replaced the session during the wait; the session is then closed and the
  // caller just returns.
  session.Activate();
  bool current;
  {
    std::lock_guard lock(mutex);
    current = rtpSessionId == id;
    if (current) {
      rtpReady = true;
      rtpOfferInProgress = false;
    }
  }
  // A newer offer took its place while it came up.
  if (!current) session.Close();
  return current;
}

void ShareManagerImpl::HandleRtpAnswer(const ShareScreenRtpSignal& signal, TcpConnection& connection) {
  const uint64_t id = signal.session;
  std::shared_ptr<ShareScreenRtpSession> session;
  {
    std::lock_guard lock(mutex);
    // Only an answer to the offer now in progress is taken; late or repeated answers are dropped
    // without a reply.
    if (!rtpOfferInProgress || rtpSessionId != id) return;
    session = rtpSession;
  }
  if (!session || !session->AcceptAnswer(signal.sdp) || !session->WaitUntilReady()) {
    SendRtpSignal(connection, uint32_t(ShareScreenRtpSignalType::Failed), id, signal.codec, {});
    HandleRtpFailure(id);
    return;
  }
  auto expected = SenderTransport::AwaitingRTP;
  // The exchange succeeds only if the sender still waits for RTP. If the timeout or another Start
  // Client has settled on TCP, that stands, and expected then holds the actual value for the log.
  // HandleRtpFailure closes the session and leaves a TCP choice as it is.
  if (!senderTransport.compare_exchange_strong(expected, SenderTransport::RTP)) {
    ZolmarenLog("[Zolmaren Screen][RTP] ready session discarded senderTransport=%s reason=transport-already-decided",
                SenderTransportName(expected));
    HandleRtpFailure(id);
    return;
  }
  if (!ActivateIfCurrent(*session, id)) {
    // The session was replaced during activation, so the RTP choice just made for it is withdrawn,
    // but only if nobody has changed it since.
    auto rtp = SenderTransport::RTP;
    senderTransport.compare_exchange_strong(rtp, SenderTransport::Undecided);
    return;
  }
  SendRtpSignal(connection, uint32_t(ShareScreenRtpSignalType::Ready), id, signal.codec, {});
  // SendMediaPacket dropped pictures while the transport was being settled, so the viewer needs a
  // key frame before it can decode what follows.
  if (engine) engine->RequestSenderKeyFrame(true);
  ZolmarenLog("[Zolmaren Screen][RTP] transport ready role=sender video=SRTP mouse=DataChannel interface=%s",
              connection.InterfaceName());
}

bool ShareManagerImpl::StartRtpOffer(const std::shared_ptr<TcpConnection>& control, ShareScreenCodec codec) {
  const auto transport = senderTransport.load();
  if (transport != SenderTransport::AwaitingRTP) {
    ZolmarenLog("[Zolmaren Screen][RTP] offer skipped senderTransport=%s reason=transport-already-decided",
                SenderTransportName(transport));
    return false;
  }
  const uint64_t id = ShareManager::GenerateMediaSessionId();
  {
    std::lock_guard lock(mutex);
    // Kept even when the function returns early, as RetryRtpOffer reads it. An offer already under
    // way or a ready session counts as success, so a second capability does not start a rival
    // session.
    lastOfferCodec = codec;
    rtpCapabilityPending = false;
    if (rtpReady || rtpOfferInProgress) return true;
    rtpOfferInProgress = true;
    // The id is on record before the session exists. Should creating it or its offer fail,
    // rtpSessionId does not hold this id yet, and HandleRtpFailure recognises the report by
    // rtpOfferId alone.
    rtpOfferId = id;
  }
  auto session = CreateRtpSession(true, codec, *control, id);
  if (!session) {
    HandleRtpFailure(id);
    return false;
  }
  const auto offer = session->CreateOffer();
  if (offer.empty()) {
    // Not stored in rtpSession yet, so the failure handling below would not close it.
    session->Close();
    HandleRtpFailure(id);
    return false;
  }
  {
    std::lock_guard lock(mutex);
    // Must be in place before the offer leaves, because HandleRtpAnswer drops an answer whose id
    // is not the stored one.
    rtpSession = session;
    rtpSessionId = id;
  }
  if (!SendRtpSignal(*control, uint32_t(ShareScreenRtpSignalType::Offer), id, codec, offer)) {
    HandleRtpFailure(id);
    return false;
  }
  ZolmarenLog("[Zolmaren Screen][RTP] offer sent session=%llu codec=%s", id, CodecName(codec));
  return true;
}

std::shared_ptr<ShareScreenRtpSession> ShareManagerImpl::CreateRtpSession(bool isSender, ShareScreenCodec codec,
                                                                          TcpConnection& connection,
                                                                          uint64_t sessionId) {
  // An interface name that cannot be resolved gives index 0.
  const uint32_t interfaceIndex =
      Network::MacNetworkUtility::InterfaceIndexForName(connection.InterfaceName()).value_or(0);
  ShareScreenEngine::NegotiatedFormat format;
  format.profile = "main";
  format.chroma = "420";
  format.bitDepth = 8;
  ShareScreenEngine::NegotiatedFormat negotiated;
  // The negotiated format replaces the main, 4:2:0, 8-bit default only if it is for the same
  // codec. With H265 negotiated and an H264 session asked for, the default stays.
  if (engine && engine->CurrentNegotiatedVideoFormat(negotiated) && negotiated.codec == codec) format = negotiated;
  auto session = std::make_shared<ShareScreenRtpSession>(isSender, codec, connection.LocalAddress(),
                                                         connection.RemoteAddress(), interfaceIndex, format.profile,
                                                         format.chroma, format.bitDepth);
  ZolmarenLog("[Zolmaren Screen][RTP] session format role=%@ codec=%s profile=%s chroma=%s bitDepth=%u",
              isSender ? "sender" : "receiver", CodecName(codec), format.profile, format.chroma, format.bitDepth);
  if (!session->IsValid()) return nullptr;
  // Late events of a session the manager has let go find nothing.
  std::weak_ptr<ShareManagerImpl> weak = weak_from_this();
  // Each handler carries its session's id, so pictures from a session that has been replaced do
  // not reach the engine.
  session->SetVideoHandler([weak, sessionId, codec](const std::vector<uint8_t>& bytes, bool keyFrame) {
    auto self = weak.lock();
    if (self && self->IsCurrentReadySession(sessionId)) self->HandleRtpVideoFrame(codec, bytes, keyFrame);
  });
  session->SetPacketHandler([weak, sessionId](uint32_t type, const std::vector<uint8_t>& payload) {
    auto self = weak.lock();
    if (self && self->IsCurrentReadySession(sessionId) && self->engine) {
      self->engine->HandleNetworkPacket(type, payload, false, {});
    }
  });
  session->SetKeyFrameHandler([weak, sessionId] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->mutex);
    // The one engine call made under the state mutex; the engine does not call back from here.
    if (self->rtpReady && self->rtpSessionId == sessionId && self->engine) self->engine->RequestSenderKeyFrame(false);
  });
  // Not limited to a ready session, since one can fail while it is still coming up.
  // HandleRtpFailure checks the id itself.
  session->SetFailureHandler([weak, sessionId] {
    if (auto self = weak.lock()) self->HandleRtpFailure(sessionId);
  });
  return session;
}

void ShareManagerImpl::HandleRtpVideoFrame(ShareScreenCodec codec, const std::vector<uint8_t>& bytes, bool keyFrame) {
  // RTP delivers a bare coded picture. This wraps it in the frame payload the engine knows from
  // the media connection, with the size remembered from earlier commands; until a size is known,
  // pictures are dropped.
  const uint32_t width = activeFrameWidth;
  const uint32_t height = activeFrameHeight;
  if (!engine || bytes.empty() || width == 0 || height == 0) return;
  // Numbered locally from 0 after each reset. The delivered count rises only once a payload was
  // built, so the first picture normally logs count=1 and sequence=0.
  const uint32_t sequence = pictureSequence++;
  const auto payload = MakeShareScreenFramePayload(
      MakeShareScreenFrameHeader(uint32_t(codec), sequence, width, height, bytes.size(), keyFrame), bytes);
  if (payload.empty()) return;
  const uint32_t count = ++deliveredPictureCount;
  if (keyFrame) {
    ZolmarenReceiveLog(
        "[Zolmaren Screen][RTP] received video keyFrame=YES count=%u sequence=%u bytes=%zu size=%ux%u codec=%s "
        "transport=SRTP",
        count, sequence, bytes.size(), width, height, CodecName(codec));
  }
  engine->HandleNetworkPacket(Network::kImageFramePacketType, payload, true, {});
}

// --- Failure and reset -------------------------------------------------------------------------

void ShareManagerImpl::HandleRtpFailure(uint64_t sessionId) {
  std::shared_ptr<ShareScreenRtpSession> session;
  {
    std::lock_guard lock(mutex);
    // Reports of an older session, or of an offer already given up, change nothing.
    if (sessionId != 0 && sessionId != rtpSessionId && sessionId != rtpOfferId) return;
    // Taken out under the lock and closed further down without it, as the session's own handlers
    // lock the same mutex. Clearing both ids makes a second report of the same session return
    // above, so one failure does not use up the retry and then force TCP as well.
    session = std::move(rtpSession);
    rtpOfferId = 0;
    rtpSessionId = 0;
    rtpReady = false;
    rtpOfferInProgress = false;
  }
  // A required transport gets one more offer; after that the share falls back
  // to the media connection rather than streaming nothing.
  bool becameTcp = false;
  bool retry = false;
  auto current = senderTransport.load();
  // A failed weak exchange reloads the current value, and the choice is made afresh. With RTP
  // required, the first failure gives AwaitingRTP and marks the retry as used; the second gives
  // TCP and drops the requirement. Undecided and TCP skip the loop, so a failure on the receiving
  // side only clears the session.
  while (current == SenderTransport::AwaitingRTP || current == SenderTransport::RTP) {
    retry = rtpRequired.load() && !rtpRetryUsed.load();
    const auto next = retry ? SenderTransport::AwaitingRTP : SenderTransport::TCP;
    if (senderTransport.compare_exchange_weak(current, next)) {
      becameTcp = next == SenderTransport::TCP;
      if (retry) rtpRetryUsed = true;
      if (becameTcp) rtpRequired = false;
      break;
    }
  }
  if (session) session->Close();
  bool tcpFallback = false;
  if (becameTcp && engine && engine->IsSending()) {
    // Falling back needs a media connection that is up: Start Client is sent again for TCP and a
    // key frame is requested. Without one the share is ended.
    if (HasConnectedMediaConnection()) {
      engine->RetryStartClientForLegacyTcpMedia();
      engine->RequestSenderKeyFrame(false);
      tcpFallback = true;
    } else {
      FailShareWithoutMediaConnection("rtp-failed");
    }
  }
  ZolmarenLog(
      "[Zolmaren Screen][RTP] transport unavailable; senderTransport=%s rtpRequired=%@ tcpFallbackSelected=%@ "
      "session=%llu",
      SenderTransportName(senderTransport.load()), rtpRequired.load(), tcpFallback, sessionId);
  if (retry && engine && engine->IsSending() && signallingQueue) {
    std::weak_ptr<ShareManagerImpl> weak = weak_from_this();
    // Posted so that the new offer runs on the signalling queue, not on the thread that reported
    // the failure. The state was cleared above, which StartRtpOffer needs: it returns early while
    // an offer is marked as in progress.
    signallingQueue->Post([weak] {
      if (auto self = weak.lock()) self->RetryRtpOffer();
    });
  }
}

void ShareManagerImpl::ResetRtpSession() {
  std::shared_ptr<ShareScreenRtpSession> session;
  {
    std::lock_guard lock(mutex);
    // As in HandleRtpFailure, the session is moved out under the lock and closed after it. Unlike
    // there, a waiting capability is forgotten too.
    session = std::move(rtpSession);
    rtpSessionId = 0;
    rtpOfferId = 0;
    rtpReady = false;
    rtpOfferInProgress = false;
    rtpCapabilityPending = false;
  }
  if (session) session->Close();
  activeFrameWidth = 0;
  activeFrameHeight = 0;
  pictureSequence = 0;
  deliveredPictureCount = 0;
  // Back to Undecided, so SendMediaPacket refuses pictures until the next Start Client settles the
  // transport. The required flag and the used retry are cleared so that the next share gets a
  // retry of its own.
  senderTransport = SenderTransport::Undecided;
  rtpRequired = false;
  rtpRetryUsed = false;
}

}  // namespace ZolmarenScreen::Share
