// The video negotiation session: capabilities, offers, accept or reject, the
// start with the accepted candidate, probe-ready, ready and commit, for both
// roles, with its time-out and abort.
//
// Filled in with the negotiation session; until then a sender start goes
// ahead without negotiation (as when no hardware format exists), a
// negotiation message is logged and refused, and a negotiated Start Client or
// Request Start Server is refused.

#include "log/ZolmarenLog.h"
#include "sharescreen/ShareScreenManagerImpl.h"

namespace ZolmarenScreen::ShareScreen {

bool ShareScreenManagerImpl::BeginExtendVideoNegotiation(const ShareScreenConfig& config) {
  if (sending.load() || receiving.load()) return false;
  ZolmarenLog("[Zolmaren Screen][ShareScreen][Video Negotiation] %s preflight found no hardware encoder; using legacy fallback",
              "extend");
  return StartSender(config, 0);
}

bool ShareScreenManagerImpl::BeginMirrorVideoNegotiation(const ShareScreenConfig& config) {
  if (sending.load() || receiving.load()) return false;
  ShareScreenConfig mirror = config;
  mirror.virtualDisplay = false;
  ZolmarenLog("[Zolmaren Screen][ShareScreen][Video Negotiation] %s preflight found no hardware encoder; using legacy fallback",
              "mirror");
  return StartSender(mirror, 0);
}

bool ShareScreenManagerImpl::HandleVideoNegotiationPacket(const std::vector<uint8_t>& payload) {
  ZolmarenReceiveLog("[Zolmaren Screen][ShareScreen][Video Negotiation] packetType=%s result=Rejected reason=%s bytes=%zu",
                     "Video Negotiation", "not-built", payload.size());
  return false;
}

// Every session reset releases a claimed remote mirror. (The sender-side
// start of a negotiated Request Start Server resets the session under its
// lock without this: the claim must survive until the accept.)
void ShareScreenManagerImpl::ResetVideoNegotiation() { ReleaseRemoteMirrorClaim("session-reset"); }

void ShareScreenManagerImpl::StopVideoNegotiationTimeoutTimer() {
  negotiationDeadlineMs.store(0);
  ReplaceTimer(negotiationTimeoutTimer, nullptr);
}

bool ShareScreenManagerImpl::CurrentNegotiatedVideoFormat(ShareScreenCodec&, std::string&, std::string&, uint32_t&) {
  return false;
}

void ShareScreenManagerImpl::OpenRemoteStartVideoNegotiation(uint32_t, const ShareScreenConfig&) {}

bool ShareScreenManagerImpl::BeginRequestedMirrorVideoNegotiation(const ShareScreenCommandHeader& header,
                                                                  ShareScreenConfig) {
  ZolmarenLog("[Zolmaren Screen][ShareScreen][Video Negotiation] requested mirror negotiation unavailable requestId=%u",
              header.requestId);
  return false;
}

std::optional<VideoCandidate> ShareScreenManagerImpl::NegotiatedStartClientCandidate(const ShareScreenCommandHeader&) {
  return std::nullopt;
}

void ShareScreenManagerImpl::SendVideoProbeReady(const VideoCandidate&) {}

ShareScreenManagerImpl::NegotiationStatus ShareScreenManagerImpl::CurrentNegotiationStatus() { return {}; }

}  // namespace ZolmarenScreen::ShareScreen
