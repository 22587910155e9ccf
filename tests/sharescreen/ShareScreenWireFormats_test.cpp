#include "sharescreen/ShareScreenWireFormats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace ZolmarenScreen::ShareScreen {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

const Bytes kPng = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D};

// --- Commands ----------------------------------------------------------------------

TEST(CommandPayloadTest, VersionTwoGoldenBytes) {
  // Start Client 1920x1080, flags 0x1FA, request 7: little-endian words.
  const auto header = MakeShareScreenCommandHeader(ShareScreenCommandType::StartClient, 1920, 1080, 0, 0x1FA, 7);
  const Bytes expected = {0x43, 0x53, 0x58, 0x56, 2, 0, 0, 0, 1,    0, 0, 0, 0x80, 0x07, 0, 0,
                          0x38, 0x04, 0,    0,    0xFA, 1, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0};
  EXPECT_EQ(MakeShareScreenCommandPayload(header), expected);

  // The argument order puts bitrateCap before flags; the wire the other way round.
  const auto request = MakeShareScreenCommandHeader(ShareScreenCommandType::RequestStartServer, 0, 0, 0x01020304,
                                                    0x0A0B0C0D, 0);
  const Bytes bytes = MakeShareScreenCommandPayload(request);
  ASSERT_EQ(bytes.size(), 32u);
  EXPECT_EQ(Bytes(bytes.begin() + 20, bytes.begin() + 28), (Bytes{0x0D, 0x0C, 0x0B, 0x0A, 0x04, 0x03, 0x02, 0x01}));

  ShareScreenCommandHeader parsed;
  ASSERT_TRUE(ParseShareScreenCommandPayload(expected, parsed));
  EXPECT_EQ(parsed.command, ShareScreenCommandType::StartClient);
  EXPECT_EQ(parsed.width, 1920u);
  EXPECT_EQ(parsed.height, 1080u);
  EXPECT_EQ(parsed.flags, 0x1FAu);
  EXPECT_EQ(parsed.requestId, 7u);
  EXPECT_EQ(parsed.fps, 0u);
}

TEST(CommandPayloadTest, StreamConfigAndTimeSyncVersions) {
  const Bytes config = MakeShareScreenCommandPayload(MakeShareScreenStreamConfigCommandHeader(2560, 1440, 120, 9));
  const Bytes expectedConfig = {0x43, 0x53, 0x58, 0x56, 3, 0, 0, 0, 12, 0, 0, 0, 0x00, 0x0A, 0, 0, 0xA0, 0x05, 0, 0,
                                0,    0,    0,    0,    0, 0, 0, 0, 9,  0, 0, 0, 120,  0,    0, 0};
  EXPECT_EQ(config, expectedConfig);
  ShareScreenCommandHeader parsed;
  ASSERT_TRUE(ParseShareScreenCommandPayload(config, parsed));
  EXPECT_EQ(parsed.version, 3u);
  EXPECT_EQ(parsed.fps, 120u);

  const auto sync = MakeShareScreenTimeSyncCommandHeader(ShareScreenCommandType::TimeSyncResponse, 3,
                                                         0x0102030405060708, 0x1112131415161718, 0x2122232425262728);
  const Bytes syncBytes = MakeShareScreenCommandPayload(sync);
  ASSERT_EQ(syncBytes.size(), 56u);
  EXPECT_EQ(Bytes(syncBytes.begin() + 4, syncBytes.begin() + 12), (Bytes{4, 0, 0, 0, 15, 0, 0, 0}));
  EXPECT_EQ(Bytes(syncBytes.begin() + 32, syncBytes.begin() + 40),
            (Bytes{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}));
  EXPECT_EQ(syncBytes[48], 0x28);
  ASSERT_TRUE(ParseShareScreenCommandPayload(syncBytes, parsed));
  EXPECT_EQ(parsed.requestId, 3u);
  EXPECT_EQ(parsed.t1, 0x0102030405060708u);
  EXPECT_EQ(parsed.t2, 0x1112131415161718u);
  EXPECT_EQ(parsed.t3, 0x2122232425262728u);
}

