#pragma once
// Binary payloads that the engine and the share session put inside framed
// packets: control commands, frames, cursor state and image, pointer input,
// the media handshake and the RTP signals, plus the capture-time SEI that a
// sender may put in front of each encoded frame.
//
// Byte order is part of the protocol and differs by record: the command
// header, the frame header and the RTP signal are little-endian (their magics
// are the 32-bit value of the four letters, first letter most significant, so
// the letters go out reversed); cursor state and image, pointer input, media
// handshake and the capture time inside the SEI are big-endian.
//
// Builders return an empty vector for a record that is not valid; parsers
// return true only for a payload that passes every rule of its format. None of
// them logs, locks or keeps state.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sharescreen/mac/ShareScreenTypes.h"

namespace ZolmarenScreen::ShareScreen {

using ShareScreenPayloadView = std::span<const uint8_t>;

// --- Control commands ("SCRC", little-endian) --------------------------------

inline constexpr uint32_t kShareScreenCommandMagic = 0x56585343;  // "VXSC"

enum class ShareScreenCommandType : uint32_t {
  StartClient = 1,
  StopClient = 2,
  RequestStartServer = 3,
  RequestStopServer = 4,
  Ping = 5,
  Pong = 6,
  RequestStartAccepted = 7,
  RequestStartRejected = 8,
  RequestStartFailed = 9,
  RequestKeyFrame = 10,
  FrameSize = 11,
  StreamConfig = 12,
  VideoInfo = 13,
  TimeSyncRequest = 14,
  TimeSyncResponse = 15,
};

// Bits of ShareScreenCommandHeader::flags. Bits 16 to 31 may carry the
// viewer's cursor UDP port (Request Start Server).
enum ShareScreenCommandFlag : uint32_t {
  kShareScreenCommandFlagHiDPI = 0x1,
  kShareScreenCommandFlagH264 = 0x2,
  kShareScreenCommandFlagTcpMedia = 0x8,
  kShareScreenCommandFlagRtpRequested = 0x10,
  kShareScreenCommandFlagRtpCapable = 0x20,
  kShareScreenCommandFlagNegotiated = 0x40,
  kShareScreenCommandFlagVideoInfo = 0x80,
  kShareScreenCommandFlagTimeSync = 0x100,
};

// The flag words the engine sends, before the per-stream bits (H.264, HiDPI,
// negotiated, video info, the cursor port).
// Start Client of a stream that may come over RTP (0x138).
inline constexpr uint32_t kShareScreenStartClientFlagsRtp = kShareScreenCommandFlagTcpMedia |
                                                            kShareScreenCommandFlagRtpRequested |
                                                            kShareScreenCommandFlagRtpCapable |
                                                            kShareScreenCommandFlagTimeSync;
// Start Client of a negotiated stream on the dedicated TCP media connection (0x128).
inline constexpr uint32_t kShareScreenStartClientFlagsTcpMedia =
    kShareScreenStartClientFlagsRtp & ~uint32_t(kShareScreenCommandFlagRtpRequested);
// Start Client sent again for a viewer that takes the stream over TCP media only (0x108).
inline constexpr uint32_t kShareScreenStartClientFlagsLegacyTcpMedia =
    kShareScreenCommandFlagTcpMedia | kShareScreenCommandFlagTimeSync;
// Request Start Server: TCP media, RTP, negotiated, time sync (0x178).
inline constexpr uint32_t kShareScreenRequestStartServerFlags =
    kShareScreenStartClientFlagsRtp | kShareScreenCommandFlagNegotiated;

struct ShareScreenCommandHeader {
  uint32_t magic = kShareScreenCommandMagic;
  uint32_t version = 2;
  ShareScreenCommandType command = ShareScreenCommandType::StartClient;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t flags = 0;
  uint32_t bitrateCap = 0;
  uint32_t requestId = 0;
  uint32_t fps = 0;  // on the wire in version 3 only
  uint64_t t1 = 0;   // version 4 only: requester's clock when it sent the request (µs)
  uint64_t t2 = 0;   // responder's clock when it began handling it
  uint64_t t3 = 0;   // responder's clock when it built the response
};

uint32_t ShareScreenCommandFlagsWithCursorUdpPort(uint32_t flags, uint16_t port);
uint16_t ShareScreenCursorUdpPortFromCommandFlags(uint32_t flags);

const char* ShareScreenCommandName(ShareScreenCommandType command);

// Version 2. Note the order: bitrateCap before flags, unlike the wire.
ShareScreenCommandHeader MakeShareScreenCommandHeader(ShareScreenCommandType command, uint32_t width, uint32_t height,
                                                      uint32_t bitrateCap, uint32_t flags, uint32_t requestId);
// Version 3, Stream Config.
ShareScreenCommandHeader MakeShareScreenStreamConfigCommandHeader(uint32_t width, uint32_t height, uint32_t fps,
                                                                  uint32_t requestId);
// Version 4, Time Sync Request or Response.
ShareScreenCommandHeader MakeShareScreenTimeSyncCommandHeader(ShareScreenCommandType command, uint32_t requestId,
                                                              uint64_t t1, uint64_t t2, uint64_t t3);

std::vector<uint8_t> MakeShareScreenCommandPayload(const ShareScreenCommandHeader& header);
// On failure the header may be partly filled.
bool ParseShareScreenCommandPayload(ShareScreenPayloadView payload, ShareScreenCommandHeader& header);

// --- Frames ("SCRF", little-endian header) -----------------------------------

inline constexpr uint32_t kShareScreenFrameMagic = 0x56585353;  // "VXSS"
inline constexpr size_t kShareScreenFrameHeaderSize = 32;

struct ShareScreenFrameHeader {
  uint32_t magic = kShareScreenFrameMagic;
  uint32_t version = 1;
  uint32_t codec = 0;  // ShareScreenCodec
  uint32_t sequence = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t length = 0;  // frame bytes that follow the header
  uint32_t keyFrame = 0;
};

ShareScreenFrameHeader MakeShareScreenFrameHeader(uint32_t codec, uint32_t sequence, uint32_t width, uint32_t height,
                                                  uint64_t byteCount, bool keyFrame);
// The header followed by the frame; empty when the frame's size is not the
// header's length.
std::vector<uint8_t> MakeShareScreenFramePayload(const ShareScreenFrameHeader& header,
                                                 ShareScreenPayloadView frameBytes);
// On success framePointer points at the frame bytes inside `payload` (no copy).
bool ParseShareScreenFramePayload(ShareScreenPayloadView payload, ShareScreenFrameHeader& header,
                                  const uint8_t*& framePointer, size_t& frameSize);

// --- Cursor data ("SCRU", big-endian) ----------------------------------------
// A receiver tries the state parser first, then the image parser.

std::vector<uint8_t> MakeShareScreenCursorPayload(const ShareScreenCursorState& state);
bool ParseShareScreenCursorPayload(ShareScreenPayloadView payload, ShareScreenCursorState& state);

std::vector<uint8_t> MakeShareScreenCursorImagePayload(const ShareScreenCursorImage& image);
bool ParseShareScreenCursorImagePayload(ShareScreenPayloadView payload, ShareScreenCursorImage& image);

// --- Pointer input ("SCRI", big-endian) --------------------------------------

enum class ShareScreenPointerEventType : uint32_t {
  LeftMouseDown = 1,
  LeftMouseDragged = 2,
  LeftMouseUp = 3,
  MouseMoved = 4,
  RightMouseDown = 5,
  RightMouseUp = 6,
};

struct ShareScreenPointerInput {
  uint32_t sequence = 0;
  ShareScreenPointerEventType event = ShareScreenPointerEventType::MouseMoved;
  float x = 0;  // 0..1 of the captured display, from its top-left corner
  float y = 0;
  uint32_t clickCount = 1;
};

const char* ShareScreenPointerEventTypeName(ShareScreenPointerEventType event);
std::vector<uint8_t> MakeShareScreenPointerInputPayload(const ShareScreenPointerInput& input);
bool ParseShareScreenPointerInputPayload(ShareScreenPayloadView payload, ShareScreenPointerInput& input);

// --- Media handshake ("SCMH", big-endian) ------------------------------------

enum class ShareScreenMediaHandshakeType : uint32_t {
  Offer = 1,
  Open = 2,
  Ready = 3,
};

struct ShareScreenMediaHandshake {
  ShareScreenMediaHandshakeType type = ShareScreenMediaHandshakeType::Offer;
  uint64_t session = 0;  // non-zero token
};

const char* ShareScreenMediaHandshakeTypeName(ShareScreenMediaHandshakeType type);
std::vector<uint8_t> MakeShareScreenMediaHandshakePayload(const ShareScreenMediaHandshake& handshake);
bool ParseShareScreenMediaHandshakePayload(ShareScreenPayloadView payload, ShareScreenMediaHandshake& handshake);

// --- RTP signals ("SCRT", little-endian head) --------------------------------

inline constexpr uint32_t kShareScreenRtpSignalMagic = 0x5A4D5254;  // "ZMRT"
inline constexpr size_t kShareScreenRtpSignalMaxSdpBytes = 65'536;

enum class ShareScreenRtpSignalType : uint32_t {
  Capability = 1,
  Offer = 2,
  Answer = 3,
  Ready = 4,
  Failed = 5,
};

struct ShareScreenRtpSignal {
  ShareScreenRtpSignalType type = ShareScreenRtpSignalType::Capability;
  uint64_t session = 0;
  ShareScreenCodec codec = ShareScreenCodec::H264;
  std::string sdp;  // Offer and Answer only
};

const char* ShareScreenRtpSignalTypeName(ShareScreenRtpSignalType type);
std::vector<uint8_t> MakeShareScreenRtpSignalPayload(const ShareScreenRtpSignal& signal);
// Resets the record first; a record whose SDP does not fit its type is filled
// but reported false.
bool ParseShareScreenRtpSignalPayload(ShareScreenPayloadView payload, ShareScreenRtpSignal& signal);

// --- Capture-time SEI ----------------------------------------------------------

// "ZolmarenScreen" followed by 01 00: the identifier of the user-data SEI.
inline constexpr std::array<uint8_t, 16> kVideoInfoUUID = {'Z', 'o', 'l', 'm', 'a', 'r', 'e', 'n',
                                                           'S', 'c', 'r', 'e', 'e', 'n', 0x01, 0x00};

// Inserts the SEI NAL unit in front of the access unit. False, with the frame
// unchanged, for a zero time, an empty frame or an unknown codec.
bool PrependCaptureTimestampSEI(ShareScreenCodec codec, uint64_t captureTimeUs, std::vector<uint8_t>& frameBytes);
// The capture time of the first matching SEI in the access unit, or 0.
uint64_t ExtractCaptureTimestampSEI(ShareScreenCodec codec, const uint8_t* data, size_t size);

}  // namespace ZolmarenScreen::ShareScreen
