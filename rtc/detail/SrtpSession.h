#pragma once
// SRTP and SRTCP with libsrtp2 (AES_CM_128_HMAC_SHA1_80), keyed from DTLS.
// The replay window is 1024 packets and the same packet may be protected
// again (the NACK responder resends what it already sent).

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace rtc::detail {

class SrtpSession {
 public:
  // keys: master key then master salt (30 bytes each); null on a libsrtp error.
  static std::unique_ptr<SrtpSession> Create(const std::vector<uint8_t>& localKey, const std::vector<uint8_t>& remoteKey);
  // Loads the library once per process (the first session does otherwise).
  // False when libsrtp failed.
  static bool Load();
  ~SrtpSession();

  // In place; the vector grows by the authentication tag. False on error.
  bool ProtectRtp(std::vector<uint8_t>& packet);
  bool ProtectRtcp(std::vector<uint8_t>& packet);
  // In place; the vector shrinks to the plain packet. False for a packet
  // that fails authentication, replays or is malformed.
  bool UnprotectRtp(std::vector<uint8_t>& packet);
  bool UnprotectRtcp(std::vector<uint8_t>& packet);

  static constexpr size_t kMaxTrailer = 148;  // SRTP_MAX_TRAILER_LEN and then some

 private:
  SrtpSession() = default;
  void* outbound_ = nullptr;
  void* inbound_ = nullptr;
  std::mutex outboundMutex_;
  std::mutex inboundMutex_;
};

// True for the first byte of RTP or RTCP (RFC 7983), and for the second byte
// of an RTCP packet (RFC 5761).
inline bool IsRtpOrRtcp(uint8_t first) { return first >= 128 && first <= 191; }
inline bool IsDtls(uint8_t first) { return first >= 20 && first <= 63; }
inline bool IsRtcpPacket(const uint8_t* data, size_t size) { return size >= 2 && data[1] >= 192 && data[1] <= 223; }

}  // namespace rtc::detail