TEST(CommandPayloadTest, VersionAndSizePairings) {
  auto payload = [](uint32_t version, uint32_t command, size_t size) {
    ShareScreenCommandHeader header;
    header.version = 2;
    header.command = ShareScreenCommandType(command);
    Bytes bytes = MakeShareScreenCommandPayload(header);
    bytes[4] = uint8_t(version);
    bytes.resize(size, 0);
    return bytes;
  };
  struct Case {
    uint32_t version, command;
    size_t size;
    bool ok;
  } cases[] = {
      {2, 5, 32, true},   {2, 5, 33, false},  {2, 5, 31, false},  {2, 12, 32, true},  {2, 14, 32, true},
      {2, 99, 32, true},  {3, 12, 36, true},  {3, 12, 32, false}, {3, 11, 36, false}, {3, 12, 37, false},
      {4, 14, 56, true},  {4, 15, 56, true},  {4, 14, 55, false}, {4, 12, 56, false}, {4, 14, 57, false},
      {1, 5, 32, false},  {5, 5, 32, false},
  };
  for (const auto& c : cases) {
    ShareScreenCommandHeader parsed;
    EXPECT_EQ(ParseShareScreenCommandPayload(payload(c.version, c.command, c.size), parsed), c.ok)
        << "version " << c.version << " command " << c.command << " size " << c.size;
  }
  ShareScreenCommandHeader parsed;
  EXPECT_TRUE(ParseShareScreenCommandPayload(payload(2, 12, 32), parsed));
  EXPECT_EQ(parsed.fps, 0u);

  Bytes wrongMagic = payload(2, 5, 32);
  wrongMagic[0] = 'X';
  EXPECT_FALSE(ParseShareScreenCommandPayload(wrongMagic, parsed));
  EXPECT_FALSE(ParseShareScreenCommandPayload(Bytes{}, parsed));

  // The builder refuses the same pairings.
  auto sync = MakeShareScreenTimeSyncCommandHeader(ShareScreenCommandType::Ping, 1, 1, 2, 3);
  EXPECT_TRUE(MakeShareScreenCommandPayload(sync).empty());
  auto config = MakeShareScreenStreamConfigCommandHeader(10, 10, 30, 1);
  config.command = ShareScreenCommandType::FrameSize;
  EXPECT_TRUE(MakeShareScreenCommandPayload(config).empty());
  config.version = 7;
  EXPECT_TRUE(MakeShareScreenCommandPayload(config).empty());
}

TEST(CommandPayloadTest, NamesAndFlags) {
  EXPECT_STREQ(ShareScreenCommandName(ShareScreenCommandType::StartClient), "Start Client");
  EXPECT_STREQ(ShareScreenCommandName(ShareScreenCommandType::RequestStartServer), "Request Start Server");
  EXPECT_STREQ(ShareScreenCommandName(ShareScreenCommandType::RequestKeyFrame), "Request Key Frame");
  EXPECT_STREQ(ShareScreenCommandName(ShareScreenCommandType::TimeSyncResponse), "Time Sync Response");
  EXPECT_STREQ(ShareScreenCommandName(ShareScreenCommandType(0)), "Unknown");
  EXPECT_STREQ(ShareScreenCommandName(ShareScreenCommandType(16)), "Unknown");

  EXPECT_EQ(ShareScreenCommandFlagsWithCursorUdpPort(0x0000017A, 52000), 0xCB20017Au);
  EXPECT_EQ(ShareScreenCursorUdpPortFromCommandFlags(0xCB20017A), 52000);
  // A stale port in the high half is replaced, not merged.
  EXPECT_EQ(ShareScreenCommandFlagsWithCursorUdpPort(0xFFFF0178, 1), 0x00010178u);
  EXPECT_EQ(ShareScreenCursorUdpPortFromCommandFlags(0x178), 0);

  // The flag words the engine sends, as they are on the wire.
  EXPECT_EQ(kShareScreenStartClientFlagsRtp, 0x138u);
  EXPECT_EQ(kShareScreenStartClientFlagsTcpMedia, 0x128u);
  EXPECT_EQ(kShareScreenStartClientFlagsLegacyTcpMedia, 0x108u);
  EXPECT_EQ(kShareScreenRequestStartServerFlags, 0x178u);
  EXPECT_EQ(kShareScreenCommandFlagTcpMedia | kShareScreenCommandFlagRtpRequested | kShareScreenCommandFlagRtpCapable |
                kShareScreenCommandFlagNegotiated | kShareScreenCommandFlagH264,
            0x7Au);
  EXPECT_EQ(kShareScreenCommandFlagHiDPI | kShareScreenCommandFlagVideoInfo, 0x81u);
}

// --- Frames ------------------------------------------------------------------------

TEST(FramePayloadTest, GoldenBytesAndZeroCopyParse) {
  const Bytes frame = {0, 0, 0, 1, 0x65, 0xAA};
  const auto header = MakeShareScreenFrameHeader(2, 0x01020304, 3840, 2160, frame.size(), true);
  const Bytes payload = MakeShareScreenFramePayload(header, frame);
  const Bytes expected = Concat({{0x53, 0x53, 0x58, 0x56, 1, 0, 0, 0, 2, 0, 0, 0, 0x04, 0x03, 0x02, 0x01, 0x00, 0x0F,
                                  0, 0, 0x70, 0x08, 0, 0, 6, 0, 0, 0, 1, 0, 0, 0},
                                 frame});
  EXPECT_EQ(payload, expected);

  ShareScreenFrameHeader parsed;
  const uint8_t* pointer = nullptr;
  size_t size = 0;
  ASSERT_TRUE(ParseShareScreenFramePayload(payload, parsed, pointer, size));
  EXPECT_EQ(pointer, payload.data() + 32);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(parsed.sequence, 0x01020304u);
  EXPECT_EQ(parsed.keyFrame, 1u);

  EXPECT_EQ(MakeShareScreenFrameHeader(1, 0, 2, 2, 0x1'0000'0005ull, false).length, 0xFFFFFFFFu);
  EXPECT_TRUE(MakeShareScreenFramePayload(header, Bytes(5)).empty());
}

