/*
 * Checks the JSON form of negotiation messages in both directions: structs are built into payload
 * bytes, parsed back and compared, and damaged payloads must be refused with a fixed reason
 * string. The refusal tables start from one valid message and change a fresh copy per row, so each
 * row shows a single rule. Valid messages come from the struct fixtures through ToJson or from
 * SimpleMessage, and Outcome folds the parser's result into one string. Reasons have an order the
 * tests depend on: size, JSON syntax, common keys, request id, and then identity or body.
 */
#include "sharescreen/ShareScreenVideoNegotiation.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace ZolmarenScreen::ShareScreen {
namespace {

using Json = nlohmann::json;
using namespace std::string_literals;

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }
std::vector<uint8_t> JsonBytes(const Json& json) { return Bytes(json.dump()); }

// The reason a payload is refused with, or "ok".
std::string Outcome(const std::vector<uint8_t>& payload, VideoNegotiationMessage* out = nullptr) {
  VideoNegotiationMessage message;
  std::string reason;
  const bool ok = ParseVideoNegotiationPayload(payload, message, &reason);
  // The message is copied out even after a refusal, so a caller should look at the outcome before
  // reading it.
  if (out) *out = message;
  return ok ? "ok" : reason;
}
std::string Outcome(const Json& json, VideoNegotiationMessage* out = nullptr) { return Outcome(JsonBytes(json), out); }

VideoFormatCapability HevcFormat() {
  VideoFormatCapability format;
  format.capabilityId = "hevc-main-420";
  format.codec = ShareScreenCodec::H265;
  format.profile = "main";
  format.maxWidth = 3840;
  format.maxHeight = 2160;
  format.maxFps = 60;
  // Equals 3840 * 2160 * 60, the same value the parser works out for itself when the member cannot
  // be used.
  format.maxPixelsPerSecond = 497'664'000;
  return format;
}

// The first format is fully specified, while the second leaves its codec and pixel rate at the
// struct's defaults. The round trip thus covers explicit and default values, and the default codec
// must come out as "h264".
VideoNegotiationMessage CapabilitiesMessage() {
  VideoNegotiationMessage message;
  message.type = VideoNegotiationMessageType::VideoCapabilities;
  message.requestId = 100001;
  message.capabilities.capabilitiesRevision = 3;
  message.capabilities.operation = VideoNegotiationOperation::Mirror;
  message.capabilities.direction = VideoCapabilityDirection::Decode;
  message.capabilities.pixelWidth = 2880;
  message.capabilities.pixelHeight = 1800;
  message.capabilities.logicalWidth = 1440;
  message.capabilities.logicalHeight = 900;
  message.capabilities.backingScale = 2.0f;
  message.capabilities.rtpTransport = true;
  message.capabilities.formats = {HevcFormat(), VideoFormatCapability{}};
  message.capabilities.formats[1].capabilityId = "avc-high-444";
  message.capabilities.formats[1].profile = "high444";
  message.capabilities.formats[1].chroma = "444";
  message.capabilities.formats[1].maxWidth = 4096;
  message.capabilities.formats[1].maxHeight = 2304;
  message.capabilities.formats[1].maxFps = 30;
  return message;
}

// The epoch and negotiation id are set on the message only, not on its candidate. After parsing
// they must show up in the candidate as well, which the round-trip test checks.
VideoNegotiationMessage OfferMessage() {
  VideoNegotiationMessage message;
  message.type = VideoNegotiationMessageType::VideoOffer;
  message.requestId = 100002;
  message.streamEpoch = 7;
  message.negotiationId = "n-1";
  auto& candidate = message.candidate;
  candidate.operation = VideoNegotiationOperation::Extend;
  candidate.codec = ShareScreenCodec::H265;
  candidate.profile = "main";
  candidate.chroma = "422";
  candidate.transport = "webrtc-rtp-v2";
  candidate.width = 3840;
  candidate.height = 2160;
  candidate.logicalWidth = 1920;
  candidate.logicalHeight = 1080;
  candidate.hiDPI = true;
  candidate.fps = 60;
  candidate.initialBitrate = 80'000'000;
  return message;
}

Json ToJson(const VideoNegotiationMessage& message) {
  const auto payload = BuildVideoNegotiationPayload(message);
  // An empty payload is how the builder reports a refusal. Without this check the failure would
  // surface only as a parse exception on the next line, since nlohmann throws on empty input.
  EXPECT_FALSE(payload.empty());
  return Json::parse(payload.begin(), payload.end());
}

