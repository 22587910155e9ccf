#pragma once
// The JSON messages by which sender and viewer agree on codec, profile,
// chroma, size, frame rate and transport before a stream starts. Each message
// travels whole as the payload of one "SCVN" packet. Stateless: any thread may
// call these functions.

#include <cstdint>
#include <string>
#include <vector>

#include "sharescreen/mac/ShareScreenTypes.h"

namespace ZolmarenScreen::ShareScreen {

enum class VideoNegotiationMessageType : uint32_t {
  VideoCapabilities = 0,
  VideoOffer = 1,
  VideoAccept = 2,
  VideoReject = 3,
  VideoProbeReady = 4,
  VideoReady = 5,
  VideoCommit = 6,
  VideoCommitAck = 7,
  VideoAbort = 8,
};

enum class VideoNegotiationOperation : uint32_t {
  Extend = 0,
  Mirror = 1,
};

enum class VideoCapabilityDirection : uint32_t {
  Encode = 0,  // the capabilities of a sender
  Decode = 1,  // those of a viewer
};

// One format that a side can encode or decode.
struct VideoFormatCapability {
  std::string capabilityId;
  ShareScreenCodec codec = ShareScreenCodec::H264;
  std::string profile = "main";
  std::string chroma = "420";
  uint32_t bitDepth = 8;
  std::string backend = "hardware";
  std::string verification = "session-tested";
  uint32_t maxWidth = 0;
  uint32_t maxHeight = 0;
  uint32_t maxFps = 0;
  uint64_t maxPixelsPerSecond = 0;
  uint32_t widthAlignment = 2;
  uint32_t heightAlignment = 2;
};

// One side's capabilities.
struct VideoCapabilities {
  uint32_t requestId = 0;
  uint32_t capabilitiesRevision = 1;
  VideoNegotiationOperation operation = VideoNegotiationOperation::Extend;
  VideoCapabilityDirection direction = VideoCapabilityDirection::Encode;
  uint32_t pixelWidth = 0;
  uint32_t pixelHeight = 0;
  uint32_t logicalWidth = 0;
  uint32_t logicalHeight = 0;
  float backingScale = 1.0f;
  bool rtpTransport = false;
  bool tcpMediaTransport = true;
  std::vector<VideoFormatCapability> formats;
};

// One concrete stream format that a sender offers.
struct VideoCandidate {
  std::string negotiationId;
  uint32_t requestId = 0;
  uint32_t streamEpoch = 0;
  VideoNegotiationOperation operation = VideoNegotiationOperation::Extend;
  ShareScreenCodec codec = ShareScreenCodec::H264;
  std::string profile = "main";
  std::string chroma = "420";
  uint32_t bitDepth = 8;
  std::string transport = "tcp-media-v1";
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t logicalWidth = 0;
  uint32_t logicalHeight = 0;
  bool hiDPI = false;
  uint32_t fps = 0;
  uint32_t initialBitrate = 0;
  uint32_t minimumBitrate = 20'000'000;
  uint32_t maximumBitrate = 400'000'000;
};

struct VideoNegotiationMessage {
  VideoNegotiationMessageType type = VideoNegotiationMessageType::VideoCapabilities;
  uint32_t requestId = 0;
  uint32_t streamEpoch = 0;
  std::string negotiationId;
  std::string reason;
  VideoCapabilities capabilities;  // VideoCapabilities
  VideoCandidate candidate;        // VideoOffer, VideoCommit
  uint32_t decodedFrames = 0;      // VideoReady
};

// The reason of the VideoAbort with which a machine that another share holds
// answers a new negotiation (or Start Client) before it closes that
// connection. A peer that does not know the value still reads an abort.
inline constexpr const char* kVideoAbortReasonBusy = "busy";

// Largest negotiation payload either side builds or accepts.
inline constexpr size_t kMaxVideoNegotiationPayloadBytes = 262'144;

// The UTF-8 JSON text of the message; empty when it cannot be serialised or
// would be longer than kMaxVideoNegotiationPayloadBytes.
std::vector<uint8_t> BuildVideoNegotiationPayload(const VideoNegotiationMessage& message);

// True for a valid message, which then fills `message`. Otherwise false, with
// one of "invalid_size", "invalid_json", "invalid_message",
// "invalid_request_id", "invalid_capabilities", "invalid_candidate",
// "invalid_identity" or "invalid_probe_result" in `reason` when given;
// `message` may then be partly filled. A VideoAbort without any identity
// (stream epoch 0, no negotiation id) is valid: it ends the whole request.
bool ParseVideoNegotiationPayload(const std::vector<uint8_t>& payload, VideoNegotiationMessage& message,
                                  std::string* reason = nullptr);

const char* VideoNegotiationMessageTypeName(VideoNegotiationMessageType type);
const char* VideoNegotiationOperationName(VideoNegotiationOperation operation);

// True for the message with which a peer opens a negotiation as the sender.
bool IsInitialSenderVideoNegotiation(const VideoNegotiationMessage& message);

}  // namespace ZolmarenScreen::ShareScreen