TEST(FramePayloadTest, RejectsBrokenHeaders) {
  const Bytes frame(100, 0x11);
  const Bytes valid = MakeShareScreenFramePayload(MakeShareScreenFrameHeader(1, 1, 64, 48, 100, false), frame);
  struct Case {
    const char* name;
    size_t offset;
    uint8_t value;
  } cases[] = {{"magic", 0, 'X'},  {"version", 4, 2}, {"codec 3", 8, 3},      {"codec 0", 8, 0},
               {"width 0", 16, 0}, {"height 0", 20, 0}, {"key frame 2", 28, 2}, {"length 101", 24, 101}};
  const uint8_t* pointer = nullptr;
  size_t size = 0;
  ShareScreenFrameHeader parsed;
  ASSERT_TRUE(ParseShareScreenFramePayload(valid, parsed, pointer, size));
  for (const auto& c : cases) {
    Bytes bytes = valid;
    bytes[c.offset] = c.value;
    EXPECT_FALSE(ParseShareScreenFramePayload(bytes, parsed, pointer, size)) << c.name;
  }
  Bytes shortFrame = valid;
  shortFrame.pop_back();  // length says 100, 99 bytes follow
  EXPECT_FALSE(ParseShareScreenFramePayload(shortFrame, parsed, pointer, size));
  EXPECT_FALSE(ParseShareScreenFramePayload(Bytes(valid.begin(), valid.begin() + 31), parsed, pointer, size));
}

// --- Cursor state ------------------------------------------------------------------

TEST(CursorPayloadTest, GoldenBytesAndRoundTrip) {
  ShareScreenCursorState state{1, 0.5f, 0.25f, true};
  const Bytes expected = {0x5A, 0x4D, 0x43, 0x52, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1,
                          0x00, 0x07, 0xA1, 0x20, 0, 0x03, 0xD0, 0x90};
  EXPECT_EQ(MakeShareScreenCursorPayload(state), expected);
  ShareScreenCursorState parsed;
  ASSERT_TRUE(ParseShareScreenCursorPayload(expected, parsed));
  EXPECT_EQ(parsed.sequence, 1u);
  EXPECT_FLOAT_EQ(parsed.x, 0.5f);
  EXPECT_FLOAT_EQ(parsed.y, 0.25f);
  EXPECT_TRUE(parsed.visible);

  state.x = 1.5f;
  state.y = -3.0f;
  const Bytes clamped = MakeShareScreenCursorPayload(state);
  EXPECT_EQ(Bytes(clamped.begin() + 16, clamped.end()), (Bytes{0x00, 0x0F, 0x42, 0x40, 0, 0, 0, 0}));
  state.x = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(MakeShareScreenCursorPayload(state).empty());
  state.x = 0;
  state.y = std::numeric_limits<float>::infinity();
  EXPECT_TRUE(MakeShareScreenCursorPayload(state).empty());
  // Halves round away from zero: 2^-7 is exactly 7812.5 millionths.
  state = {1, 0.0078125f, 0.0f, false};
  const Bytes rounded = MakeShareScreenCursorPayload(state);
  EXPECT_EQ(Bytes(rounded.begin() + 16, rounded.begin() + 20), (Bytes{0, 0, 0x1E, 0x85}));
}

TEST(CursorPayloadTest, ParserRulesKeepTheRecordOnFailure) {
  const Bytes valid = MakeShareScreenCursorPayload({9, 0.1f, 0.2f, false});
  struct Case {
    const char* name;
    size_t offset;
    uint8_t value;
  } cases[] = {{"magic", 3, 'X'}, {"version", 7, 2}, {"sequence 0", 11, 0}, {"visible 2", 15, 2}};
  ShareScreenCursorState parsed{77, 0.9f, 0.9f, true};
  for (const auto& c : cases) {
    Bytes bytes = valid;
    bytes[c.offset] = c.value;
    EXPECT_FALSE(ParseShareScreenCursorPayload(bytes, parsed)) << c.name;
  }
  Bytes overX = valid;
  overX[16] = 0x00, overX[17] = 0x0F, overX[18] = 0x42, overX[19] = 0x41;  // 1 000 001
  EXPECT_FALSE(ParseShareScreenCursorPayload(overX, parsed));
  Bytes longer = valid;
  longer.push_back(0);
  EXPECT_FALSE(ParseShareScreenCursorPayload(longer, parsed));
  EXPECT_EQ(parsed.sequence, 77u);
  EXPECT_TRUE(parsed.visible);
}