// Holds just the keys shared by the message types that have an identity but no body. That makes
// VideoAccept valid as it stands, while VideoReady still lacks its probeResult.
Json SimpleMessage(const char* type) {
  return Json{{"type", type}, {"negotiationVersion", 1}, {"requestId", 5}, {"streamEpoch", 2}, {"negotiationId", "n"}};
}

TEST(VideoNegotiationTest, CapabilitiesRoundTripWithTheirJsonForm) {
  const auto message = CapabilitiesMessage();
  const Json json = ToJson(message);
  EXPECT_EQ(json["type"], "VideoCapabilities");
  EXPECT_EQ(json["negotiationVersion"], 1);
  // Keys that do not apply are left out of the JSON and not written as empty values; the fixture
  // sets neither a negotiation id nor a reason.
  EXPECT_FALSE(json.contains("negotiationId"));
  EXPECT_FALSE(json.contains("reason"));
  EXPECT_EQ(json["direction"], "decode");
  EXPECT_EQ(json["operation"], "mirror");
  // The fixture switches on only the RTP transport, so the TCP entry comes from the struct's
  // default.
  EXPECT_EQ(json["transports"], Json({"webrtc-rtp-v2", "tcp-media-v1"}));
  // A scale of 2.0 must stay a floating-point number in the JSON and not collapse into the integer
  // 2.
  EXPECT_TRUE(json["display"]["backingScale"].is_number_float());
  EXPECT_EQ(json["display"]["logicalWidth"], 1440);
  const Json& format = json["formats"][0];
  EXPECT_EQ(format["codec"], "h265");
  EXPECT_EQ(json["formats"][1]["codec"], "h264");
  EXPECT_EQ(format["modes"].size(), 1u);
  // A derived member: the struct has no such field set, and the builder multiplies the maximum
  // width and height, here 8,294,400.
  EXPECT_EQ(format["modes"][0]["maxPixelsPerFrame"], 3840u * 2160u);
  EXPECT_EQ(format["bitrateRangeBps"], Json({{"minimum", 20000000}, {"maximum", 400000000}}));
  EXPECT_EQ(format["supportedColorDescriptions"][0]["range"], "limited");

  VideoNegotiationMessage parsed;
  ASSERT_EQ(Outcome(BuildVideoNegotiationPayload(message), &parsed), "ok");
  const auto& caps = parsed.capabilities;
  EXPECT_EQ(caps.requestId, 100001u);
  EXPECT_EQ(caps.capabilitiesRevision, 3u);
  EXPECT_EQ(caps.operation, VideoNegotiationOperation::Mirror);
  EXPECT_EQ(caps.direction, VideoCapabilityDirection::Decode);
  EXPECT_EQ(caps.pixelWidth, 2880u);
  EXPECT_EQ(caps.logicalHeight, 900u);
  // Exact comparison is fine because 2.0 has an exact binary form and loses nothing on its way
  // through the text.
  EXPECT_EQ(caps.backingScale, 2.0f);
  EXPECT_TRUE(caps.rtpTransport);
  EXPECT_TRUE(caps.tcpMediaTransport);
  ASSERT_EQ(caps.formats.size(), 2u);
  EXPECT_EQ(caps.formats[0].capabilityId, "hevc-main-420");
  EXPECT_EQ(caps.formats[0].codec, ShareScreenCodec::H265);
  EXPECT_EQ(caps.formats[0].maxPixelsPerSecond, 497'664'000u);
  EXPECT_EQ(caps.formats[1].chroma, "444");
  EXPECT_EQ(caps.formats[1].profile, "high444");
  EXPECT_EQ(caps.formats[1].maxWidth, 4096u);
  // The fixture never sets this, so the value has to be the default carried through both
  // directions.
  EXPECT_EQ(caps.formats[1].verification, "session-tested");
  // These capabilities ask to decode, so they come from a viewer and must not be taken for a
  // sender opening a negotiation.
  EXPECT_FALSE(IsInitialSenderVideoNegotiation(parsed));
}

