// The dedicated media connection and its three-step handshake, on both sides:
// the sender offers a token on its control connection, opens a second
// connection to the same endpoint with the same token, and the receiver
// answers Ready on that connection.

#include "log/ZolmarenLog.h"
#include "share/ShareManagerImpl.h"
#include "sharescreen/ShareScreenWireFormats.h"

namespace ZolmarenScreen::Share {

using Network::TcpConnection;
using ShareScreen::ShareScreenMediaHandshake;
using ShareScreen::ShareScreenMediaHandshakeType;

bool ShareManagerImpl::SendMediaHandshake(TcpConnection& connection, uint32_t type, uint64_t token) {
  ShareScreenMediaHandshake handshake;
  handshake.type = ShareScreenMediaHandshakeType(type);
  handshake.session = token;
  auto payload = ShareScreen::MakeShareScreenMediaHandshakePayload(handshake);
  if (payload.empty()) return false;
  const bool sent = connection.Send(Network::RawPacket(Network::kMediaHandshakePacketType, std::move(payload)));
  ZolmarenSendLog(
      "[Zolmaren Screen][ShareManager][TCP Media] packetType=%s handshake=%s session=%llu remote=%s:%u result=%@",
      SharePacketTypeName(Network::kMediaHandshakePacketType),
      ShareScreen::ShareScreenMediaHandshakeTypeName(handshake.type), token, connection.RemoteAddress(),
      connection.RemotePort(), sent);
  return sent;
}

bool ShareManagerImpl::PrepareMediaConnection(const std::shared_ptr<TcpConnection>& control, const std::string& host,
                                              uint16_t port, const std::string& interfaceName, uint64_t started) {
  if (!control || !control->IsConnected() || generation.load() != started) return false;
  ResetTcpMediaConnection();
  const uint64_t token = ShareManager::GenerateMediaSessionId();
  {
    std::lock_guard lock(mutex);
    ownMediaSession = token;
    mediaReady = false;
  }
  if (!SendMediaHandshake(*control, uint32_t(ShareScreenMediaHandshakeType::Offer), token)) {
    ResetTcpMediaConnection();
    return false;
  }
  auto media = networkManager->Connect(host, port, interfaceName);
  if (!media) {
    ZolmarenLog("[Zolmaren Screen][ShareManager][TCP Media] failed to create media connection session=%llu", token);
    ResetTcpMediaConnection();
    return false;
  }
  if (generation.load() != started) {
    // A newer start or a stop came while this connect was under way.
    media->Close();
    return false;
  }
  {
    std::lock_guard lock(mutex);
    mediaConnection = media;
  }
  if (!SendMediaHandshake(*media, uint32_t(ShareScreenMediaHandshakeType::Open), token)) {
    ResetTcpMediaConnection();
    return false;
  }
  bool ready = false;
  {
    std::unique_lock lock(mutex);
    mediaHandshakeChanged.wait_for(lock, environment.timings.mediaHandshakeWait,
                                   [&] { return ownMediaSession != token || mediaReady; });
    ready = ownMediaSession == token && mediaReady;
  }
  if (ready) {
    ZolmarenLog(
        "[Zolmaren Screen][ShareManager][TCP Media] dedicated media connection ready session=%llu local=%s "
        "remote=%s:%u",
        token, media->LocalAddress(), media->RemoteAddress(), media->RemotePort());
    return true;
  }
  ZolmarenLog("[Zolmaren Screen][ShareManager][TCP Media] media handshake timed out session=%llu", token);
  ResetTcpMediaConnection();
  return false;
}

void ShareManagerImpl::HandleMediaHandshake(const std::vector<uint8_t>& payload, TcpConnection& connection) {
  ShareScreenMediaHandshake handshake;
  if (!ShareScreen::ParseShareScreenMediaHandshakePayload(payload, handshake)) {
    ZolmarenReceiveLog("[Zolmaren Screen][ShareManager][TCP Media] packetType=%s invalid payload bytes=%zu",
                       SharePacketTypeName(Network::kMediaHandshakePacketType), payload.size());
    return;
  }
  const auto endpoint = ToNetworkEndpoint(connection);
  const char* typeName = ShareScreen::ShareScreenMediaHandshakeTypeName(handshake.type);
  const uint64_t token = handshake.session;

  // An Offer on another connection than the control connection claims this machine.
  bool offerClaims = false;
  if (handshake.type == ShareScreenMediaHandshakeType::Offer) {
    std::lock_guard lock(mutex);
    offerClaims = !IsControlConnection(connection);
  }
  if (offerClaims && RefuseQuietedClaim(connection, endpoint, typeName)) return;
  const bool busy = handshake.type == ShareScreenMediaHandshakeType::Offer && engine &&
                    (engine->IsSending() || engine->IsReceiving() || engine->IsRemoteSenderStartPending());

  bool offerRejected = false;
  bool newPeer = false;
  bool sendReady = false;
  bool wake = false;
  bool openRejected = false;
  bool openSamePeer = false;
  uint64_t openExpected = 0;
  const uint16_t localUdpPort =
      handshake.type == ShareScreenMediaHandshakeType::Offer ? networkManager->LocalUdpPort() : 0;
  {
    std::unique_lock lock(mutex);
    switch (handshake.type) {
      case ShareScreenMediaHandshakeType::Offer: {
        // Checked and claimed in one step, as every claim: a control
        // connection still up belongs to a share in progress, this machine's
        // own start or negotiation included, and an Offer elsewhere must not
        // take it over, nor take one claimed a moment ago.
        if ((busy && !IsControlConnection(connection)) ||
            !ClaimControlConnectionLocked(connection, endpoint, ControlClaimant::Peer, false, &newPeer)) {
          offerRejected = true;
          break;
        }
        expectedPeerMediaSession = token;
        peerClaim = controlConnection;
        mediaConnection.reset();
        cursorEndpoint = endpoint;
        cursorEndpoint.port = localUdpPort;
        hasCursorEndpoint = localUdpPort != 0;
        wake = true;  // an Open that came first may be waiting for this Offer
        break;
      }
      case ShareScreenMediaHandshakeType::Open: {
        // The Offer travels on the control connection and the Open on this
        // one, each read by its own thread: an Open may be read first. It
        // waits a little for its Offer rather than failing the handshake.
        const auto matches = [&] {
          auto control = controlConnection.lock();
          openSamePeer = control && control->RemoteAddress() == connection.RemoteAddress();
          return openSamePeer && expectedPeerMediaSession == token;
        };
        mediaHandshakeChanged.wait_for(lock, environment.timings.openWaitsForOffer, matches);
        openExpected = expectedPeerMediaSession;
        if (!matches()) {
          openRejected = true;
          break;
        }
        mediaConnection = connection.weak_from_this();
        expectedPeerMediaSession = 0;
        sendReady = true;
        break;
      }
      case ShareScreenMediaHandshakeType::Ready:
        if (ownMediaSession == token && IsMediaConnection(connection)) {
          mediaReady = true;
          wake = true;
        }
        break;
    }
  }
  if (offerRejected) {
    ZolmarenReceiveLog(
        "[Zolmaren Screen][ShareManager][TCP Media] packetType=%s handshake=Offer rejected while share screen is "
        "active session=%llu remote=%s:%u",
        SharePacketTypeName(Network::kMediaHandshakePacketType), token, endpoint.address, endpoint.port);
    return;
  }
  if (openRejected) {
    ZolmarenReceiveLog(
        "[Zolmaren Screen][ShareManager][TCP Media] packetType=%s handshake=Open rejected session=%llu expected=%llu "
        "samePeer=%@",
        SharePacketTypeName(Network::kMediaHandshakePacketType), token, openExpected, openSamePeer);
    return;
  }
  // A control connection taken by an Offer, a media connection by its Open:
  // both are ours now, outside the bound on unclaimed connections.
  if (handshake.type == ShareScreenMediaHandshakeType::Offer || sendReady) connection.MarkClaimed();
  if (wake) mediaHandshakeChanged.notify_all();
  ZolmarenReceiveLog("[Zolmaren Screen][ShareManager][TCP Media] packetType=%s handshake=%s session=%llu remote=%s:%u",
                     SharePacketTypeName(Network::kMediaHandshakePacketType), typeName, token, endpoint.address,
                     endpoint.port);
  if (newPeer) {
    if (auto target = CurrentListener()) target->OnShareScreenPeerConnected(endpoint);
  }
  if (sendReady) SendMediaHandshake(connection, uint32_t(ShareScreenMediaHandshakeType::Ready), token);
}

void ShareManagerImpl::ResetTcpMediaConnection() {
  std::shared_ptr<TcpConnection> media;
  {
    std::lock_guard lock(mutex);
    media = mediaConnection.lock();
    mediaConnection.reset();
    ownMediaSession = 0;
    expectedPeerMediaSession = 0;
    mediaReady = false;
  }
  mediaHandshakeChanged.notify_all();
  if (media) media->Close();
}

void ShareManagerImpl::ResetMediaConnection() {
  ++generation;
  ResetTcpMediaConnection();
  JoinFallbackThread();
  ResetRtpSession();
}

}  // namespace ZolmarenScreen::Share