// --- Cursor image ------------------------------------------------------------------

ShareScreenCursorImage ValidImage() {
  ShareScreenCursorImage image;
  image.revision = 3;
  image.pixelWidth = 64;
  image.pixelHeight = 48;
  image.pointWidth = 32;
  image.pointHeight = 24;
  image.hotSpotX = 4.5f;
  image.hotSpotY = 2.25f;
  image.pngData = kPng;
  return image;
}

TEST(CursorImagePayloadTest, GoldenBytesAndRoundTrip) {
  const Bytes expected = Concat({{0x5A, 0x4D, 0x43, 0x49, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 64, 0, 0, 0, 48,
                                  0, 0, 0x7D, 0x00, 0, 0, 0x5D, 0xC0, 0, 0, 0x11, 0x94, 0, 0, 0x08, 0xCA, 0, 0, 0, 12},
                                 kPng});
  EXPECT_EQ(MakeShareScreenCursorImagePayload(ValidImage()), expected);
  ShareScreenCursorImage parsed;
  ASSERT_TRUE(ParseShareScreenCursorImagePayload(expected, parsed));
  EXPECT_EQ(parsed.revision, 3u);
  EXPECT_EQ(parsed.pixelWidth, 64u);
  EXPECT_FLOAT_EQ(parsed.pointHeight, 24.0f);
  EXPECT_FLOAT_EQ(parsed.hotSpotX, 4.5f);
  EXPECT_FLOAT_EQ(parsed.hotSpotY, 2.25f);
  EXPECT_EQ(parsed.pngData, kPng);
}