TEST(VideoNegotiationTest, OfferRoundTripsWithItsConstantMembers) {
  const auto message = OfferMessage();
  const Json json = ToJson(message);
  EXPECT_EQ(json["negotiationId"], "n-1");
  EXPECT_EQ(json["format"]["codec"], "h265");
  EXPECT_EQ(json["format"]["level"], "auto");
  EXPECT_EQ(json["format"]["color"]["matrix"], "bt709");
  EXPECT_EQ(json["resolutionPolicy"], "fixed-for-epoch");
  EXPECT_EQ(json["hiDPI"], true);
  // Only the initial bitrate is set by the fixture; the minimum and maximum are defaults that are
  // still written out in full.
  EXPECT_EQ(json["bitrateBps"], Json({{"initial", 80000000}, {"minimum", 20000000}, {"maximum", 400000000}}));
  EXPECT_EQ(json["maximumKeyFrameIntervalMs"], 8000);
  EXPECT_EQ(json["allowFrameReordering"], false);
  EXPECT_EQ(json["probe"], Json({{"decodeTimeoutMs", 3000}, {"minimumDecodedFrames", 4}}));

  // An offer and a commit share one body, so the same candidate must survive under either type.
  for (auto type : {VideoNegotiationMessageType::VideoOffer, VideoNegotiationMessageType::VideoCommit}) {
    auto sent = message;
    sent.type = type;
    VideoNegotiationMessage parsed;
    ASSERT_EQ(Outcome(BuildVideoNegotiationPayload(sent), &parsed), "ok");
    const auto& candidate = parsed.candidate;
    EXPECT_EQ(parsed.type, type);
    // The three identity members stand at the top level of the JSON, and the parser copies them
    // into the candidate so that it can be used on its own later.
    EXPECT_EQ(candidate.negotiationId, "n-1");
    EXPECT_EQ(candidate.requestId, 100002u);
    EXPECT_EQ(candidate.streamEpoch, 7u);
    EXPECT_EQ(candidate.codec, ShareScreenCodec::H265);
    EXPECT_EQ(candidate.chroma, "422");
    EXPECT_EQ(candidate.transport, "webrtc-rtp-v2");
    EXPECT_EQ(candidate.width, 3840u);
    EXPECT_EQ(candidate.logicalWidth, 1920u);
    EXPECT_TRUE(candidate.hiDPI);
    EXPECT_EQ(candidate.fps, 60u);
    EXPECT_EQ(candidate.initialBitrate, 80'000'000u);
    EXPECT_EQ(candidate.maximumBitrate, 400'000'000u);
  }
}

TEST(VideoNegotiationTest, ReadyRejectAndAbortCarryTheirExtras) {
  VideoNegotiationMessage ready;
  ready.type = VideoNegotiationMessageType::VideoReady;
  ready.requestId = 9;
  ready.streamEpoch = 1;
  ready.negotiationId = "x";
  ready.decodedFrames = 4;
  VideoNegotiationMessage parsed;
  ASSERT_EQ(Outcome(BuildVideoNegotiationPayload(ready), &parsed), "ok");
  EXPECT_EQ(parsed.decodedFrames, 4u);

  // The copy still has decodedFrames set to 4. The builder must go by the message type and not by
  // the field, which is why no probeResult may appear below.
  VideoNegotiationMessage reject = ready;
  reject.type = VideoNegotiationMessageType::VideoReject;
  reject.reason = "decoder_unavailable";
  ASSERT_EQ(Outcome(BuildVideoNegotiationPayload(reject), &parsed), "ok");
  EXPECT_EQ(parsed.reason, "decoder_unavailable");
  EXPECT_FALSE(ToJson(reject).contains("probeResult"));
}

TEST(VideoNegotiationTest, NamesOfTypesAndOperations) {
  const char* names[] = {"VideoCapabilities", "VideoOffer",  "VideoAccept",    "VideoReject", "VideoProbeReady",
                         "VideoReady",        "VideoCommit", "VideoCommitAck", "VideoAbort"};
  // The array is in the order of the enum's numeric values, so inserting a type in the middle of
  // the enum would fail here.
  for (uint32_t value = 0; value < 9; ++value) {
    EXPECT_STREQ(VideoNegotiationMessageTypeName(VideoNegotiationMessageType(value)), names[value]);
  }
  // A value past the last type gets a printable name, but that name is no valid type: the parser
  // refuses "Unknown" in the table below.
  EXPECT_STREQ(VideoNegotiationMessageTypeName(VideoNegotiationMessageType(9)), "Unknown");
  EXPECT_STREQ(VideoNegotiationOperationName(VideoNegotiationOperation::Mirror), "mirror");
  // Unlike message types, an unknown operation has no name of its own and falls back to "extend".
  EXPECT_STREQ(VideoNegotiationOperationName(VideoNegotiationOperation(7)), "extend");
}

// One row of a refusal table: the change is applied in place to a copy of the valid JSON, and the
// reason is the exact text the parser must give.
struct FailureCase {
  const char* name;
  std::function<void(Json&)> change;
  const char* reason;
};

