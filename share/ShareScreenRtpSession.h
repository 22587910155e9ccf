#pragma once
// The RTP transport of one share: a WebRTC peer connection restricted to the
// host candidate pair of the share's control connection, the video on one
// track and cursor data and pointer input as "ZMAX" frames on one data
// channel. The sender makes the offer, the receiver the answer; the SDP texts
// travel on the control connection.
//
// An invalid session (its setup failed) does nothing and answers false or an
// empty text. Handlers are called with no lock of the session held.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sharescreen/mac/ShareScreenTypes.h"

namespace ZolmarenScreen::Share {

class ShareScreenRtpSessionImpl;

class ShareScreenRtpSession {
 public:
  using VideoHandler = std::function<void(const std::vector<uint8_t>& bytes, bool keyFrame)>;
  using PacketHandler = std::function<void(uint32_t type, const std::vector<uint8_t>& payload)>;
  using KeyFrameHandler = std::function<void()>;
  using FailureHandler = std::function<void()>;

  static bool IsSupported() { return true; }
  // Tests on a sanitized build of a busy machine widen the gathering (3 s) and
  // readiness (5 s) limits; zero restores them.
  static void SetTimeLimitsForTesting(std::chrono::milliseconds gather, std::chrono::milliseconds ready);

  ShareScreenRtpSession(bool isSender, ShareScreen::ShareScreenCodec codec, const std::string& localAddress,
                        const std::string& remoteAddress, uint32_t interfaceIndex, const std::string& profile,
                        const std::string& chroma, uint32_t bitDepth);
  ~ShareScreenRtpSession();
  ShareScreenRtpSession(const ShareScreenRtpSession&) = delete;
  ShareScreenRtpSession& operator=(const ShareScreenRtpSession&) = delete;

  bool IsValid() const;

  void SetVideoHandler(VideoHandler handler);
  void SetPacketHandler(PacketHandler handler);
  void SetKeyFrameHandler(KeyFrameHandler handler);
  void SetFailureHandler(FailureHandler handler);

  // Block the caller while candidates gather (at most 3 s).
  std::string CreateOffer();
  std::string AnswerOffer(const std::string& offer);
  bool AcceptAnswer(const std::string& answer);
  // True once connected on exactly the control connection's two addresses (waits at most 5 s).
  bool WaitUntilReady();
  // Before this nothing is sent or delivered and failures are not reported.
  void Activate();

  // The engine's frame payload (header and bitstream); sender only.
  bool SendVideoPacket(const std::vector<uint8_t>& payload);
  // Cursor data ("SCRU") or pointer input ("SCRI") on the data channel. A
  // droppable packet is skipped (and reported sent) while the channel is backed up.
  bool SendAuxiliaryPacket(uint32_t type, const std::vector<uint8_t>& payload, bool droppable);
  // Receiver only; at most one request every 500 ms.
  void RequestKeyFrame();
  void Close();

 private:
  std::shared_ptr<ShareScreenRtpSessionImpl> impl_;
};

// The session's rules, open to tests.
namespace RtpDetail {

inline constexpr int kVideoPayloadType = 96;
inline constexpr uint32_t kVideoClockRate = 90000;
// Resends of the video on a retransmission stream of their own (RFC 4588).
inline constexpr int kRetransmissionPayloadType = 97;
// H.265 level 5.2 (level-id is 30 times the level).
inline constexpr int kH265LevelId = 156;
inline constexpr size_t kMaxSdpBytes = 65536;
inline constexpr size_t kMaxAuxiliaryPayload = 524288;
inline constexpr size_t kAuxiliaryHeaderSize = 16;
inline constexpr size_t kMaxVideoBytes = 16 * 1024 * 1024;
inline constexpr size_t kDroppableBufferLimit = 4096;
inline constexpr size_t kBufferLimit = 1048609;

// The "a=fmtp" text of the video format; empty when it has none.
std::string FormatParameters(ShareScreen::ShareScreenCodec codec, const std::string& profile,
                             const std::string& chroma, uint32_t bitDepth);
bool FormatParametersMatch(const std::string& parameters, const std::string& profile, const std::string& chroma,
                           uint32_t bitDepth);
bool IsPlainFormat(const std::string& profile, const std::string& chroma, uint32_t bitDepth);

std::string AddressWithoutScope(const std::string& address);
bool SameIPv6Address(const std::string& a, const std::string& b);

// The remote SDP with its candidate lines checked and rewritten for the
// control connection's path; empty when it is refused.
std::string RewriteRemoteSdp(const std::string& sdp, const std::string& remoteAddress, uint32_t interfaceIndex);

// Parameter sets first, then the other units; see the session for the rules.
bool SplitVideo(const uint8_t* data, size_t size, bool h265, std::vector<uint8_t>& out, bool& randomAccess,
                bool parameterSetsRequired);

std::vector<uint8_t> MakeAuxiliaryFrame(uint32_t type, const std::vector<uint8_t>& payload);
bool ParseAuxiliaryFrame(const uint8_t* data, size_t size, uint32_t& type, std::vector<uint8_t>& payload);

// 90 kHz ticks since the clock origin, plus the base, modulo 2^32.
uint32_t RtpTimestamp(std::chrono::nanoseconds elapsed, uint32_t base);

}  // namespace RtpDetail

}  // namespace ZolmarenScreen::Share
