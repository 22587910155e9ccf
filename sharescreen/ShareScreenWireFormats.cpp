/*
 * Turns the stream's messages into byte payloads and back, and carries a capture time inside
 * encoded frames. The Make functions return an empty vector for values they refuse, and the Parse
 * functions return false unless sizes, magic, version and ranges fit. Commands, frames and RTP
 * signals are little-endian, while cursor, pointer and media handshake payloads are big-endian, so
 * the two sets of helpers must not be mixed. The last part puts a timestamp unit in front of a
 * frame and finds it again by walking the start codes. Nothing here keeps state between calls.
 */
#include "sharescreen/ShareScreenWireFormats.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ZolmarenScreen::ShareScreen {
namespace {

// These four are written big-endian, so their letters stand in reading order on the wire: 5A 4D 43
// 52 for the first.
constexpr uint32_t kCursorStateMagic = 0x5A4D4352;    // "ZMCR"
constexpr uint32_t kCursorImageMagic = 0x5A4D4349;    // "ZMCI"
constexpr uint32_t kPointerInputMagic = 0x5A4D5049;   // "ZMPI"
constexpr uint32_t kMediaHandshakeMagic = 0x5A4D4D48; // "ZMMH"

// Eight 32-bit fields make 32 bytes. Version 3 adds the frame rate, giving 36; version 4 adds
// three 64-bit times instead, giving 32 + 24 = 56.
constexpr size_t kCommandSizeV2 = 32;
constexpr size_t kCommandSizeV3 = 36;
constexpr size_t kCommandSizeV4 = 56;
// Sizes follow from the fields written below: six words make 24 bytes here, ten make the 40 of the
// image head, and the handshake has three words plus a 64-bit session, 20. A field added to a
// writer needs the same change here and in its parser.
constexpr size_t kCursorStateSize = 24;
constexpr size_t kCursorImageHeadSize = 40;
constexpr size_t kPointerInputSize = 28;
constexpr size_t kMediaHandshakeSize = 20;
constexpr size_t kRtpSignalHeadSize = 28;

// Small enough for a float to hold each whole number up to it exactly.
constexpr uint32_t kMillionths = 1'000'000;
constexpr uint32_t kMaxCursorPixels = 512;
constexpr float kMaxCursorPoints = 512.0f;
constexpr size_t kMaxCursorPngBytes = 524'288;
constexpr std::array<uint8_t, 8> kPngSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// --- Byte order ----------------------------------------------------------------

void WriteUInt32(std::vector<uint8_t>& out, uint32_t value) {
  // Each cast keeps the low eight bits, so 0x5A4D4352 goes out as 5A 4D 43 52.
  out.push_back(uint8_t(value >> 24));
  out.push_back(uint8_t(value >> 16));
  out.push_back(uint8_t(value >> 8));
  out.push_back(uint8_t(value));
}

void WriteUInt64(std::vector<uint8_t>& out, uint64_t value) {
  // High word first, to keep all eight bytes in big-endian order.
  WriteUInt32(out, uint32_t(value >> 32));
  WriteUInt32(out, uint32_t(value));
}

void WriteUInt32LE(std::vector<uint8_t>& out, uint32_t value) {
  out.push_back(uint8_t(value));
  out.push_back(uint8_t(value >> 8));
  out.push_back(uint8_t(value >> 16));
  out.push_back(uint8_t(value >> 24));
}

void WriteUInt64LE(std::vector<uint8_t>& out, uint64_t value) {
  // Low word first, the reverse of WriteUInt64.
  WriteUInt32LE(out, uint32_t(value));
  WriteUInt32LE(out, uint32_t(value >> 32));
}

uint32_t ReadUInt32(const uint8_t* p) {
  // Checks no length; the caller makes sure that four bytes are there. Each byte is widened before
  // the shift, since a byte of 0x80 or more shifted by 24 would overflow a signed int.
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Widened to 64 bits before the shift, because shifting a 32-bit value by 32 is undefined.
uint64_t ReadUInt64(const uint8_t* p) { return (uint64_t(ReadUInt32(p)) << 32) | ReadUInt32(p + 4); }

uint32_t ReadUInt32LE(const uint8_t* p) {
  // Works byte by byte, so neither the machine's byte order nor the alignment of the pointer
  // matters.
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

uint64_t ReadUInt64LE(const uint8_t* p) { return uint64_t(ReadUInt32LE(p)) | (uint64_t(ReadUInt32LE(p + 4)) << 32); }

// Reads little-endian fields in order, failing once the payload runs out.
class LittleEndianReader {
 public:
  explicit LittleEndianReader(ShareScreenPayloadView payload) : payload_(payload) {}
  bool Read(uint32_t& value) {
    // The offset moves just after a successful test and so cannot exceed the size, which keeps
    // this subtraction from wrapping. A failed read leaves both value and offset unchanged.
    if (payload_.size() - offset_ < 4) return false;
    value = ReadUInt32LE(payload_.data() + offset_);
    offset_ += 4;
    return true;
  }
  bool Read(uint64_t& value) {
    if (payload_.size() - offset_ < 8) return false;
    value = ReadUInt64LE(payload_.data() + offset_);
    offset_ += 8;
    return true;
  }

 private:
  ShareScreenPayloadView payload_;
  size_t offset_ = 0;
};

// --- Fixed point -----------------------------------------------------------------

// Fractions of the display in millionths; callers have checked finiteness.
uint32_t ToMillionths(float value) {
  // Clamping sends 1.2 as 1000000 and -0.2 as 0. NaN would pass through the clamp and make the
  // integer cast undefined, hence the callers' check.
  const double clamped = std::clamp(double(value), 0.0, 1.0);
  return uint32_t(std::round(clamped * kMillionths));
}

// The parsers admit at most 1000000, so the result lies between 0 and 1.
float FromMillionths(uint32_t value) { return float(value) / float(kMillionths); }

// Point sizes in thousandths; callers have bounded the value to 0..512.
uint32_t ToThousandths(float value) { return uint32_t(std::round(double(value) * 1000.0)); }

float FromThousandths(uint32_t value) { return float(value) / 1000.0f; }

// Says which commands a version may carry, because the version also decides which fields follow
// the common eight. Version 2 takes any command, including the ones that have a longer form.
bool IsCommandVersionPairing(uint32_t version, ShareScreenCommandType command) {
  switch (version) {
    case 2: return true;
    case 3: return command == ShareScreenCommandType::StreamConfig;
    case 4:
      return command == ShareScreenCommandType::TimeSyncRequest || command == ShareScreenCommandType::TimeSyncResponse;
    default: return false;
  }
}

bool StartsWithPngSignature(const uint8_t* data, size_t size) {
  // The size test comes first so that the comparison cannot read past a short or empty buffer.
  return size >= kPngSignature.size() && std::equal(kPngSignature.begin(), kPngSignature.end(), data);
}

bool SdpFitsType(ShareScreenRtpSignalType type, const std::string& sdp) {
  const bool carriesSdp = type == ShareScreenRtpSignalType::Offer || type == ShareScreenRtpSignalType::Answer;
  // Holds both ways: an offer or answer needs text, and the other types must have none. An empty
  // offer fails, and so does a Ready with text.
  return carriesSdp == !sdp.empty();
}

// Tests the raw number, so the parser can refuse an unknown type before casting it.
bool IsRtpSignalType(uint32_t type) { return type >= 1 && type <= 5; }

}  // namespace

// --- Control commands --------------------------------------------------------------

uint32_t ShareScreenCommandFlagsWithCursorUdpPort(uint32_t flags, uint16_t port) {
  // The port takes the upper 16 bits and replaces whatever was there; the flags keep the lower 16.
  // Flags 3 with port 5000 (0x1388) give 0x13880003.
  return (uint32_t(port) << 16) | (flags & 0xFFFF);
}

// Gives 0 when no port was put in.
uint16_t ShareScreenCursorUdpPortFromCommandFlags(uint32_t flags) { return uint16_t(flags >> 16); }

// The parser casts the command number without checking that it is a named one, so a version 2
// message can reach the fallback.
const char* ShareScreenCommandName(ShareScreenCommandType command) {
  switch (command) {
    case ShareScreenCommandType::StartClient: return "Start Client";
    case ShareScreenCommandType::StopClient: return "Stop Client";
    case ShareScreenCommandType::RequestStartServer: return "Request Start Server";
    case ShareScreenCommandType::RequestStopServer: return "Request Stop Server";
    case ShareScreenCommandType::Ping: return "Ping";
    case ShareScreenCommandType::Pong: return "Pong";
    case ShareScreenCommandType::RequestStartAccepted: return "Request Start Accepted";
    case ShareScreenCommandType::RequestStartRejected: return "Request Start Rejected";
    case ShareScreenCommandType::RequestStartFailed: return "Request Start Failed";
    case ShareScreenCommandType::RequestKeyFrame: return "Request Key Frame";
    case ShareScreenCommandType::FrameSize: return "Frame Size";
    case ShareScreenCommandType::StreamConfig: return "Stream Config";
    case ShareScreenCommandType::VideoInfo: return "Video Info";
    case ShareScreenCommandType::TimeSyncRequest: return "Time Sync Request";
    case ShareScreenCommandType::TimeSyncResponse: return "Time Sync Response";
  }
  return "Unknown";
}

ShareScreenCommandHeader MakeShareScreenCommandHeader(ShareScreenCommandType command, uint32_t width, uint32_t height,
                                                      uint32_t bitrateCap, uint32_t flags, uint32_t requestId) {
  ShareScreenCommandHeader header;
  // Version 2 carries neither the frame rate nor the times; setting them on this header would have
  // no effect on the payload.
  header.version = 2;
  header.command = command;
  header.width = width;
  header.height = height;
  header.flags = flags;
  header.bitrateCap = bitrateCap;
  header.requestId = requestId;
  return header;
}

ShareScreenCommandHeader MakeShareScreenStreamConfigCommandHeader(uint32_t width, uint32_t height, uint32_t fps,
                                                                  uint32_t requestId) {
  ShareScreenCommandHeader header;
  // The version that carries fps. Flags and bitrate cap keep their initial values and are still
  // written, as the first eight fields are common to all versions.
  header.version = 3;
  header.command = ShareScreenCommandType::StreamConfig;
  header.width = width;
  header.height = height;
  header.fps = fps;
  header.requestId = requestId;
  return header;
}

ShareScreenCommandHeader MakeShareScreenTimeSyncCommandHeader(ShareScreenCommandType command, uint32_t requestId,
                                                              uint64_t t1, uint64_t t2, uint64_t t3) {
  ShareScreenCommandHeader header;
  // The command is not checked here; MakeShareScreenCommandPayload returns nothing for one that is
  // not a time sync.
  header.version = 4;
  header.command = command;
  header.requestId = requestId;
  header.t1 = t1;
  header.t2 = t2;
  header.t3 = t3;
  return header;
}

std::vector<uint8_t> MakeShareScreenCommandPayload(const ShareScreenCommandHeader& header) {
  // Refuses what ParseShareScreenCommandPayload would refuse on the other side, such as version 3
  // with Ping.
  if (!IsCommandVersionPairing(header.version, header.command)) return {};
  std::vector<uint8_t> out;
  out.reserve(header.version == 4 ? kCommandSizeV4 : header.version == 3 ? kCommandSizeV3 : kCommandSizeV2);
  // The order of these writes is the wire layout and must match the reads in the parser.
  WriteUInt32LE(out, header.magic);
  WriteUInt32LE(out, header.version);
  WriteUInt32LE(out, uint32_t(header.command));
  WriteUInt32LE(out, header.width);
  WriteUInt32LE(out, header.height);
  WriteUInt32LE(out, header.flags);
  WriteUInt32LE(out, header.bitrateCap);
  WriteUInt32LE(out, header.requestId);
  if (header.version == 3) {
    WriteUInt32LE(out, header.fps);
  } else if (header.version == 4) {
    WriteUInt64LE(out, header.t1);
    WriteUInt64LE(out, header.t2);
    WriteUInt64LE(out, header.t3);
  }
  return out;
}

bool ParseShareScreenCommandPayload(ShareScreenPayloadView payload, ShareScreenCommandHeader& header) {
  // Starts from a fresh header and fills it while reading, so after false it can hold part of a
  // bad message. Use it just when the result is true.
  header = ShareScreenCommandHeader{};
  LittleEndianReader reader(payload);
  uint32_t command = 0;
  if (!reader.Read(header.magic) || !reader.Read(header.version) || !reader.Read(command)) return false;
  // The number may be one without a name; it is kept, and the tests below decide which version it
  // goes with.
  header.command = ShareScreenCommandType(command);
  if (!reader.Read(header.width) || !reader.Read(header.height) || !reader.Read(header.flags) ||
      !reader.Read(header.bitrateCap) || !reader.Read(header.requestId)) {
    return false;
  }
  bool sized = false;
  if (header.version == 3 && header.command == ShareScreenCommandType::StreamConfig) {
    // The exact size is required as well as the read, so bytes after the last field make the
    // payload invalid.
    sized = reader.Read(header.fps) && payload.size() == kCommandSizeV3;
  } else if (header.version == 4 && (header.command == ShareScreenCommandType::TimeSyncRequest ||
                                     header.command == ShareScreenCommandType::TimeSyncResponse)) {
    sized = reader.Read(header.t1) && reader.Read(header.t2) && reader.Read(header.t3) &&
            payload.size() == kCommandSizeV4;
  } else {
    // Version 3 or 4 with a command that does not belong to it also lands here and fails on the
    // version test.
    sized = header.version == 2 && payload.size() == kCommandSizeV2;
  }
  return sized && header.magic == kShareScreenCommandMagic;
}

// --- Frames ------------------------------------------------------------------------

ShareScreenFrameHeader MakeShareScreenFrameHeader(uint32_t codec, uint32_t sequence, uint32_t width, uint32_t height,
                                                  uint64_t byteCount, bool keyFrame) {
  ShareScreenFrameHeader header;
  header.codec = codec;
  header.sequence = sequence;
  header.width = width;
  header.height = height;
  // Capped instead of cut off: a count of 4294967296 + 10 would otherwise become 10. The capped
  // length differs from the real size, so MakeShareScreenFramePayload refuses such a frame.
  header.length = uint32_t(std::min<uint64_t>(byteCount, 0xFFFFFFFFu));
  header.keyFrame = keyFrame ? 1 : 0;
  return header;
}

std::vector<uint8_t> MakeShareScreenFramePayload(const ShareScreenFrameHeader& header,
                                                 ShareScreenPayloadView frameBytes) {
  // The length field has to describe the bytes that follow, or the receiver would drop the frame.
  if (frameBytes.size() != header.length) return {};
  std::vector<uint8_t> out;
  out.reserve(kShareScreenFrameHeaderSize + frameBytes.size());
  // This order is the wire layout; the parser lists the same eight fields in the same order.
  for (uint32_t field : {header.magic, header.version, header.codec, header.sequence, header.width, header.height,
                         header.length, header.keyFrame}) {
    WriteUInt32LE(out, field);
  }
  out.insert(out.end(), frameBytes.begin(), frameBytes.end());
  return out;
}

bool ParseShareScreenFramePayload(ShareScreenPayloadView payload, ShareScreenFrameHeader& header,
                                  const uint8_t*& framePointer, size_t& frameSize) {
  LittleEndianReader reader(payload);
  // Fills the caller's header directly, so it may be partly changed when the result is false.
  for (uint32_t* field : {&header.magic, &header.version, &header.codec, &header.sequence, &header.width,
                          &header.height, &header.length, &header.keyFrame}) {
    if (!reader.Read(*field)) return false;
  }
  // The frame bytes must fill the rest of the payload exactly. A length of 0 with nothing behind
  // the header passes, so callers can get an empty frame.
  if (header.magic != kShareScreenFrameMagic || header.version != 1 || header.keyFrame > 1 || header.height == 0 ||
      header.width == 0 || !IsSupportedShareScreenFrameCodec(header.codec) ||
      payload.size() - kShareScreenFrameHeaderSize != header.length) {
    return false;
  }
  // Points into the payload without copying, so the frame may be used just as long as the
  // payload's bytes exist.
  framePointer = payload.data() + kShareScreenFrameHeaderSize;
  frameSize = header.length;
  return true;
}

// --- Cursor state ------------------------------------------------------------------

std::vector<uint8_t> MakeShareScreenCursorPayload(const ShareScreenCursorState& state) {
  // ToMillionths handles values outside 0 to 1 but not NaN. A sequence of 0 is written as it is,
  // but the parser refuses it, so numbering has to start above 0.
  if (!std::isfinite(state.x) || !std::isfinite(state.y)) return {};
  std::vector<uint8_t> out;
  out.reserve(kCursorStateSize);
  WriteUInt32(out, kCursorStateMagic);
  WriteUInt32(out, 1);
  WriteUInt32(out, state.sequence);
  WriteUInt32(out, state.visible ? 1 : 0);
  WriteUInt32(out, ToMillionths(state.x));
  WriteUInt32(out, ToMillionths(state.y));
  return out;
}

bool ParseShareScreenCursorPayload(ShareScreenPayloadView payload, ShareScreenCursorState& state) {
  // The exact size is settled first, which makes all the fixed offsets below readable.
  if (payload.size() != kCursorStateSize) return false;
  const uint8_t* p = payload.data();
  const uint32_t sequence = ReadUInt32(p + 8);
  const uint32_t visible = ReadUInt32(p + 12);
  const uint32_t x = ReadUInt32(p + 16);
  const uint32_t y = ReadUInt32(p + 20);
  if (ReadUInt32(p) != kCursorStateMagic || ReadUInt32(p + 4) != 1 || sequence == 0 || visible > 1 ||
      x > kMillionths || y > kMillionths) {
    return false;
  }
  // Written after every test has passed, so a refused payload leaves the previous cursor state
  // intact.
  state.sequence = sequence;
  state.x = FromMillionths(x);
  state.y = FromMillionths(y);
  state.visible = visible == 1;
  return true;
}

// --- Cursor image ------------------------------------------------------------------

std::vector<uint8_t> MakeShareScreenCursorImagePayload(const ShareScreenCursorImage& image) {
  const auto pointSizeOk = [](float value) {
    // The receiver refuses a size of zero thousandths, so anything below one
    // thousandth is refused here rather than sent.
    return std::isfinite(value) && value >= 0.001f && value <= kMaxCursorPoints;
  };
  // The hot spot may lie on the far edge but not beyond. The point sizes are tested earlier in the
  // same condition, so the limit is finite by then.
  const auto hotSpotOk = [](float value, float limit) { return std::isfinite(value) && value >= 0 && value <= limit; };
  if (image.revision == 0 || image.pixelWidth < 1 || image.pixelWidth > kMaxCursorPixels || image.pixelHeight < 1 ||
      image.pixelHeight > kMaxCursorPixels || !pointSizeOk(image.pointWidth) || !pointSizeOk(image.pointHeight) ||
      !hotSpotOk(image.hotSpotX, image.pointWidth) || !hotSpotOk(image.hotSpotY, image.pointHeight) ||
      image.pngData.size() > kMaxCursorPngBytes || !StartsWithPngSignature(image.pngData.data(), image.pngData.size())) {
    return {};
  }
  std::vector<uint8_t> out;
  out.reserve(kCursorImageHeadSize + image.pngData.size());
  WriteUInt32(out, kCursorImageMagic);
  WriteUInt32(out, 1);
  WriteUInt32(out, image.revision);
  WriteUInt32(out, image.pixelWidth);
  WriteUInt32(out, image.pixelHeight);
  // Rounding keeps order, so a hot spot within the size here is still within it in thousandths, as
  // the receiver demands. A width of 16.5 goes out as 16500.
  WriteUInt32(out, ToThousandths(image.pointWidth));
  WriteUInt32(out, ToThousandths(image.pointHeight));
  WriteUInt32(out, ToThousandths(image.hotSpotX));
  WriteUInt32(out, ToThousandths(image.hotSpotY));
  // The cast loses nothing, as the size was limited to 524288 above.
  WriteUInt32(out, uint32_t(image.pngData.size()));
  out.insert(out.end(), image.pngData.begin(), image.pngData.end());
  return out;
}

bool ParseShareScreenCursorImagePayload(ShareScreenPayloadView payload, ShareScreenCursorImage& image) {
  // Needed before the reads at fixed offsets; the total size can be tested just after pngSize is
  // known.
  if (payload.size() < kCursorImageHeadSize) return false;
  const uint8_t* p = payload.data();
  const uint32_t revision = ReadUInt32(p + 8);
  const uint32_t pixelWidth = ReadUInt32(p + 12);
  const uint32_t pixelHeight = ReadUInt32(p + 16);
  const uint32_t pointWidth = ReadUInt32(p + 20);
  const uint32_t pointHeight = ReadUInt32(p + 24);
  const uint32_t hotSpotX = ReadUInt32(p + 28);
  const uint32_t hotSpotY = ReadUInt32(p + 32);
  const uint32_t pngSize = ReadUInt32(p + 36);
  if (ReadUInt32(p) != kCursorImageMagic || ReadUInt32(p + 4) != 1) return false;
  if (pixelWidth < 1 || pixelWidth > kMaxCursorPixels || pixelHeight < 1 || pixelHeight > kMaxCursorPixels) {
    return false;
  }
  // Hot spot and size are compared as whole thousandths, free of float rounding. The largest size
  // allowed is 512000, which is 512 points.
  if (pointWidth == 0 || pointHeight == 0 || revision == 0 || hotSpotX > pointWidth ||
      FromThousandths(pointWidth) > kMaxCursorPoints || FromThousandths(pointHeight) > kMaxCursorPoints ||
      hotSpotY > pointHeight) {
    return false;
  }
  // The PNG data must end where the payload ends. Sizes 1 to 7 get past this line and fail on the
  // signature.
  if (pngSize < 1 || pngSize > kMaxCursorPngBytes || payload.size() - kCursorImageHeadSize != pngSize) return false;
  const uint8_t* png = p + kCursorImageHeadSize;
  if (!StartsWithPngSignature(png, pngSize)) return false;

  // From here on nothing can be refused, so a bad payload leaves the caller's image as it was.
  image.revision = revision;
  image.pixelWidth = pixelWidth;
  image.pixelHeight = pixelHeight;
  image.pointWidth = FromThousandths(pointWidth);
  image.pointHeight = FromThousandths(pointHeight);
  image.hotSpotX = FromThousandths(hotSpotX);
  image.hotSpotY = FromThousandths(hotSpotY);
  // Copies the bytes, so the image outlives the payload.
  image.pngData.assign(png, png + pngSize);
  return true;
}

// --- Pointer input -----------------------------------------------------------------

const char* ShareScreenPointerEventTypeName(ShareScreenPointerEventType event) {
  switch (event) {
    case ShareScreenPointerEventType::LeftMouseDown: return "Left Mouse Down";
    case ShareScreenPointerEventType::LeftMouseDragged: return "Left Mouse Dragged";
    case ShareScreenPointerEventType::LeftMouseUp: return "Left Mouse Up";
    case ShareScreenPointerEventType::MouseMoved: return "Mouse Moved";
    case ShareScreenPointerEventType::RightMouseDown: return "Right Mouse Down";
    case ShareScreenPointerEventType::RightMouseUp: return "Right Mouse Up";
  }
  return "Unknown";
}

std::vector<uint8_t> MakeShareScreenPointerInputPayload(const ShareScreenPointerInput& input) {
  // A point off the display is refused, not clamped as for the cursor, so it cannot turn into a
  // click at the edge.
  const auto coordinateOk = [](float value) { return std::isfinite(value) && value >= 0 && value <= 1; };
  if (input.sequence == 0 || !coordinateOk(input.x) || !coordinateOk(input.y) ||
      (input.clickCount != 1 && input.clickCount != 2)) {
    return {};
  }
  std::vector<uint8_t> out;
  out.reserve(kPointerInputSize);
  WriteUInt32(out, kPointerInputMagic);
  WriteUInt32(out, 1);
  WriteUInt32(out, input.sequence);
  WriteUInt32(out, uint32_t(input.event));
  WriteUInt32(out, ToMillionths(input.x));
  WriteUInt32(out, ToMillionths(input.y));
  WriteUInt32(out, input.clickCount);
  return out;
}

bool ParseShareScreenPointerInputPayload(ShareScreenPayloadView payload, ShareScreenPointerInput& input) {
  if (payload.size() != kPointerInputSize) return false;
  const uint8_t* p = payload.data();
  const uint32_t sequence = ReadUInt32(p + 8);
  const uint32_t event = ReadUInt32(p + 12);
  const uint32_t x = ReadUInt32(p + 16);
  const uint32_t y = ReadUInt32(p + 20);
  const uint32_t clickCount = ReadUInt32(p + 24);
  // The event is tested as a number before the cast below, and the limit of 1000000 keeps both
  // coordinates within 0 to 1.
  if (ReadUInt32(p) != kPointerInputMagic || ReadUInt32(p + 4) != 1 || sequence == 0 || event < 1 || event > 6 ||
      x > kMillionths || y > kMillionths || (clickCount != 1 && clickCount != 2)) {
    return false;
  }
  input.sequence = sequence;
  input.event = ShareScreenPointerEventType(event);
  input.x = FromMillionths(x);
  input.y = FromMillionths(y);
  input.clickCount = clickCount;
  return true;
}

// --- Media handshake ---------------------------------------------------------------

const char* ShareScreenMediaHandshakeTypeName(ShareScreenMediaHandshakeType type) {
  switch (type) {
    case ShareScreenMediaHandshakeType::Offer: return "Offer";
    case ShareScreenMediaHandshakeType::Open: return "Open";
    case ShareScreenMediaHandshakeType::Ready: return "Ready";
  }
  return "Unknown";
}

std::vector<uint8_t> MakeShareScreenMediaHandshakePayload(const ShareScreenMediaHandshake& handshake) {
  // The parser refuses session 0 as well, so a handshake needs a nonzero session before it is
  // sent.
  if (handshake.session == 0) return {};
  std::vector<uint8_t> out;
  out.reserve(kMediaHandshakeSize);
  WriteUInt32(out, kMediaHandshakeMagic);
  WriteUInt32(out, 1);
  WriteUInt32(out, uint32_t(handshake.type));
  // Follows three 32-bit fields and so starts at offset 12, where the parser reads it.
  WriteUInt64(out, handshake.session);
  return out;
}

bool ParseShareScreenMediaHandshakePayload(ShareScreenPayloadView payload, ShareScreenMediaHandshake& handshake) {
  if (payload.size() != kMediaHandshakeSize) return false;
  const uint8_t* p = payload.data();
  const uint32_t type = ReadUInt32(p + 8);
  // Offset 12 is no multiple of 8; ReadUInt64 assembles single bytes and needs no alignment.
  const uint64_t session = ReadUInt64(p + 12);
  if (ReadUInt32(p) != kMediaHandshakeMagic || ReadUInt32(p + 4) != 1 || type < 1 || type > 3 || session == 0) {
    return false;
  }
  handshake.type = ShareScreenMediaHandshakeType(type);
  handshake.session = session;
  return true;
}

// --- RTP signals -------------------------------------------------------------------

const char* ShareScreenRtpSignalTypeName(ShareScreenRtpSignalType type) {
  switch (type) {
    case ShareScreenRtpSignalType::Capability: return "Capability";
    case ShareScreenRtpSignalType::Offer: return "Offer";
    case ShareScreenRtpSignalType::Answer: return "Answer";
    case ShareScreenRtpSignalType::Ready: return "Ready";
    case ShareScreenRtpSignalType::Failed: return "Failed";
  }
  return "Unknown";
}

std::vector<uint8_t> MakeShareScreenRtpSignalPayload(const ShareScreenRtpSignal& signal) {
  // The same four tests are made on receipt, so a signal that passes here is also accepted by the
  // parser.
  if (!IsRtpSignalType(uint32_t(signal.type)) || !IsSupportedShareScreenFrameCodec(uint32_t(signal.codec)) ||
      signal.sdp.size() > kShareScreenRtpSignalMaxSdpBytes || !SdpFitsType(signal.type, signal.sdp)) {
    return {};
  }
  std::vector<uint8_t> out;
  out.reserve(kRtpSignalHeadSize + signal.sdp.size());
  WriteUInt32LE(out, kShareScreenRtpSignalMagic);
  WriteUInt32LE(out, 2);
  WriteUInt32LE(out, uint32_t(signal.type));
  // The high word goes first although each word is little-endian, so WriteUInt64LE would give the
  // wrong order. Session 0x0000000100000002 becomes 01 00 00 00 02 00 00 00.
  WriteUInt32LE(out, uint32_t(signal.session >> 32));
  WriteUInt32LE(out, uint32_t(signal.session));
  WriteUInt32LE(out, uint32_t(signal.codec));
  WriteUInt32LE(out, uint32_t(signal.sdp.size()));
  out.insert(out.end(), signal.sdp.begin(), signal.sdp.end());
  return out;
}

bool ParseShareScreenRtpSignalPayload(ShareScreenPayloadView payload, ShareScreenRtpSignal& signal) {
  // Clears what the caller had, so a refused payload does not leave an old signal behind.
  signal = ShareScreenRtpSignal{};
  if (payload.size() < kRtpSignalHeadSize) return false;
  const uint8_t* p = payload.data();
  const uint32_t type = ReadUInt32LE(p + 8);
  const uint32_t sessionHigh = ReadUInt32LE(p + 12);
  const uint32_t sessionLow = ReadUInt32LE(p + 16);
  const uint32_t codec = ReadUInt32LE(p + 20);
  const uint32_t sdpSize = ReadUInt32LE(p + 24);
  // The size limit and the exact match both hold before the text is copied.
  if (ReadUInt32LE(p) != kShareScreenRtpSignalMagic || ReadUInt32LE(p + 4) != 2 || !IsRtpSignalType(type) ||
      sdpSize > kShareScreenRtpSignalMaxSdpBytes || !IsSupportedShareScreenFrameCodec(codec) ||
      payload.size() - kRtpSignalHeadSize != sdpSize) {
    return false;
  }
  signal.type = ShareScreenRtpSignalType(type);
  signal.session = (uint64_t(sessionHigh) << 32) | sessionLow;
  signal.codec = ShareScreenCodec(codec);
  signal.sdp.assign(reinterpret_cast<const char*>(p + kRtpSignalHeadSize), sdpSize);
  // The last test runs on the filled signal, so false can come with its fields set, for instance
  // for an offer without text.
  return SdpFitsType(signal.type, signal.sdp);
}

// --- Capture-time SEI ----------------------------------------------------------------

namespace {

constexpr uint8_t kSeiPayloadTypeUserDataUnregistered = 5;
// 16 + 1 + 8 bytes. Below 255, so it fits the one-byte form that ReadSeiValue ends on.
constexpr uint8_t kSeiPayloadSize = 25;  // identifier, version, time
constexpr uint8_t kSeiVersion = 1;

struct StartCode {
  size_t position = 0;  // first byte of the start code
  size_t length = 0;    // 3 or 4; 0 when none was found
};

StartCode FindStartCode(const uint8_t* data, size_t size, size_t from) {
  // Written as i + 2 < size because size - 2 would wrap for sizes below 2.
  for (size_t i = from; i + 2 < size; ++i) {
    if (data[i] != 0 || data[i + 1] != 0) continue;
    if (data[i + 2] == 1) return {i, 3};
    // Reporting the four-byte form at its first zero keeps that zero out of the unit before it.
    if (data[i + 2] == 0 && i + 3 < size && data[i + 3] == 1) return {i, 4};
  }
  return {};
}

// Emulation prevention removed: a 03 after two or more zeros is dropped.
std::vector<uint8_t> UnescapeRbsp(const uint8_t* data, size_t size) {
  std::vector<uint8_t> rbsp;
  rbsp.reserve(size);
  size_t zeros = 0;
  for (size_t i = 0; i < size; ++i) {
    const uint8_t byte = data[i];
    // The sequence 00 00 03 01 becomes 00 00 01. The count restarts at the dropped byte, so a
    // later pair of zeros is recognised anew.
    if (zeros >= 2 && byte == 0x03) {
      zeros = 0;
      continue;
    }
    rbsp.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  return rbsp;
}

// An SEI value coded as a run of FF bytes plus one final byte. False when the
// RBSP ends first.
bool ReadSeiValue(const std::vector<uint8_t>& rbsp, size_t& offset, size_t& value) {
  value = 0;
  while (offset < rbsp.size()) {
    const uint8_t byte = rbsp[offset++];
    // FF FF 05 gives 255 + 255 + 5 = 515. A byte below FF ends the value, even a 00.
    value += byte;
    if (byte != 0xFF) return true;
  }
  return false;
}

// The capture time of the first matching message in one SEI RBSP; 0 when none.
uint64_t CaptureTimeInSei(const std::vector<uint8_t>& rbsp) {
  size_t offset = 0;
  while (true) {
    size_t type = 0;
    size_t size = 0;
    if (!ReadSeiValue(rbsp, offset, type) || !ReadSeiValue(rbsp, offset, size)) return 0;
    // Compared with what is left, so that a huge size cannot overflow a sum and pass.
    if (size > rbsp.size() - offset) return 0;
    const uint8_t* message = rbsp.data() + offset;
    // The size test stands before the identifier and version are read and guarantees the 25 bytes
    // that these and the time occupy.
    if (type == kSeiPayloadTypeUserDataUnregistered && size == kSeiPayloadSize &&
        std::equal(kVideoInfoUUID.begin(), kVideoInfoUUID.end(), message) && message[16] == kSeiVersion) {
      // A zero time ends the search in this unit; a later unit may still carry one.
      return ReadUInt64(message + 17);
    }
    // Skips a message of another kind; one unit may hold several.
    offset += size;
    // Another message needs at least a type byte and a size byte. The single trailing byte 80 ends
    // the search here.
    if (rbsp.size() - offset < 2) return 0;
  }
}

}  // namespace

bool PrependCaptureTimestampSEI(ShareScreenCodec codec, uint64_t captureTimeUs, std::vector<uint8_t>& frameBytes) {
  // Zero means no time to ExtractCaptureTimestampSEI, so it is not written. On false the frame
  // bytes are unchanged.
  if (captureTimeUs == 0 || frameBytes.empty()) return false;

  std::vector<uint8_t> rbsp;
  // Type, size, 25 bytes of content and the trailing byte: 28.
  rbsp.reserve(28);
  rbsp.push_back(kSeiPayloadTypeUserDataUnregistered);
  rbsp.push_back(kSeiPayloadSize);
  rbsp.insert(rbsp.end(), kVideoInfoUUID.begin(), kVideoInfoUUID.end());
  rbsp.push_back(kSeiVersion);
  WriteUInt64(rbsp, captureTimeUs);
  rbsp.push_back(0x80);  // trailing bits

  std::vector<uint8_t> unit = {0x00, 0x00, 0x00, 0x01};
  if (codec == ShareScreenCodec::H265) {
    unit.insert(unit.end(), {0x4E, 0x01});  // prefix SEI, layer 0, temporal id 0
  } else if (codec == ShareScreenCodec::H264) {
    // Unit type 6, the H.264 SEI; its header is one byte, against two for H.265.
    unit.push_back(0x06);
  } else {
    return false;
  }
  size_t zeros = 0;
  for (uint8_t byte : rbsp) {
    // Two zeros followed by a byte of 0 to 3 could be read as a start code or an escape, so a 03
    // goes between. A time of 1 becomes 00 00 03 00 00 03 00 00 03 00 01. The header ends in a
    // nonzero byte, so counting from zero is right.
    if (zeros >= 2 && byte < 4) {
      unit.push_back(0x03);
      zeros = 0;
    }
    unit.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  // Goes in front of everything else in the frame, which moves all its bytes along.
  frameBytes.insert(frameBytes.begin(), unit.begin(), unit.end());
  return true;
}

uint64_t ExtractCaptureTimestampSEI(ShareScreenCodec codec, const uint8_t* data, size_t size) {
  // With two bytes or fewer there is no room for a start code.
  if (!data || size <= 2) return 0;
  StartCode start = FindStartCode(data, size, 0);
  while (start.length != 0) {
    const size_t unitBegin = start.position + start.length;
    const StartCode next = FindStartCode(data, size, unitBegin);
    // A unit runs up to the next start code, the last one to the end of the data.
    const size_t unitEnd = next.length != 0 ? next.position : size;
    const uint8_t* unit = data + unitBegin;
    const size_t unitSize = unitEnd - unitBegin;

    size_t headerSize = 0;
    if (codec == ShareScreenCodec::H264) {
      // The low five bits hold the H.264 unit type; the bits above them may differ, so they are
      // masked out.
      if (unitSize >= 2 && (unit[0] & 0x1F) == 6) headerSize = 1;
    } else if (unitSize >= 3 && (unit[0] & 0x7E) == 0x4E) {
      // Reached for any codec but H264. The mask 7E selects the six type bits of the H.265 header,
      // and 4E is type 39 shifted left by one.
      headerSize = 2;
    }
    if (headerSize != 0) {
      // The escapes have to go first; each 03 left in would shift the time's bytes and spoil the
      // size.
      const auto rbsp = UnescapeRbsp(unit + headerSize, unitSize - headerSize);
      if (rbsp.size() > 1) {
        // A unit without a usable time does not end the search; the first nonzero time in the
        // frame wins.
        if (const uint64_t time = CaptureTimeInSei(rbsp); time != 0) return time;
      }
    }
    start = next;
  }
  return 0;
}

}  // namespace ZolmarenScreen::ShareScreen