// Each rule of the decoder, applied to a message that is otherwise valid.
void ExpectFailures(const Json& valid, const std::vector<FailureCase>& cases) {
  // Proves the starting message is accepted; otherwise a row could pass because of a fault that
  // was there before its change. A failed ASSERT leaves only this helper, so the calling test
  // carries on.
  ASSERT_EQ(Outcome(valid), "ok");
  for (const auto& c : cases) {
    // Each row needs its own copy, or the damage of one row would carry over into the next and
    // hide its rule.
    Json json = valid;
    c.change(json);
    EXPECT_EQ(Outcome(json), c.reason) << c.name;
  }
}

TEST(VideoNegotiationTest, CommonKeysAndIdentity) {
  // A number that is no unsigned 32-bit integer makes the message invalid, whereas a readable zero
  // breaks a later rule with its own reason. So requestId -1 and 2^32 (4294967296, one above the
  // maximum) give invalid_message, while 0 gives invalid_request_id; streamEpoch splits the same
  // way, with -1 against 0.
  ExpectFailures(SimpleMessage("VideoAccept"),
                 {
                     {"version 2", [](Json& j) { j["negotiationVersion"] = 2; }, "invalid_message"},
                     {"version 1.5", [](Json& j) { j["negotiationVersion"] = 1.5; }, "invalid_message"},
                     {"version true", [](Json& j) { j["negotiationVersion"] = true; }, "invalid_message"},
                     {"version text", [](Json& j) { j["negotiationVersion"] = "1"; }, "invalid_message"},
                     {"no version", [](Json& j) { j.erase("negotiationVersion"); }, "invalid_message"},
                     {"type number", [](Json& j) { j["type"] = 2; }, "invalid_message"},
                     {"type case", [](Json& j) { j["type"] = "videoAccept"; }, "invalid_message"},
                     {"type unknown", [](Json& j) { j["type"] = "Unknown"; }, "invalid_message"},
                     {"epoch negative", [](Json& j) { j["streamEpoch"] = -1; }, "invalid_message"},
                     {"epoch fractional", [](Json& j) { j["streamEpoch"] = 2.5; }, "invalid_message"},
                     {"request 2^32", [](Json& j) { j["requestId"] = 4294967296ull; }, "invalid_message"},
                     {"request -1", [](Json& j) { j["requestId"] = -1; }, "invalid_message"},
                     {"request 1e300", [](Json& j) { j["requestId"] = 1e300; }, "invalid_message"},
                     {"request 0", [](Json& j) { j["requestId"] = 0; }, "invalid_request_id"},
                     {"no negotiation id", [](Json& j) { j.erase("negotiationId"); }, "invalid_identity"},
                     {"numeric negotiation id", [](Json& j) { j["negotiationId"] = 4; }, "invalid_identity"},
                     {"epoch 0", [](Json& j) { j["streamEpoch"] = 0; }, "invalid_identity"},
                 });
  // A number beyond a double's range is not read as JSON at all.
  EXPECT_EQ(Outcome(Bytes(R"({"type":"VideoAccept","negotiationVersion":1,"requestId":1e400,"streamEpoch":2,)"
                          R"("negotiationId":"n"})")),
            "invalid_json");
  // Whole numbers written with a fraction or an exponent are integers too.
  Json json = SimpleMessage("VideoAccept");
  // The largest 32-bit value, written with a fraction part. A double holds it exactly, so the
  // parser can recover the integer without rounding.
  json["requestId"] = 4294967295.0;
  VideoNegotiationMessage parsed;
  EXPECT_EQ(Outcome(json, &parsed), "ok");
  EXPECT_EQ(parsed.requestId, 4294967295u);
}

