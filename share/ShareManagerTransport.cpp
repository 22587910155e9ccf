// Which connection carries what: the engine's three packet senders (control,
// media, cursor state), the sender's transport decision, and the RTP signals
// exchanged on the control connection.

#include "log/ZolmarenLog.h"
#include "network/MacNetworkUtility.h"
#include "share/ShareManagerImpl.h"
#include "sharescreen/ShareScreenWireFormats.h"

namespace ZolmarenScreen::Share {

using Network::TcpConnection;
using namespace ShareScreen;

namespace {

const char* CodecName(ShareScreenCodec codec) {
  switch (codec) {
    case ShareScreenCodec::H264: return "H264";
    case ShareScreenCodec::H265: return "H265";
  }
  return "Unknown";
}

}  // namespace

bool ShareManagerImpl::RtpSessionsAvailable() {
  // The RTP session is not part of this build yet: every share is carried by
  // the dedicated TCP media connection.
  return false;
}

// --- Control-packet sender ---------------------------------------------------------------------

bool ShareManagerImpl::SendControlPacket(uint32_t type, const std::vector<uint8_t>& payload) {
  bool transportChanged = false;
  SenderTransport previous = SenderTransport::Undecided;
  SenderTransport next = SenderTransport::Undecided;
  bool previousRequired = false;
  ShareScreenCommandHeader command;
  if (type == Network::kControlCommandPacketType && ParseShareScreenCommandPayload(payload, command)) {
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
      previous = senderTransport.load();
      previousRequired = rtpRequired.load();
      const bool requested = command.flags & kShareScreenCommandFlagRtpRequested;
      bool required = false;
      if (!requested || !RtpSessionsAvailable()) {
        next = SenderTransport::TCP;
      } else if (previous == SenderTransport::TCP) {
        next = SenderTransport::TCP;
      } else {
        next = ready ? SenderTransport::RTP : SenderTransport::AwaitingRTP;
        required = (command.flags & kShareScreenCommandFlagNegotiated) != 0;
      }
      senderTransport = next;
      rtpRequired = required;
      transportChanged = true;
      ZolmarenLog(
          "[Zolmaren Screen][ShareManager][Media] sender transport selected=%s previous=%s reason=StartClient "
          "rtpRequested=%@ rtpRequired=%@ rtpReady=%@",
          SenderTransportName(next), SenderTransportName(previous), requested, required, ready);
    }
  }
  std::shared_ptr<TcpConnection> control;
  {
    std::lock_guard lock(mutex);
    control = controlConnection.lock();
  }
  const bool sent = control && control->IsConnected() && control->Send(Network::RawPacket(type, payload));
  if (transportChanged && !sent) {
    // A Start Client that never left changes nothing, unless someone else already did.
    auto expected = next;
    if (senderTransport.compare_exchange_strong(expected, previous)) rtpRequired = previousRequired;
  }
  return sent;
}

// --- Media-packet and cursor-state senders -----------------------------------------------------

bool ShareManagerImpl::SendMediaPacket(uint32_t type, const std::vector<uint8_t>& payload) {
  if (senderTransport.load() != SenderTransport::TCP) return false;  // dropped until the transport is decided
  std::shared_ptr<TcpConnection> media;
  {
    std::lock_guard lock(mutex);
    media = mediaConnection.lock();
  }
  return media && media->IsConnected() && media->Send(Network::RawPacket(type, payload));
}

bool ShareManagerImpl::SendCursorStatePacket(uint32_t type, const std::vector<uint8_t>& payload) {
  if (senderTransport.load() != SenderTransport::TCP) return false;
  NetworkEndpoint cursor;
  bool hasCursor = false;
  std::shared_ptr<TcpConnection> media;
  {
    std::lock_guard lock(mutex);
    hasCursor = hasCursorEndpoint && cursorEndpoint.port != 0;
    if (hasCursor) cursor = cursorEndpoint;
    media = mediaConnection.lock();
  }
  bool sent = false;
  if (hasCursor) {
    const auto host = Network::MacNetworkUtility::ScopedAddress(cursor.address, cursor.interfaceName);
    sent = networkManager->SendUdp(host, cursor.port, type, payload, cursor.interfaceName);
  }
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
  switch (signal.type) {
    case ShareScreenRtpSignalType::Capability:
      ZolmarenLog("[Zolmaren Screen][RTP] capability ignored senderTransport=%s reason=transport-already-decided",
                  SenderTransportName(senderTransport.load()));
      break;
    case ShareScreenRtpSignalType::Offer:
      // No session can be made here: the peer hears so and keeps to TCP media.
      if (signal.session != 0 && engine && engine->IsReceiving()) {
        SendRtpSignal(connection, uint32_t(ShareScreenRtpSignalType::Failed), signal.session, signal.codec, {});
      }
      break;
    case ShareScreenRtpSignalType::Failed: HandleRtpFailure(signal.session); break;
    case ShareScreenRtpSignalType::Answer:
    case ShareScreenRtpSignalType::Ready: break;
  }
}

// --- Failure and reset -------------------------------------------------------------------------

void ShareManagerImpl::HandleRtpFailure(uint64_t sessionId) {
  {
    std::lock_guard lock(mutex);
    if (sessionId != 0 && rtpSessionId != 0 && sessionId != rtpSessionId) return;  // an older session's report
    rtpSessionId = 0;
    rtpReady = false;
    rtpOfferInProgress = false;
  }
  bool becameTcp = false;
  auto current = senderTransport.load();
  while (current == SenderTransport::AwaitingRTP || current == SenderTransport::RTP) {
    const auto next = rtpRequired.load() ? SenderTransport::AwaitingRTP : SenderTransport::TCP;
    if (senderTransport.compare_exchange_weak(current, next)) {
      becameTcp = next == SenderTransport::TCP;
      break;
    }
  }
  bool tcpFallback = false;
  if (becameTcp && engine && engine->IsSending()) {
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
}

void ShareManagerImpl::ResetRtpSession() {
  {
    std::lock_guard lock(mutex);
    rtpSessionId = 0;
    rtpReady = false;
    rtpOfferInProgress = false;
    rtpCapabilityPending = false;
  }
  activeFrameWidth = 0;
  activeFrameHeight = 0;
  pictureSequence = 0;
  deliveredPictureCount = 0;
  senderTransport = SenderTransport::Undecided;
  rtpRequired = false;
}

}  // namespace ZolmarenScreen::Share