TEST(CursorImagePayloadTest, BuilderBounds) {
  struct Case {
    const char* name;
    std::function<void(ShareScreenCursorImage&)> change;
    bool ok;
  } cases[] = {
      {"hot spot on the right edge", [](auto& i) { i.hotSpotX = i.pointWidth; }, true},
      {"hot spot beyond the edge", [](auto& i) { i.hotSpotY = 24.01f; }, false},
      {"half a thousandth rounds up", [](auto& i) { i.hotSpotX = 0.0625f; }, true},
      {"hot spot negative", [](auto& i) { i.hotSpotX = -0.1f; }, false},
      {"512 pixels", [](auto& i) { i.pixelWidth = 512; }, true},
      {"513 pixels", [](auto& i) { i.pixelWidth = 513; }, false},
      {"0 pixels", [](auto& i) { i.pixelHeight = 0; }, false},
      {"revision 0", [](auto& i) { i.revision = 0; }, false},
      {"512 points", [](auto& i) { i.pointWidth = 512; }, true},
      {"513 points", [](auto& i) { i.pointHeight = 513; }, false},
      {"NaN points", [](auto& i) { i.pointWidth = NAN; }, false},
      {"one thousandth", [](auto& i) { i.pointWidth = 0.001f, i.hotSpotX = 0; }, true},
      {"below one thousandth", [](auto& i) { i.pointWidth = 0.0004f, i.hotSpotX = 0; }, false},
      {"0.0009 points", [](auto& i) { i.pointHeight = 0.0009f, i.hotSpotY = 0; }, false},
      {"PNG of 524 288 bytes", [](auto& i) { i.pngData.resize(524'288); }, true},
      {"PNG of 524 289 bytes", [](auto& i) { i.pngData.resize(524'289); }, false},
      {"PNG without signature", [](auto& i) { i.pngData[1] = 'Q'; }, false},
      {"PNG of 7 bytes", [](auto& i) { i.pngData.resize(7); }, false},
  };
  for (const auto& c : cases) {
    auto image = ValidImage();
    c.change(image);
    const Bytes payload = MakeShareScreenCursorImagePayload(image);
    EXPECT_EQ(!payload.empty(), c.ok) << c.name;
    // What the builder writes, the parser takes.
    ShareScreenCursorImage parsed;
    if (!payload.empty()) {
      EXPECT_TRUE(ParseShareScreenCursorImagePayload(payload, parsed)) << c.name;
    }
  }
}

TEST(CursorImagePayloadTest, ParserBounds) {
  const Bytes valid = MakeShareScreenCursorImagePayload(ValidImage());
  auto with = [&](size_t offset, uint32_t value) {
    Bytes bytes = valid;
    bytes[offset] = uint8_t(value >> 24), bytes[offset + 1] = uint8_t(value >> 16);
    bytes[offset + 2] = uint8_t(value >> 8), bytes[offset + 3] = uint8_t(value);
    return bytes;
  };
  struct Case {
    const char* name;
    Bytes payload;
    bool ok;
  } cases[] = {
      {"hot spot x at the edge", with(28, 32000), true},
      {"hot spot x past the edge", with(28, 32001), false},
      {"hot spot y past the edge", with(32, 24001), false},
      {"513 pixels wide", with(12, 513), false},
      {"point width 0", with(20, 0), false},
      {"point width 512.001", with(20, 512001), false},
      {"revision 0", with(8, 0), false},
      {"version 2", with(4, 2), false},
      {"PNG count too large", with(36, 13), false},
      {"PNG count 0", with(36, 0), false},
      {"PNG count over limit", with(36, 524'289), false},
  };
  ShareScreenCursorImage parsed = ValidImage();
  parsed.revision = 99;
  for (const auto& c : cases) {
    ShareScreenCursorImage out = parsed;
    EXPECT_EQ(ParseShareScreenCursorImagePayload(c.payload, out), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(out.revision, 99u) << c.name;
    }
  }
  Bytes noSignature = valid;
  noSignature[40] = 0;
  EXPECT_FALSE(ParseShareScreenCursorImagePayload(noSignature, parsed));
  EXPECT_FALSE(ParseShareScreenCursorImagePayload(Bytes(valid.begin(), valid.begin() + 39), parsed));
  // A cursor state is not an image, and an image is not a state.
  ShareScreenCursorState state;
  EXPECT_FALSE(ParseShareScreenCursorPayload(valid, state));
  EXPECT_FALSE(ParseShareScreenCursorImagePayload(MakeShareScreenCursorPayload({1, 0, 0, true}), parsed));
}

// --- Pointer input -----------------------------------------------------------------

TEST(PointerInputPayloadTest, GoldenBytesAndRules) {
  const ShareScreenPointerInput input{5, ShareScreenPointerEventType::RightMouseDown, 0.75f, 0.125f, 2};
  const Bytes expected = {0x5A, 0x4D, 0x50, 0x49, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0, 5,
                          0x00, 0x0B, 0x71, 0xB0, 0, 0x01, 0xE8, 0x48, 0, 0, 0, 2};
  EXPECT_EQ(MakeShareScreenPointerInputPayload(input), expected);
  ShareScreenPointerInput parsed;
  ASSERT_TRUE(ParseShareScreenPointerInputPayload(expected, parsed));
  EXPECT_EQ(parsed.event, ShareScreenPointerEventType::RightMouseDown);
  EXPECT_FLOAT_EQ(parsed.x, 0.75f);
  EXPECT_EQ(parsed.clickCount, 2u);

  auto with = [&](size_t offset, uint8_t value) {
    Bytes bytes = expected;
    bytes[offset] = value;
    return bytes;
  };
  EXPECT_FALSE(ParseShareScreenPointerInputPayload(with(27, 3), parsed));   // click count 3
  EXPECT_FALSE(ParseShareScreenPointerInputPayload(with(15, 7), parsed));   // event 7
  EXPECT_FALSE(ParseShareScreenPointerInputPayload(with(15, 0), parsed));   // event 0
  EXPECT_FALSE(ParseShareScreenPointerInputPayload(with(11, 0), parsed));   // sequence 0
  EXPECT_FALSE(ParseShareScreenPointerInputPayload(with(17, 0x0F), parsed));  // x over 1 000 000
  EXPECT_FALSE(ParseShareScreenPointerInputPayload(Bytes(expected.begin(), expected.end() - 1), parsed));

  auto build = [](ShareScreenPointerInput in) { return MakeShareScreenPointerInputPayload(in); };
  EXPECT_TRUE(build({0, ShareScreenPointerEventType::MouseMoved, 0, 0, 1}).empty());
  EXPECT_TRUE(build({1, ShareScreenPointerEventType::MouseMoved, 1.5f, 0, 1}).empty());
  EXPECT_TRUE(build({1, ShareScreenPointerEventType::MouseMoved, NAN, 0, 1}).empty());
  EXPECT_TRUE(build({1, ShareScreenPointerEventType::MouseMoved, 0, 0, 3}).empty());
  EXPECT_FALSE(build({1, ShareScreenPointerEventType(9), 1, 1, 1}).empty());  // the builder leaves the event alone

  EXPECT_STREQ(ShareScreenPointerEventTypeName(ShareScreenPointerEventType::LeftMouseDragged), "Left Mouse Dragged");
  EXPECT_STREQ(ShareScreenPointerEventTypeName(ShareScreenPointerEventType::RightMouseUp), "Right Mouse Up");
  EXPECT_STREQ(ShareScreenPointerEventTypeName(ShareScreenPointerEventType(7)), "Unknown");
}

// --- Media handshake ---------------------------------------------------------------

TEST(MediaHandshakePayloadTest, GoldenBytesAndRules) {
  const ShareScreenMediaHandshake handshake{ShareScreenMediaHandshakeType::Open, 0x0102030405060708};
  const Bytes expected = {0x5A, 0x4D, 0x4D, 0x48, 0, 0, 0, 1, 0, 0, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(MakeShareScreenMediaHandshakePayload(handshake), expected);
  ShareScreenMediaHandshake parsed;
  ASSERT_TRUE(ParseShareScreenMediaHandshakePayload(expected, parsed));
  EXPECT_EQ(parsed.type, ShareScreenMediaHandshakeType::Open);
  EXPECT_EQ(parsed.session, 0x0102030405060708u);

  EXPECT_TRUE(MakeShareScreenMediaHandshakePayload({ShareScreenMediaHandshakeType::Offer, 0}).empty());
  Bytes longer = expected;
  longer.push_back(0);
  EXPECT_FALSE(ParseShareScreenMediaHandshakePayload(longer, parsed));
  Bytes zero = expected;
  std::fill(zero.begin() + 12, zero.end(), 0);
  EXPECT_FALSE(ParseShareScreenMediaHandshakePayload(zero, parsed));
  Bytes version = expected;
  version[4] = 1;  // 01 00 00 01 is not version 1
  EXPECT_FALSE(ParseShareScreenMediaHandshakePayload(version, parsed));
  Bytes type = expected;
  type[11] = 4;
  EXPECT_FALSE(ParseShareScreenMediaHandshakePayload(type, parsed));
  EXPECT_STREQ(ShareScreenMediaHandshakeTypeName(ShareScreenMediaHandshakeType::Ready), "Ready");
  EXPECT_STREQ(ShareScreenMediaHandshakeTypeName(ShareScreenMediaHandshakeType(0)), "Unknown");
}

// --- RTP signals -------------------------------------------------------------------

TEST(RtpSignalPayloadTest, GoldenBytesWithAndWithoutSdp) {
  ShareScreenRtpSignal capability{ShareScreenRtpSignalType::Capability, 0x0102030405060708, ShareScreenCodec::H265, ""};
  const Bytes expected = {0x54, 0x52, 0x4D, 0x5A, 2, 0, 0, 0, 1, 0, 0, 0, 4, 3, 2, 1,
                          8,    7,    6,    5,    2, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(MakeShareScreenRtpSignalPayload(capability), expected);

  ShareScreenRtpSignal offer{ShareScreenRtpSignalType::Offer, 42, ShareScreenCodec::H264, "v=0\r\n"};
  const Bytes offerBytes = MakeShareScreenRtpSignalPayload(offer);
  const Bytes expectedOffer = {0x54, 0x52, 0x4D, 0x5A, 2, 0, 0, 0, 2, 0, 0, 0, 0, 0,    0,   0,    42,  0,
                               0,    0,    1,    0,    0, 0, 5, 0, 0, 0, 'v', '=', '0', '\r', '\n'};
  EXPECT_EQ(offerBytes, expectedOffer);

  ShareScreenRtpSignal parsed;
  ASSERT_TRUE(ParseShareScreenRtpSignalPayload(offerBytes, parsed));
  EXPECT_EQ(parsed.type, ShareScreenRtpSignalType::Offer);
  EXPECT_EQ(parsed.session, 42u);
  EXPECT_EQ(parsed.codec, ShareScreenCodec::H264);
  EXPECT_EQ(parsed.sdp, "v=0\r\n");
  ASSERT_TRUE(ParseShareScreenRtpSignalPayload(expected, parsed));
  EXPECT_EQ(parsed.session, 0x0102030405060708u);
  EXPECT_TRUE(parsed.sdp.empty());

  // Session 0 is not checked.
  capability.session = 0;
  EXPECT_FALSE(MakeShareScreenRtpSignalPayload(capability).empty());
  EXPECT_STREQ(ShareScreenRtpSignalTypeName(ShareScreenRtpSignalType::Failed), "Failed");
  EXPECT_STREQ(ShareScreenRtpSignalTypeName(ShareScreenRtpSignalType(6)), "Unknown");
}

TEST(RtpSignalPayloadTest, SdpMustFitTheType) {
  ShareScreenRtpSignal noSdp{ShareScreenRtpSignalType::Offer, 1, ShareScreenCodec::H264, ""};
  EXPECT_TRUE(MakeShareScreenRtpSignalPayload(noSdp).empty());
  ShareScreenRtpSignal readyWithSdp{ShareScreenRtpSignalType::Ready, 1, ShareScreenCodec::H264, "v=0"};
  EXPECT_TRUE(MakeShareScreenRtpSignalPayload(readyWithSdp).empty());
  EXPECT_TRUE(MakeShareScreenRtpSignalPayload({ShareScreenRtpSignalType(6), 1, ShareScreenCodec::H264, ""}).empty());
  EXPECT_TRUE(MakeShareScreenRtpSignalPayload({ShareScreenRtpSignalType::Ready, 1, ShareScreenCodec(3), ""}).empty());

  // The parser fills the record but reports the mismatch.
  const Bytes answer =
      MakeShareScreenRtpSignalPayload({ShareScreenRtpSignalType::Answer, 5, ShareScreenCodec::H265, "sdp"});
  Bytes ready = answer;
  ready[8] = 4;
  ShareScreenRtpSignal parsed;
  EXPECT_FALSE(ParseShareScreenRtpSignalPayload(ready, parsed));
  EXPECT_EQ(parsed.type, ShareScreenRtpSignalType::Ready);
  EXPECT_EQ(parsed.sdp, "sdp");
  Bytes empty(answer.begin(), answer.begin() + 28);
  empty[24] = 0;
  EXPECT_FALSE(ParseShareScreenRtpSignalPayload(empty, parsed));
  EXPECT_EQ(parsed.session, 5u);

  // Other breakages reset the record.
  Bytes codec = answer;
  codec[20] = 3;
  EXPECT_FALSE(ParseShareScreenRtpSignalPayload(codec, parsed));
  EXPECT_EQ(parsed.session, 0u);
  EXPECT_TRUE(parsed.sdp.empty());
  Bytes count = answer;
  count[24] = 4;
  EXPECT_FALSE(ParseShareScreenRtpSignalPayload(count, parsed));
  EXPECT_FALSE(ParseShareScreenRtpSignalPayload(Bytes(answer.begin(), answer.begin() + 27), parsed));
}

TEST(RtpSignalPayloadTest, SdpSizeLimit) {
  ShareScreenRtpSignal offer{ShareScreenRtpSignalType::Offer, 1, ShareScreenCodec::H264, std::string(65'536, 'a')};
  const Bytes atLimit = MakeShareScreenRtpSignalPayload(offer);
  ASSERT_EQ(atLimit.size(), 28u + 65'536u);
  ShareScreenRtpSignal parsed;
  EXPECT_TRUE(ParseShareScreenRtpSignalPayload(atLimit, parsed));
  offer.sdp.push_back('a');
  EXPECT_TRUE(MakeShareScreenRtpSignalPayload(offer).empty());
  Bytes overLimit = atLimit;
  overLimit.push_back('a');
  overLimit[24] = 0x01, overLimit[25] = 0x00, overLimit[26] = 0x01;  // 65 537
  EXPECT_FALSE(ParseShareScreenRtpSignalPayload(overLimit, parsed));
}

// --- Capture-time SEI ----------------------------------------------------------------

TEST(CaptureTimestampSeiTest, H264GoldenBytes) {
  Bytes frame = {0, 0, 0, 1, 0x65, 0x88};
  ASSERT_TRUE(PrependCaptureTimestampSEI(ShareScreenCodec::H264, 4'328'719'365, frame));
  const Bytes expected = {0x00, 0x00, 0x00, 0x01, 0x06, 0x05, 0x19, 0x5A, 0x6F, 0x6C, 0x6D, 0x61, 0x72, 0x65,
                          0x6E, 0x53, 0x63, 0x72, 0x65, 0x65, 0x6E, 0x01, 0x00, 0x01, 0x00, 0x00, 0x03, 0x00,
                          0x01, 0x02, 0x03, 0x04, 0x05, 0x80, 0x00, 0x00, 0x00, 0x01, 0x65, 0x88};
  EXPECT_EQ(frame, expected);
  EXPECT_EQ(ExtractCaptureTimestampSEI(ShareScreenCodec::H264, frame.data(), frame.size()), 4'328'719'365u);
}

TEST(CaptureTimestampSeiTest, H265GoesAheadOfParameterSets) {
  const Bytes parameterSets = {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0, 0, 0, 1, 0x42, 0x01, 0x01, 0, 0, 1, 0x26, 0x01, 0xAF};
  Bytes frame = parameterSets;
  ASSERT_TRUE(PrependCaptureTimestampSEI(ShareScreenCodec::H265, 0x1122334455667788, frame));
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 8), (Bytes{0, 0, 0, 1, 0x4E, 0x01, 0x05, 0x19}));
  EXPECT_EQ(Bytes(frame.end() - parameterSets.size(), frame.end()), parameterSets);
  EXPECT_EQ(frame.size(), parameterSets.size() + 6 + 28);  // no zeros to escape in this time
  EXPECT_EQ(ExtractCaptureTimestampSEI(ShareScreenCodec::H265, frame.data(), frame.size()), 0x1122334455667788u);
  // The H.264 reading of the same bytes finds no SEI.
  EXPECT_EQ(ExtractCaptureTimestampSEI(ShareScreenCodec::H264, frame.data(), frame.size()), 0u);
}

TEST(CaptureTimestampSeiTest, PrependRefusals) {
  Bytes frame = {0, 0, 1, 0x65};
  EXPECT_FALSE(PrependCaptureTimestampSEI(ShareScreenCodec::H264, 0, frame));
  EXPECT_FALSE(PrependCaptureTimestampSEI(ShareScreenCodec(3), 5, frame));
  EXPECT_EQ(frame, (Bytes{0, 0, 1, 0x65}));
  Bytes empty;
  EXPECT_FALSE(PrependCaptureTimestampSEI(ShareScreenCodec::H264, 5, empty));
  EXPECT_TRUE(empty.empty());
}

// Builds one SEI NAL unit (H.264) by hand: type 5 message with the given
// identifier, version and time, preceded by `before`.
Bytes SeiUnit(const Bytes& before, const std::array<uint8_t, 16>& uuid, uint8_t version, uint64_t time) {
  Bytes unit = {0, 0, 0, 1, 0x06};
  unit.insert(unit.end(), before.begin(), before.end());
  unit.insert(unit.end(), {0x05, 0x19});
  unit.insert(unit.end(), uuid.begin(), uuid.end());
  unit.push_back(version);
  for (int shift = 56; shift >= 0; shift -= 8) unit.push_back(uint8_t(time >> shift) | 0x10);  // no zeros to escape
  unit.push_back(0x80);
  return unit;
}

TEST(CaptureTimestampSeiTest, ExtractWalksUnitsAndMessages) {
  const Bytes slice = {0, 0, 1, 0x41, 0x9A, 0x22};
  Bytes frame = Concat({{0xFF, 0xEE}, {0, 0, 0, 1, 0x09, 0xF0}, slice});
  ASSERT_TRUE(PrependCaptureTimestampSEI(ShareScreenCodec::H264, 777, frame));
  // Moved behind the other units, the SEI is still found.
  const size_t seiSize = frame.size() - 2 - 6 - slice.size();
  Bytes later = Concat({Bytes(frame.begin() + seiSize, frame.end()), Bytes(frame.begin(), frame.begin() + seiSize)});
  EXPECT_EQ(ExtractCaptureTimestampSEI(ShareScreenCodec::H264, later.data(), later.size()), 777u);

  auto otherUuid = kVideoInfoUUID;
  otherUuid[0] = 'z';
  const uint64_t t = 0x1010101010101010;
  const Bytes other = SeiUnit({}, otherUuid, 1, 5);
  const Bytes version2 = SeiUnit({}, kVideoInfoUUID, 2, 5);
  const Bytes zeroTime = Concat({{0, 0, 0, 1, 0x06, 0x05, 0x19},
                                 Bytes(kVideoInfoUUID.begin(), kVideoInfoUUID.end()),
                                 {1, 0, 0, 3, 0, 0, 3, 0, 0, 3, 0, 0, 0x80}});
  const Bytes good = SeiUnit({}, kVideoInfoUUID, 1, t);
  // A first message of another type (payload type 4, 3 bytes) is skipped; the second matches.
  const Bytes twoMessages = SeiUnit({0x04, 0x03, 0xAA, 0xBB, 0xCC}, kVideoInfoUUID, 1, t);
  // Payload type 255 + 6 (run of FF) then size 2: skipped.
  const Bytes longType = SeiUnit({0xFF, 0x06, 0x02, 0x11, 0x22}, kVideoInfoUUID, 1, t);
  // A declared size that runs past the unit ends the search there.
  const Bytes truncated = {0, 0, 0, 1, 0x06, 0x05, 0x40, 0x5A, 0x6F};

  struct Case {
    const char* name;
    Bytes data;
    uint64_t expected;
  } cases[] = {
      {"other identifier", Concat({other, slice}), 0},
      {"version 2", Concat({version2, slice}), 0},
      {"zero time", Concat({zeroTime, slice}), 0},
      {"zero time then a good unit", Concat({zeroTime, good, slice}), t},
      {"skips foreign messages", twoMessages, t},
      {"long payload type", longType, t},
      {"truncated message", Concat({truncated, good}), t},
      {"truncated alone", truncated, 0},
      {"no start code", Bytes(good.begin() + 4, good.end()), 0},
      {"three-byte start code", Bytes(good.begin() + 1, good.end()), t},
      {"two bytes", {0, 0}, 0},
      {"header only", {0, 0, 1, 0x06}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExtractCaptureTimestampSEI(ShareScreenCodec::H264, c.data.data(), c.data.size()), c.expected)
        << c.name;
  }
  EXPECT_EQ(ExtractCaptureTimestampSEI(ShareScreenCodec::H264, nullptr, 100), 0u);
}

TEST(CaptureTimestampSeiTest, RoundTripsAcrossTimesThatNeedEscaping) {
  for (uint64_t time : {1ull, 0x100ull, 0x10000ull, 0x0000000100000003ull, 0x0300000000000000ull, ~0ull}) {
    for (auto codec : {ShareScreenCodec::H264, ShareScreenCodec::H265}) {
      Bytes frame = {0, 0, 0, 1, 0x26, 0x01, 0x00, 0x00, 0x03, 0x01};
      ASSERT_TRUE(PrependCaptureTimestampSEI(codec, time, frame));
      EXPECT_EQ(ExtractCaptureTimestampSEI(codec, frame.data(), frame.size()), time) << std::hex << time;
    }
  }
}

}  // namespace
}  // namespace ZolmarenScreen::ShareScreen