// An abort may name no candidate at all (a side that gives up before any
// offer): it ends the whole request. Half an identity is still invalid, and
// only an abort may go without one.
TEST(VideoNegotiationTest, AnAbortWithoutIdentityEndsTheWholeRequest) {
  VideoNegotiationMessage abort;
  abort.type = VideoNegotiationMessageType::VideoAbort;
  abort.requestId = 9;
  abort.reason = "negotiation_timed_out";
  VideoNegotiationMessage parsed;
  // The epoch and negotiation id were never set, so this also shows that the builder accepts an
  // abort without a candidate.
  ASSERT_EQ(Outcome(BuildVideoNegotiationPayload(abort), &parsed), "ok");
  EXPECT_EQ(parsed.type, VideoNegotiationMessageType::VideoAbort);
  EXPECT_EQ(parsed.streamEpoch, 0u);
  EXPECT_EQ(parsed.negotiationId, "");
  EXPECT_EQ(parsed.reason, "negotiation_timed_out");

  // Starts from a complete identity and takes it apart step by step. Only the state with a zero
  // epoch and no negotiationId key at all is accepted.
  Json json = SimpleMessage("VideoAbort");
  json["streamEpoch"] = 0;
  EXPECT_EQ(Outcome(json), "invalid_identity");  // a negotiation id without its epoch
  json["negotiationId"] = "";
  EXPECT_EQ(Outcome(json), "invalid_identity");
  json.erase("negotiationId");
  EXPECT_EQ(Outcome(json), "ok");
  json["streamEpoch"] = 2;
  EXPECT_EQ(Outcome(json), "invalid_identity");  // an epoch without its negotiation id
  // Any refusal will do here, since the types differ in what else they need: VideoReady, for one,
  // also lacks its probeResult.
  for (const char* type : {"VideoAccept", "VideoReject", "VideoReady", "VideoCommitAck", "VideoProbeReady"}) {
    Json other = SimpleMessage(type);
    other["streamEpoch"] = 0;
    other.erase("negotiationId");
    EXPECT_NE(Outcome(other), "ok") << type;
  }
}

TEST(VideoNegotiationTest, TheFirstFailingRuleGivesTheReason) {
  // Several faults are present at once and are repaired one by one, so each check uncovers the
  // next rule in the parser's order.
  Json json = SimpleMessage("VideoReady");  // no probeResult either
  json["requestId"] = 0;
  json.erase("negotiationId");
  EXPECT_EQ(Outcome(json), "invalid_request_id");
  json["requestId"] = 1;
  EXPECT_EQ(Outcome(json), "invalid_identity");
  json["negotiationId"] = "n";
  EXPECT_EQ(Outcome(json), "invalid_probe_result");
  // The probe result is still missing at this point, so the changed reason shows that the version
  // is checked before it.
  json["negotiationVersion"] = 3;
  EXPECT_EQ(Outcome(json), "invalid_message");
  // This is well-formed JSON, but the root must be an object, and any other root is reported as a
  // syntax failure.
  EXPECT_EQ(Outcome(Bytes("[1, 2]")), "invalid_json");
  // The size check comes before parsing, so an empty payload has a reason of its own.
  EXPECT_EQ(Outcome(std::vector<uint8_t>{}), "invalid_size");

  // An offer reports a missing negotiation id as part of its candidate: once the request id is
  // repaired the reason is invalid_candidate and not invalid_identity. The request id still comes
  // first.
  Json offer = ToJson(OfferMessage());
  offer.erase("negotiationId");
  offer["width"] = 1;
  offer["requestId"] = 0;
  EXPECT_EQ(Outcome(offer), "invalid_request_id");
  offer["requestId"] = 3;
  EXPECT_EQ(Outcome(offer), "invalid_candidate");
}

