/*
 * Turns video negotiation messages into JSON payloads and back. Building writes the members common
 * to every message, then those its type needs; parsing starts from a cleared record, checks the
 * common members first, then the type's own. Capabilities, offers and commits have their own
 * writer and reader pairs, which must agree on member names and fixed texts. Readers return false
 * or an empty optional when a required value is missing or malformed, and the public parser turns
 * that into a short reason code. Nothing is kept between calls, and exceptions derived from
 * std::exception are caught in both public functions, ending as an empty payload or false.
 */
#include "sharescreen/ShareScreenVideoNegotiation.h"

#include <cfloat>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

namespace ZolmarenScreen::ShareScreen {
namespace {

using Json = nlohmann::json;

// These texts travel in capabilities and candidates and are compared exactly when read, so
// changing one stops this side from recognising a peer that still sends the old text.
constexpr const char* kTransportRtp = "webrtc-rtp-v2";
constexpr const char* kTransportTcpMedia = "tcp-media-v1";
// The range, 20 to 400 Mbit/s, is written into every announced format. ParseFormat does not read
// it back, and a candidate's own bitrates are not clamped to it here.
constexpr uint32_t kMinimumBitrateBps = 20'000'000;
constexpr uint32_t kMaximumBitrateBps = 400'000'000;

// The one table of message names: building writes them and ParseMessageType searches them, so both
// directions stay in step. The switch has no default, which lets a compiler warn when an
// enumerator lacks its name.
const char* MessageTypeString(VideoNegotiationMessageType type) {
  switch (type) {
    case VideoNegotiationMessageType::VideoCapabilities: return "VideoCapabilities";
    case VideoNegotiationMessageType::VideoOffer: return "VideoOffer";
    case VideoNegotiationMessageType::VideoAccept: return "VideoAccept";
    case VideoNegotiationMessageType::VideoReject: return "VideoReject";
    case VideoNegotiationMessageType::VideoProbeReady: return "VideoProbeReady";
    case VideoNegotiationMessageType::VideoReady: return "VideoReady";
    case VideoNegotiationMessageType::VideoCommit: return "VideoCommit";
    case VideoNegotiationMessageType::VideoCommitAck: return "VideoCommitAck";
    case VideoNegotiationMessageType::VideoAbort: return "VideoAbort";
  }
  // Reached only by a value outside the enumerators listed above.
  return "Unknown";
}

const char* CodecString(ShareScreenCodec codec) { return codec == ShareScreenCodec::H265 ? "h265" : "h264"; }

// Shared by the format and candidate writers so that both describe the same colours. Neither
// reader looks at these members.
Json BT709Colour() {
  return Json{{"primaries", "bt709"}, {"transfer", "bt709"}, {"matrix", "bt709"}, {"range", "limited"}};
}

// Writes one format with exactly one entry in "modes", the entry ParseFormat takes its limits
// from. Both sides are widened before the pixel count is multiplied, since 65536 x 65536 would
// wrap to 0 in 32 bits.
Json FormatObject(const VideoFormatCapability& format) {
  const Json mode = {
      {"maxWidth", format.maxWidth},
      {"maxHeight", format.maxHeight},
      {"maxFps", format.maxFps},
      {"maxPixelsPerFrame", uint64_t(format.maxWidth) * uint64_t(format.maxHeight)},
      {"maxPixelsPerSecond", format.maxPixelsPerSecond},
      {"widthAlignment", format.widthAlignment},
      {"heightAlignment", format.heightAlignment},
  };
  return Json{
      {"capabilityId", format.capabilityId},
      {"codec", CodecString(format.codec)},
      {"profile", format.profile},
      {"chroma", format.chroma},
      {"bitDepth", format.bitDepth},
      {"backend", format.backend},
      {"verification", format.verification},
      {"modes", Json::array({mode})},
      {"bitrateRangeBps", {{"minimum", kMinimumBitrateBps}, {"maximum", kMaximumBitrateBps}}},
      {"supportedColorDescriptions", Json::array({BT709Colour()})},
  };
}

// Adds the capability members to an object that already holds the common ones. The request id is
// not repeated here: it travels at the top level, and the parser copies it into the capabilities.
// With neither transport set, an empty array is written, which ParseCapabilities accepts and reads
// as both flags false.
void AddCapabilities(Json& object, const VideoCapabilities& capabilities) {
  object["capabilitiesRevision"] = capabilities.capabilitiesRevision;
  object["direction"] = capabilities.direction == VideoCapabilityDirection::Decode ? "decode" : "encode";
  object["operation"] = VideoNegotiationOperationName(capabilities.operation);
  Json transports = Json::array();
  if (capabilities.rtpTransport) transports.push_back(kTransportRtp);
  if (capabilities.tcpMediaTransport) transports.push_back(kTransportTcpMedia);
  object["transports"] = std::move(transports);
  Json formats = Json::array();
  for (const auto& format : capabilities.formats) formats.push_back(FormatObject(format));
  object["formats"] = std::move(formats);
  // The scale is a float and widens to double without loss. The caller has already refused a
  // non-finite one.
  object["display"] = {
      {"pixelWidth", capabilities.pixelWidth},
      {"pixelHeight", capabilities.pixelHeight},
      {"logicalWidth", capabilities.logicalWidth},
      {"logicalHeight", capabilities.logicalHeight},
      {"backingScale", double(capabilities.backingScale)},
  };
}

// Adds the members shared by an offer and a commit. The identity (request id, stream epoch,
// negotiation id) is not taken from the candidate: it comes from the message's own fields, so
// those are the ones that must be set.
void AddCandidate(Json& object, const VideoCandidate& candidate) {
  object["operation"] = VideoNegotiationOperationName(candidate.operation);
  object["format"] = {
      {"codec", CodecString(candidate.codec)},
      {"profile", candidate.profile},
      {"chroma", candidate.chroma},
      {"bitDepth", candidate.bitDepth},
      {"level", "auto"},
      {"tier", "main"},
      {"color", BT709Colour()},
  };
  object["encoderBackend"] = "hardware";
  object["requiredDecoderBackend"] = "hardware";
  object["transport"] = candidate.transport;
  // ParseCandidate refuses a candidate whose policy is any other text, so the two places must
  // change together.
  object["resolutionPolicy"] = "fixed-for-epoch";
  object["width"] = candidate.width;
  object["height"] = candidate.height;
  object["logicalWidth"] = candidate.logicalWidth;
  object["logicalHeight"] = candidate.logicalHeight;
  object["fps"] = candidate.fps;
  object["hiDPI"] = candidate.hiDPI;
  object["bitrateBps"] = {
      {"initial", candidate.initialBitrate},
      {"minimum", candidate.minimumBitrate},
      {"maximum", candidate.maximumBitrate},
  };
  object["maximumKeyFrameIntervalMs"] = 8000;
  object["allowFrameReordering"] = false;
  object["probe"] = {{"decodeTimeoutMs", 3000}, {"minimumDecodedFrames", 4}};
}

// --- Decoding ---------------------------------------------------------------

// A JSON number without a fractional part between 0 and `maximum`. Negative,
// fractional and out-of-range values are refused here, before any conversion.
std::optional<uint64_t> WholeNumber(const Json& value, uint64_t maximum) {
  // The JSON type decides how the value is read, because comparing after a conversion could let a
  // wrapped value pass. The parser stores a literal without sign, fraction or exponent as unsigned
  // and a negative one as a signed integer.
  switch (value.type()) {
    case Json::value_t::number_unsigned: {
      const uint64_t number = value.get<uint64_t>();
      if (number > maximum) return std::nullopt;
      return number;
    }
    case Json::value_t::number_integer: {
      const int64_t number = value.get<int64_t>();
      if (number < 0 || uint64_t(number) > maximum) return std::nullopt;
      return uint64_t(number);
    }
    // Peers may write whole numbers in floating form: 1920.0 gives 1920, while 1920.5 is refused.
    // An integer literal too large for 64 bits also arrives here as a double, so
    // 18446744073709551616 is stopped by the 2^64 test before the cast, which would be undefined
    // for it.
    case Json::value_t::number_float: {
      const double number = value.get<double>();
      // 2^64 is exactly representable; every double below it converts safely.
      if (!std::isfinite(number) || number < 0 || number >= 18446744073709551616.0 || std::floor(number) != number) {
        return std::nullopt;
      }
      const uint64_t whole = uint64_t(number);
      if (whole > maximum) return std::nullopt;
      return whole;
    }
    default:
      return std::nullopt;
  }
}

// Looks a member up without creating it or throwing; null means that it is absent or that the
// value is not an object. A member holding JSON null still gives a pointer. The pointer leads into
// the caller's document and is valid only while that stays alive and unchanged.
const Json* Member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// An absent member and an unusable one both give an empty result. A caller that must tell them
// apart asks Member first, as ParseCandidate does for the logical size.
std::optional<uint32_t> Integer(const Json& object, const char* key) {
  const Json* value = Member(object, key);
  if (!value) return std::nullopt;
  const auto number = WholeNumber(*value, std::numeric_limits<uint32_t>::max());
  if (!number) return std::nullopt;
  return uint32_t(*number);
}

bool IsString(const Json& object, const char* key) {
  const Json* value = Member(object, key);
  return value && value->is_string();
}

// Yields an empty string both for a missing value and for one of another type. Where a member is
// required but may be empty, callers test IsString first; where the text is matched against known
// names, the empty result simply fails to match.
std::string String(const Json* value) {
  if (!value || !value->is_string()) return {};
  return value->get<std::string>();
}

std::string String(const Json& object, const char* key) { return String(Member(object, key)); }

// Tries each enum value and compares names, so it relies on the message types being numbered 0 to
// 8. A type added beyond that is never recognised until the bound is raised. Matching is exact,
// including case.
std::optional<VideoNegotiationMessageType> ParseMessageType(const std::string& name) {
  for (uint32_t value = 0; value <= 8; ++value) {
    const auto type = VideoNegotiationMessageType(value);
    if (name == MessageTypeString(type)) return type;
  }
  return std::nullopt;
}

// The reverse of VideoNegotiationOperationName; a new operation needs both.
std::optional<VideoNegotiationOperation> ParseOperation(const std::string& name) {
  if (name == "extend") return VideoNegotiationOperation::Extend;
  if (name == "mirror") return VideoNegotiationOperation::Mirror;
  return std::nullopt;
}

std::optional<ShareScreenCodec> ParseCodec(const std::string& name) {
  if (name == "h265") return ShareScreenCodec::H265;
  if (name == "h264") return ShareScreenCodec::H264;
  return std::nullopt;
}

bool IsKnownChroma(const std::string& chroma) { return chroma == "420" || chroma == "422" || chroma == "444"; }

// Multiplies, but stops at the largest 64-bit value instead of wrapping. Dividing the maximum by a
// tells beforehand whether the product fits, and the test for zero keeps that division defined.
uint64_t SaturatingProduct(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

// Reads one entry of "formats". The record is reset first and filled before the last checks, so
// after false it may hold part of the entry and must be dropped.
bool ParseFormat(const Json& element, VideoFormatCapability& format) {
  format = VideoFormatCapability{};
  if (!element.is_object()) return false;
  if (!IsString(element, "capabilityId") || !IsString(element, "profile") || !IsString(element, "chroma") ||
      !IsString(element, "backend") || !IsString(element, "verification")) {
    return false;
  }
  const auto bitDepth = Integer(element, "bitDepth");
  const auto codec = ParseCodec(String(element, "codec"));
  if (!bitDepth || !codec) return false;

  const Json* modes = Member(element, "modes");
  if (!modes || !modes->is_array() || modes->empty() || !(*modes)[0].is_object()) return false;
  // Only the first mode counts; further ones are ignored without being checked.
  const Json& mode = (*modes)[0];
  const auto maxWidth = Integer(mode, "maxWidth");
  const auto maxHeight = Integer(mode, "maxHeight");
  const auto maxFps = Integer(mode, "maxFps");
  const auto widthAlignment = Integer(mode, "widthAlignment");
  const auto heightAlignment = Integer(mode, "heightAlignment");
  if (!maxWidth || !maxHeight || !maxFps || !widthAlignment || !heightAlignment) return false;

  format.capabilityId = String(element, "capabilityId");
  format.codec = *codec;
  format.profile = String(element, "profile");
  format.chroma = String(element, "chroma");
  format.bitDepth = *bitDepth;
  format.backend = String(element, "backend");
  format.verification = String(element, "verification");
  format.maxWidth = *maxWidth;
  format.maxHeight = *maxHeight;
  format.maxFps = *maxFps;
  format.widthAlignment = *widthAlignment;
  format.heightAlignment = *heightAlignment;

  // The pixel rate is optional. A number must be whole and not negative, or the format is refused;
  // an absent member or one that is not a number is replaced by the rate the limits imply.
  const Json* pixelsPerSecond = Member(mode, "maxPixelsPerSecond");
  if (pixelsPerSecond && pixelsPerSecond->is_number()) {
    const auto value = WholeNumber(*pixelsPerSecond, std::numeric_limits<uint64_t>::max());
    if (!value) return false;
    format.maxPixelsPerSecond = *value;
  } else {
    // For 3840 x 2160 at 60 fps this gives 497664000. Limits near the 32-bit maximum would exceed
    // 64 bits once the rate is multiplied in, so the result then stays at the maximum.
    format.maxPixelsPerSecond = SaturatingProduct(SaturatingProduct(*maxWidth, *maxHeight), *maxFps);
  }

  // The zero tests keep later code from meeting an empty size or an alignment of 0. Only 8-bit
  // hardware formats with a known chroma pass; profile, capability id and verification need only
  // be strings.
  return format.maxWidth != 0 && format.maxHeight != 0 && format.maxFps != 0 && format.widthAlignment != 0 &&
         format.heightAlignment != 0 && IsKnownChroma(format.chroma) && format.bitDepth == 8 &&
         format.backend == "hardware";
}

// Reads a capabilities message whose common members were already checked. The required members are
// tested before anything is stored, but the formats are read afterwards, so false can leave the
// record partly filled.
bool ParseCapabilities(const Json& object, VideoCapabilities& capabilities) {
  const auto revision = Integer(object, "capabilitiesRevision");
  const Json* formats = Member(object, "formats");
  const Json* transports = Member(object, "transports");
  const Json* display = Member(object, "display");
  if (!revision || !IsString(object, "direction") || !IsString(object, "operation") || !formats ||
      !formats->is_array() || !transports || !transports->is_array() || !display || !display->is_object()) {
    return false;
  }
  const auto pixelWidth = Integer(*display, "pixelWidth");
  const auto pixelHeight = Integer(*display, "pixelHeight");
  const auto logicalWidth = Integer(*display, "logicalWidth");
  const auto logicalHeight = Integer(*display, "logicalHeight");
  const Json* backingScale = Member(*display, "backingScale");
  if (!pixelWidth || !pixelHeight || !logicalWidth || !logicalHeight || !backingScale || !backingScale->is_number()) {
    return false;
  }
  // A scale beyond the range of a float has no meaning and no defined conversion.
  const double scale = backingScale->get<double>();
  if (!std::isfinite(scale) || std::fabs(scale) > double(FLT_MAX)) return false;

  const std::string direction = String(object, "direction");
  const auto operation = ParseOperation(String(object, "operation"));
  if ((direction != "encode" && direction != "decode") || !operation) return false;

  capabilities.capabilitiesRevision = *revision;
  capabilities.direction = direction == "decode" ? VideoCapabilityDirection::Decode : VideoCapabilityDirection::Encode;
  capabilities.operation = *operation;
  capabilities.pixelWidth = *pixelWidth;
  capabilities.pixelHeight = *pixelHeight;
  capabilities.logicalWidth = *logicalWidth;
  capabilities.logicalHeight = *logicalHeight;
  capabilities.backingScale = float(scale);

  capabilities.rtpTransport = false;
  capabilities.tcpMediaTransport = false;
  // Unknown transport names and entries that are not strings are skipped, so a peer may list more
  // than this side knows. With none recognised both flags stay false and the message is still
  // accepted.
  for (const auto& transport : *transports) {
    const std::string name = String(&transport);
    if (name == kTransportRtp) capabilities.rtpTransport = true;
    if (name == kTransportTcpMedia) capabilities.tcpMediaTransport = true;
  }

  capabilities.formats.clear();
  for (const auto& element : *formats) {
    VideoFormatCapability format;
    // One bad format refuses the whole message; it is not dropped from the list.
    if (!ParseFormat(element, format)) return false;
    capabilities.formats.push_back(std::move(format));
  }
  // A peer without a single format cannot be expressed as valid capabilities. A logical size of 0
  // is let through, unlike the pixel size.
  return capabilities.capabilitiesRevision != 0 && capabilities.pixelWidth != 0 && capabilities.pixelHeight != 0 &&
         !capabilities.formats.empty();
}

// Reads the body of an offer or a commit. The identity is left alone; ParseVideoNegotiationPayload
// fills it in from the message afterwards.
bool ParseCandidate(const Json& object, VideoCandidate& candidate) {
  const Json* format = Member(object, "format");
  const Json* bitrate = Member(object, "bitrateBps");
  if (!format || !format->is_object() || !bitrate || !bitrate->is_object() || !IsString(object, "operation") ||
      !IsString(object, "transport") || String(object, "resolutionPolicy") != "fixed-for-epoch") {
    return false;
  }
  const auto codec = ParseCodec(String(*format, "codec"));
  if (!codec || !IsString(*format, "profile") || !IsString(*format, "chroma")) return false;
  const auto bitDepth = Integer(*format, "bitDepth");
  const auto width = Integer(object, "width");
  const auto height = Integer(object, "height");
  const auto fps = Integer(object, "fps");
  const auto initial = Integer(*bitrate, "initial");
  const auto minimum = Integer(*bitrate, "minimum");
  const auto maximum = Integer(*bitrate, "maximum");
  const auto operation = ParseOperation(String(object, "operation"));
  if (!bitDepth || !width || !height || !fps || !initial || !minimum || !maximum || !operation) return false;

  // The logical size is optional, but when present it must be a whole
  // number in range like every other size.
  uint32_t logicalWidth = 0;
  uint32_t logicalHeight = 0;
  // Asking Member first separates the two cases Integer reports alike: an absent width stays 0,
  // while a present one that is negative, fractional or text refuses the candidate.
  if (Member(object, "logicalWidth")) {
    const auto value = Integer(object, "logicalWidth");
    if (!value) return false;
    logicalWidth = *value;
  }
  if (Member(object, "logicalHeight")) {
    const auto value = Integer(object, "logicalHeight");
    if (!value) return false;
    logicalHeight = *value;
  }
  bool hiDPI = false;
  // Looser than the logical size: a value that is not a boolean counts as false and does not
  // refuse the candidate.
  if (const Json* value = Member(object, "hiDPI")) {
    if (value->is_boolean()) hiDPI = value->get<bool>();
  }

  candidate.operation = *operation;
  candidate.codec = *codec;
  candidate.profile = String(*format, "profile");
  candidate.chroma = String(*format, "chroma");
  candidate.bitDepth = *bitDepth;
  candidate.transport = String(object, "transport");
  candidate.width = *width;
  candidate.height = *height;
  candidate.logicalWidth = logicalWidth;
  candidate.logicalHeight = logicalHeight;
  candidate.hiDPI = hiDPI;
  candidate.fps = *fps;
  candidate.initialBitrate = *initial;
  candidate.minimumBitrate = *minimum;
  candidate.maximumBitrate = *maximum;

  // These checks run after the fields are stored, so a refused candidate can look complete; only
  // the return value tells.
  return candidate.width >= 2 && candidate.height >= 2 && candidate.fps != 0 && candidate.bitDepth == 8 &&
         IsKnownChroma(candidate.chroma) &&
         (candidate.transport == kTransportTcpMedia || candidate.transport == kTransportRtp);
}

// Always returns false, so that a check can store its code and leave in one statement. The reason
// is optional, and a null pointer is skipped.
bool Fail(std::string* reason, const char* text) {
  if (reason) *reason = text;
  return false;
}

}  // namespace

const char* VideoNegotiationMessageTypeName(VideoNegotiationMessageType type) { return MessageTypeString(type); }

// Every value other than Mirror is written as "extend".
const char* VideoNegotiationOperationName(VideoNegotiationOperation operation) {
  return operation == VideoNegotiationOperation::Mirror ? "mirror" : "extend";
}

// True for the capabilities message of the encoding side, which is the sender; a viewer announces
// the decode direction.
bool IsInitialSenderVideoNegotiation(const VideoNegotiationMessage& message) {
  return message.type == VideoNegotiationMessageType::VideoCapabilities &&
         message.capabilities.direction == VideoCapabilityDirection::Encode &&
         (message.capabilities.operation == VideoNegotiationOperation::Extend ||
          message.capabilities.operation == VideoNegotiationOperation::Mirror);
}

// Returns the message as compact JSON, or an empty vector when it cannot be written. An empty
// result must not be sent: the parser refuses it as "invalid_size". Identity and request id are
// written without checks, so the caller must set what the parser demands for the type.
std::vector<uint8_t> BuildVideoNegotiationPayload(const VideoNegotiationMessage& message) {
  try {
    Json object = Json::object();
    object["type"] = MessageTypeString(message.type);
    object["negotiationVersion"] = 1;
    object["requestId"] = message.requestId;
    object["streamEpoch"] = message.streamEpoch;
    // Left out when empty, not written as "". This matters for an abort of a whole request, where
    // the parser refuses a message with epoch 0 that has the member at all.
    if (!message.negotiationId.empty()) object["negotiationId"] = message.negotiationId;
    if (!message.reason.empty()) object["reason"] = message.reason;
    switch (message.type) {
      case VideoNegotiationMessageType::VideoCapabilities:
        // JSON has no spelling for a non-finite number.
        if (!std::isfinite(message.capabilities.backingScale)) return {};
        AddCapabilities(object, message.capabilities);
        break;
      case VideoNegotiationMessageType::VideoOffer:
      case VideoNegotiationMessageType::VideoCommit:
        AddCandidate(object, message.candidate);
        break;
      case VideoNegotiationMessageType::VideoReady:
        object["probeResult"] = {{"decodedFrames", message.decodedFrames}};
        break;
      // The remaining types consist of the common members alone.
      default:
        break;
    }
    // Strict: text that is not valid UTF-8 cannot be written as JSON.
    const std::string text = object.dump(-1, ' ', false, Json::error_handler_t::strict);
    // The parser applies the same limit, so a payload built here is not refused for its size.
    if (text.size() > kMaxVideoNegotiationPayloadBytes) return {};
    return std::vector<uint8_t>(text.begin(), text.end());
  } catch (const std::exception&) {
    return {};
  }
}

bool ParseVideoNegotiationPayload(const std::vector<uint8_t>& payload, VideoNegotiationMessage& message,
                                  std::string* reason) {
  // Start from a clean record so that nothing of an earlier message survives.
  message = VideoNegotiationMessage{};
  // The size is checked before parsing, which bounds the work one message can cause.
  if (payload.empty() || payload.size() > kMaxVideoNegotiationPayloadBytes) return Fail(reason, "invalid_size");
  Json object;
  try {
    // No exceptions from the parser: malformed text gives a discarded value.
    object = Json::parse(payload.begin(), payload.end(), nullptr, false);
  } catch (const std::exception&) {
    return Fail(reason, "invalid_json");
  }
  // Malformed text and valid JSON of another kind, such as an array or a bare number, get the same
  // code.
  if (object.is_discarded() || !object.is_object()) return Fail(reason, "invalid_json");

  try {
    const auto version = Integer(object, "negotiationVersion");
    const auto requestId = Integer(object, "requestId");
    const auto streamEpoch = Integer(object, "streamEpoch");
    // The epoch must be present as a whole number even in messages that need no identity, where 0
    // is accepted. Any version other than 1 is refused before the type is looked at.
    if (!IsString(object, "type") || !version || *version != 1 || !requestId || !streamEpoch) {
      return Fail(reason, "invalid_message");
    }
    const auto type = ParseMessageType(String(object, "type"));
    if (!type) return Fail(reason, "invalid_message");

    // From here on the record holds values that later checks may still refuse, so callers may use
    // it only when the result is true.
    message.type = *type;
    message.requestId = *requestId;
    message.streamEpoch = *streamEpoch;
    // A value that is not a string reads as empty, so it fails the identity check where one is
    // required.
    message.negotiationId = String(object, "negotiationId");
    message.reason = String(object, "reason");
    if (message.requestId == 0) return Fail(reason, "invalid_request_id");

    // A message names a candidate only when it has both a nonzero epoch and a nonempty negotiation
    // id. Capabilities are the one type accepted without looking at this, since they come before
    // any candidate.
    const bool hasIdentity = message.streamEpoch != 0 && !message.negotiationId.empty();
    switch (message.type) {
      case VideoNegotiationMessageType::VideoCapabilities:
        if (!ParseCapabilities(object, message.capabilities)) return Fail(reason, "invalid_capabilities");
        message.capabilities.requestId = message.requestId;
        break;
      case VideoNegotiationMessageType::VideoOffer:
      case VideoNegotiationMessageType::VideoCommit:
        if (!hasIdentity || !ParseCandidate(object, message.candidate)) return Fail(reason, "invalid_candidate");
        // The candidate carries its own copy of the identity, so that it can be used apart from
        // the message.
        message.candidate.requestId = message.requestId;
        message.candidate.streamEpoch = message.streamEpoch;
        message.candidate.negotiationId = message.negotiationId;
        break;
      case VideoNegotiationMessageType::VideoAbort:
        // No identity at all: the whole request ends (a side that gives up
        // before any candidate was offered). Half of one is still invalid.
        if (!hasIdentity && (message.streamEpoch != 0 || !message.negotiationId.empty() ||
                             Member(object, "negotiationId") != nullptr)) {
          // Epoch 0 with no negotiation id passes as the end of the whole request. Epoch 3 without
          // an id is refused, and so is epoch 0 with an id that is empty or not a string, because
          // the member is present.
          return Fail(reason, "invalid_identity");
        }
        break;
      default:
        if (!hasIdentity) return Fail(reason, "invalid_identity");
        break;
    }

    // A ready message has already passed the identity check in the default case above. The frame
    // count must be present, but its size is not judged here: 0 parses too.
    if (message.type == VideoNegotiationMessageType::VideoReady) {
      const Json* probeResult = Member(object, "probeResult");
      const auto decodedFrames = probeResult && probeResult->is_object() ? Integer(*probeResult, "decodedFrames")
                                                                         : std::nullopt;
      if (!decodedFrames) return Fail(reason, "invalid_probe_result");
      message.decodedFrames = *decodedFrames;
    }
    return true;
  } catch (const std::exception&) {
    // Nothing above should throw on a parsed document; stay safe if it does.
    return Fail(reason, "invalid_message");
  }
}

}  // namespace ZolmarenScreen::ShareScreen
