#include "rtc/detail/SrtpSession.h"

#include <srtp2/srtp.h>

#include <cstring>
#include <mutex>

#include "log/ZolmarenLog.h"

namespace rtc::detail {

namespace {

constexpr unsigned long kReplayWindow = 1024;

// libsrtp's tables are process-wide: initialised once, never shut down while
// sessions may exist. This starts the crypto library behind libsrtp, which
// takes over a second here; Preload does it before the first connection.
bool InitLibrary() {
  static const bool ok = [] {
    const srtp_err_status_t status = srtp_init();
    if (status != srtp_err_status_ok) {
      ZolmarenScreen::ZolmarenLog("[Zolmaren Screen][WebRTC] SRTP failed error=libsrtp init status %d", int(status));
    }
    return status == srtp_err_status_ok;
  }();
  return ok;
}

bool MakeSession(srtp_t* session, const std::vector<uint8_t>& key, bool inbound) {
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof(policy));
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  policy.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
  policy.key = const_cast<unsigned char*>(key.data());
  policy.window_size = kReplayWindow;
  policy.allow_repeat_tx = 1;
  policy.next = nullptr;
  const srtp_err_status_t status = srtp_create(session, &policy);
  if (status != srtp_err_status_ok) {
    ZolmarenScreen::ZolmarenLog("[Zolmaren Screen][WebRTC] SRTP failed error=libsrtp status %d direction=%s", int(status),
                                inbound ? "inbound" : "outbound");
    return false;
  }
  return true;
}

}  // namespace

bool SrtpSession::Load() { return InitLibrary(); }

std::unique_ptr<SrtpSession> SrtpSession::Create(const std::vector<uint8_t>& localKey,
                                                 const std::vector<uint8_t>& remoteKey) {
  if (!InitLibrary() || localKey.size() != 30 || remoteKey.size() != 30) return nullptr;
  std::unique_ptr<SrtpSession> session(new SrtpSession());
  srtp_t outbound = nullptr;
  srtp_t inbound = nullptr;
  if (!MakeSession(&outbound, localKey, false)) return nullptr;
  session->outbound_ = outbound;
  if (!MakeSession(&inbound, remoteKey, true)) return nullptr;
  session->inbound_ = inbound;
  return session;
}

SrtpSession::~SrtpSession() {
  if (outbound_) srtp_dealloc(static_cast<srtp_t>(outbound_));
  if (inbound_) srtp_dealloc(static_cast<srtp_t>(inbound_));
}

bool SrtpSession::ProtectRtp(std::vector<uint8_t>& packet) {
  if (packet.size() < 12 || packet.size() > 0x10000) return false;
  int length = static_cast<int>(packet.size());
  packet.resize(packet.size() + SRTP_MAX_TRAILER_LEN);
  std::lock_guard lock(outboundMutex_);
  if (srtp_protect(static_cast<srtp_t>(outbound_), packet.data(), &length) != srtp_err_status_ok) return false;
  packet.resize(static_cast<size_t>(length));
  return true;
}

bool SrtpSession::ProtectRtcp(std::vector<uint8_t>& packet) {
  if (packet.size() < 8 || packet.size() > 0x10000) return false;
  int length = static_cast<int>(packet.size());
  packet.resize(packet.size() + SRTP_MAX_TRAILER_LEN + 4);
  std::lock_guard lock(outboundMutex_);
  if (srtp_protect_rtcp(static_cast<srtp_t>(outbound_), packet.data(), &length) != srtp_err_status_ok) return false;
  packet.resize(static_cast<size_t>(length));
  return true;
}

bool SrtpSession::UnprotectRtp(std::vector<uint8_t>& packet) {
  if (packet.size() < 12 || packet.size() > 0x10000) return false;
  int length = static_cast<int>(packet.size());
  std::lock_guard lock(inboundMutex_);
  if (srtp_unprotect(static_cast<srtp_t>(inbound_), packet.data(), &length) != srtp_err_status_ok) return false;
  packet.resize(static_cast<size_t>(length));
  return true;
}

bool SrtpSession::UnprotectRtcp(std::vector<uint8_t>& packet) {
  if (packet.size() < 8 || packet.size() > 0x10000) return false;
  int length = static_cast<int>(packet.size());
  std::lock_guard lock(inboundMutex_);
  if (srtp_unprotect_rtcp(static_cast<srtp_t>(inbound_), packet.data(), &length) != srtp_err_status_ok) return false;
  packet.resize(static_cast<size_t>(length));
  return true;
}

}  // namespace rtc::detail