TEST(VideoNegotiationTest, CapabilitiesNeedNoIdentityButEveryFormatValid) {
  const Json valid = ToJson(CapabilitiesMessage());
  // One bad format refuses the whole message, even when the other format is valid, as the rows
  // changing only formats[1] show. Two rows sit just past a type's range: 1.8446744073709552e19 is
  // 2^64, one more than 64 unsigned bits can hold, and 1e300 is far beyond a float. A member of
  // the wrong kind is refused, not converted, as with a scale written as text.
  ExpectFailures(valid,
                 {
                     {"second bitDepth 10", [](Json& j) { j["formats"][1]["bitDepth"] = 10; }, "invalid_capabilities"},
                     {"software", [](Json& j) { j["formats"][1]["backend"] = "software"; }, "invalid_capabilities"},
                     {"chroma 4:2:0", [](Json& j) { j["formats"][0]["chroma"] = "4:2:0"; }, "invalid_capabilities"},
                     {"codec H264", [](Json& j) { j["formats"][0]["codec"] = "H264"; }, "invalid_capabilities"},
                     {"maxFps 0", [](Json& j) { j["formats"][0]["modes"][0]["maxFps"] = 0; }, "invalid_capabilities"},
                     {"modes empty", [](Json& j) { j["formats"][0]["modes"] = Json::array(); }, "invalid_capabilities"},
                     {"pps negative", [](Json& j) { j["formats"][0]["modes"][0]["maxPixelsPerSecond"] = -5; },
                      "invalid_capabilities"},
                     {"pps fractional", [](Json& j) { j["formats"][0]["modes"][0]["maxPixelsPerSecond"] = 1.5; },
                      "invalid_capabilities"},
                     {"pps 2^64", [](Json& j) { j["formats"][0]["modes"][0]["maxPixelsPerSecond"] = 1.8446744073709552e19; },
                      "invalid_capabilities"},
                     {"logical negative", [](Json& j) { j["display"]["logicalWidth"] = -1440; },
                      "invalid_capabilities"},
                     {"scale huge", [](Json& j) { j["display"]["backingScale"] = 1e300; }, "invalid_capabilities"},
                     {"scale text", [](Json& j) { j["display"]["backingScale"] = "2"; }, "invalid_capabilities"},
                     {"pixelWidth 0", [](Json& j) { j["display"]["pixelWidth"] = 0; }, "invalid_capabilities"},
                     {"revision 0", [](Json& j) { j["capabilitiesRevision"] = 0; }, "invalid_capabilities"},
                     {"no formats", [](Json& j) { j["formats"] = Json::array(); }, "invalid_capabilities"},
                     {"direction", [](Json& j) { j["direction"] = "both"; }, "invalid_capabilities"},
                     {"operation", [](Json& j) { j["operation"] = "share"; }, "invalid_capabilities"},
                     {"no display", [](Json& j) { j.erase("display"); }, "invalid_capabilities"},
                     {"transports object", [](Json& j) { j["transports"] = Json::object(); },
                      "invalid_capabilities"},
                 });

  Json json = valid;
  // Unknown entries inside the array are skipped, even one that is not a string, and leave both
  // transports off. Only a transports value that is no array at all is refused, as in the table
  // above.
  json["transports"] = Json::array({"udp", 7});
  json["formats"][0]["modes"][0].erase("maxPixelsPerSecond");
  // Extra modes after the first are not read, so even an entry that is no object does no harm
  // there.
  json["formats"][1]["modes"].push_back("ignored");
  // A pixel rate that is not a number is replaced by width * height * fps, while a number that is
  // negative, fractional or too large refuses the message.
  json["formats"][0]["modes"][0]["maxPixelsPerSecond"] = "not a number";
  VideoNegotiationMessage parsed;
  ASSERT_EQ(Outcome(json, &parsed), "ok");
  EXPECT_FALSE(parsed.capabilities.rtpTransport);
  EXPECT_FALSE(parsed.capabilities.tcpMediaTransport);
  EXPECT_EQ(parsed.capabilities.formats[0].maxPixelsPerSecond, 3840ull * 2160 * 60);

  // The fallback product saturates rather than wrapping around.
  json["formats"][0]["modes"][0] = {{"maxWidth", 4294967295u}, {"maxHeight", 4294967295u}, {"maxFps", 4294967295u},
                                    {"widthAlignment", 2},     {"heightAlignment", 2}};
  ASSERT_EQ(Outcome(json, &parsed), "ok");
  // The true product is (2^32 - 1)^3, close to 2^96. A wrapped 64-bit result could come out small
  // and understate the format, so it has to stop at the maximum.
  EXPECT_EQ(parsed.capabilities.formats[0].maxPixelsPerSecond, UINT64_MAX);
  // The largest 64-bit value given outright is still in range, in contrast to 2^64 in the table
  // above.
  json["formats"][0]["modes"][0]["maxPixelsPerSecond"] = 18446744073709551615ull;
  ASSERT_EQ(Outcome(json, &parsed), "ok");
  EXPECT_EQ(parsed.capabilities.formats[0].maxPixelsPerSecond, UINT64_MAX);
}

TEST(VideoNegotiationTest, CandidateRules) {
  const Json valid = ToJson(OfferMessage());
  // Every fault in the body has the same reason, whichever member is at fault, and here that
  // includes a zero epoch and an empty negotiation id. The logical sizes may be absent, as shown
  // below, but once present they must be whole numbers in the unsigned 32-bit range, so -1, 0.5
  // and 2^32 are refused.
  ExpectFailures(valid,
                 {
                     {"width 1", [](Json& j) { j["width"] = 1; }, "invalid_candidate"},
                     {"fps 0", [](Json& j) { j["fps"] = 0; }, "invalid_candidate"},
                     {"transport udp", [](Json& j) { j["transport"] = "udp"; }, "invalid_candidate"},
                     {"chroma 4:2:0", [](Json& j) { j["format"]["chroma"] = "4:2:0"; }, "invalid_candidate"},
                     {"bitDepth 10", [](Json& j) { j["format"]["bitDepth"] = 10; }, "invalid_candidate"},
                     {"codec vp9", [](Json& j) { j["format"]["codec"] = "vp9"; }, "invalid_candidate"},
                     {"policy", [](Json& j) { j["resolutionPolicy"] = "adaptive"; }, "invalid_candidate"},
                     {"bitrate text", [](Json& j) { j["bitrateBps"]["initial"] = "fast"; }, "invalid_candidate"},
                     {"logical negative", [](Json& j) { j["logicalWidth"] = -1; }, "invalid_candidate"},
                     {"logical fractional", [](Json& j) { j["logicalHeight"] = 0.5; }, "invalid_candidate"},
                     {"logical 2^32", [](Json& j) { j["logicalHeight"] = 4294967296ull; }, "invalid_candidate"},
                     {"no epoch", [](Json& j) { j["streamEpoch"] = 0; }, "invalid_candidate"},
                     {"no negotiation id", [](Json& j) { j["negotiationId"] = ""; }, "invalid_candidate"},
                 });
  Json json = valid;
  // Members that may be missing fall back to zero or false and do not keep the 1920 and true of
  // the fixture.
  json.erase("logicalWidth");
  json.erase("hiDPI");
  // 500,000,000 is above both the maximum of 400,000,000 and the initial 80,000,000, so code using
  // these values cannot assume they are sorted.
  json["bitrateBps"]["minimum"] = 500'000'000;  // the order of the bitrates is not checked
  VideoNegotiationMessage parsed;
  ASSERT_EQ(Outcome(json, &parsed), "ok");
  EXPECT_EQ(parsed.candidate.logicalWidth, 0u);
  EXPECT_FALSE(parsed.candidate.hiDPI);
}

TEST(VideoNegotiationTest, NothingOfAnEarlierMessageSurvives) {
  VideoNegotiationMessage message;
  // Both calls parse into the same object. The offer fills the candidate, and the accept that
  // follows has none, so the parser must reset the whole message and not only write the keys it
  // finds.
  ASSERT_TRUE(ParseVideoNegotiationPayload(BuildVideoNegotiationPayload(OfferMessage()), message));
  ASSERT_TRUE(ParseVideoNegotiationPayload(JsonBytes(SimpleMessage("VideoAccept")), message));
  EXPECT_EQ(message.type, VideoNegotiationMessageType::VideoAccept);
  EXPECT_EQ(message.candidate.width, 0u);
  EXPECT_TRUE(message.reason.empty());
}

TEST(VideoNegotiationTest, ProbeResult) {
  // The result passes through absent, negative and not an object, all refused for the same reason,
  // before a usable count is accepted.
  Json json = SimpleMessage("VideoReady");
  EXPECT_EQ(Outcome(json), "invalid_probe_result");
  json["probeResult"] = {{"decodedFrames", -4}};
  EXPECT_EQ(Outcome(json), "invalid_probe_result");
  json["probeResult"] = 4;
  EXPECT_EQ(Outcome(json), "invalid_probe_result");
  json["probeResult"] = {{"decodedFrames", 6}};
  VideoNegotiationMessage parsed;
  ASSERT_EQ(Outcome(json, &parsed), "ok");
  // The count is passed on as sent; 6 is neither cut down nor refused for differing from the 4
  // frames an offer asks for.
  EXPECT_EQ(parsed.decodedFrames, 6u);
}

TEST(VideoNegotiationTest, SizeLimitOnBothSides) {
  // A valid message padded with spaces to exactly the limit, and one byte more.
  std::string text = SimpleMessage("VideoAccept").dump();
  // The spaces go in before the closing brace, where JSON allows whitespace, so the text stays
  // valid and only its length changes: size + (limit - size) is exactly the limit.
  text.insert(text.size() - 1, std::string(kMaxVideoNegotiationPayloadBytes - text.size(), ' '));
  ASSERT_EQ(text.size(), 262'144u);
  EXPECT_EQ(Outcome(Bytes(text)), "ok");
  // One more space makes 262,145 bytes. The content is still valid, so only the size can be the
  // cause of the refusal.
  text.insert(text.size() - 1, " ");
  EXPECT_EQ(Outcome(Bytes(text)), "invalid_size");

  VideoNegotiationMessage abort;
  abort.type = VideoNegotiationMessageType::VideoAbort;
  abort.requestId = 1;
  abort.streamEpoch = 1;
  abort.negotiationId = "n";
  // Measured with no reason set, when the key is left out of the JSON altogether.
  const size_t base = BuildVideoNegotiationPayload(abort).size();
  // Setting a reason adds 12 bytes of key and quotes on top of its text, so the filler is the
  // limit minus base minus 12. This counts on compact output without spaces, and on 'r' needing no
  // escape.
  abort.reason = std::string(kMaxVideoNegotiationPayloadBytes - base - std::string(",\"reason\":\"\"").size(), 'r');
  EXPECT_EQ(BuildVideoNegotiationPayload(abort).size(), 262'144u);
  abort.reason += 'r';
  // One byte over the limit yields no payload at all, not a shortened one, matching what the
  // parser would refuse.
  EXPECT_TRUE(BuildVideoNegotiationPayload(abort).empty());
}

TEST(VideoNegotiationTest, MalformedTextIsInvalidJson) {
  // The last entry needs its s suffix: it makes a std::string that keeps the embedded zero byte,
  // where a plain literal would be cut off at it and test something else.
  const std::vector<std::string> texts = {
      "{",
      "not json",
      "\"VideoAccept\"",
      "null",
      "{\"type\":\"Video\xC3\x28\"}",             // invalid UTF-8 inside a string
      "{\"type\":\"VideoAccept\"}\xFF",           // trailing garbage
      "{\"a\":1,}",
      "{\"type\":\"VideoAccept\"\0}"s,
  };
  for (const auto& text : texts) EXPECT_EQ(Outcome(Bytes(text)), "invalid_json") << text;

  // Deep nesting: within the size limit, refused or accepted without a crash.
  const size_t depth = kMaxVideoNegotiationPayloadBytes / 2;
  EXPECT_EQ(Outcome(Bytes(std::string(depth, '[') + std::string(depth, ']'))), "invalid_json");
  EXPECT_EQ(Outcome(Bytes(std::string(depth, '['))), "invalid_json");
  std::string nested = "{\"type\":\"VideoAccept\",\"x\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
  // This one is complete JSON with an object at its root, so it passes the syntax stage and is
  // refused only for its missing common keys.
  EXPECT_EQ(Outcome(Bytes(nested)), "invalid_message");
}

TEST(VideoNegotiationTest, BuilderRefusesWhatJsonCannotHold) {
  VideoNegotiationMessage message;
  message.type = VideoNegotiationMessageType::VideoAbort;
  message.requestId = 1;
  // The byte 0xC3 starts a two-byte UTF-8 sequence that never continues. nlohmann's default dump
  // throws on such text, but the builder must answer with an empty payload and let no exception
  // out.
  message.reason = "bad \xC3";
  EXPECT_TRUE(BuildVideoNegotiationPayload(message).empty());

  auto capabilities = CapabilitiesMessage();
  // JSON has no NaN, and nlohmann writes null for it without an error, so a successful dump alone
  // does not show that the number was kept.
  capabilities.capabilities.backingScale = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(BuildVideoNegotiationPayload(capabilities).empty());
}

TEST(VideoNegotiationTest, InitialSenderNegotiation) {
  auto message = CapabilitiesMessage();
  message.capabilities.direction = VideoCapabilityDirection::Encode;
  EXPECT_TRUE(IsInitialSenderVideoNegotiation(message));
  message.capabilities.operation = VideoNegotiationOperation::Extend;
  EXPECT_TRUE(IsInitialSenderVideoNegotiation(message));
  // A value that is neither Extend nor Mirror is not recognised as an operation here, although
  // VideoNegotiationOperationName would print an unknown one as "extend".
  message.capabilities.operation = VideoNegotiationOperation(2);
  EXPECT_FALSE(IsInitialSenderVideoNegotiation(message));
  message.capabilities.operation = VideoNegotiationOperation::Mirror;
  message.capabilities.direction = VideoCapabilityDirection::Decode;
  EXPECT_FALSE(IsInitialSenderVideoNegotiation(message));
  // Type 0 is VideoCapabilities, the one type that can open a negotiation, so the loop starts at
  // 1. The direction is set to Encode each time, which leaves the type as the only cause for
  // refusal.
  for (uint32_t type = 1; type <= 8; ++type) {
    auto other = CapabilitiesMessage();
    other.capabilities.direction = VideoCapabilityDirection::Encode;
    other.type = VideoNegotiationMessageType(type);
    EXPECT_FALSE(IsInitialSenderVideoNegotiation(other));
  }
}

}  // namespace
}  // namespace ZolmarenScreen::ShareScreen
