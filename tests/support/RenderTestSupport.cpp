/*
 * Builds PNG files in memory without an image library and collects log lines for tests to search.
 * Pixels become filter-prefixed rows, then a zlib stream of stored blocks, then an IDAT chunk
 * between the header and IEND. Storing instead of compressing keeps the encoder small and its
 * output predictable.
 */
#include "tests/support/RenderTestSupport.h"

#include <array>

#include "platform/SystemLog.h"

namespace ZolmarenScreen::Testing {
namespace {

// The CRC-32 that PNG uses, with a table built at the first call. Inverting on entry and exit lets
// an earlier result be passed as `crc` to continue over more data. The text "123456789" gives
// 0xCBF43926.
uint32_t Crc32(const uint8_t* data, size_t size, uint32_t crc = 0) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void PutU32(std::vector<uint8_t>& out, uint32_t value) {
  out.push_back(uint8_t(value >> 24));
  out.push_back(uint8_t(value >> 16));
  out.push_back(uint8_t(value >> 8));
  out.push_back(uint8_t(value));
}

// The length counts the data alone, but the checksum covers type and data: for IHDR that is 13 and
// 17 bytes. `type` must have at least four characters.
void PutChunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
  PutU32(out, uint32_t(data.size()));
  std::vector<uint8_t> body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  out.insert(out.end(), body.begin(), body.end());
  PutU32(out, Crc32(body.data(), body.size()));
}

std::vector<uint8_t> Header(uint32_t width, uint32_t height) {
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  PutU32(ihdr, width);
  PutU32(ihdr, height);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA, deflate, no filter, no interlace
  PutChunk(out, "IHDR", ihdr);
  return out;
}

// zlib stream of stored (uncompressed) blocks.
std::vector<uint8_t> ZlibStored(const std::vector<uint8_t>& raw) {
  std::vector<uint8_t> out = {0x78, 0x01};
  size_t at = 0;
  // A stored block holds at most 65535 bytes, so 70000 bytes become a block of 65535 and a final
  // one of 4465. Length and complement go low byte first. The body runs once even for empty input,
  // because the stream needs a final block.
  do {
    const size_t length = std::min<size_t>(65535, raw.size() - at);
    const bool last = at + length == raw.size();
    out.push_back(last ? 1 : 0);
    out.push_back(uint8_t(length));
    out.push_back(uint8_t(length >> 8));
    out.push_back(uint8_t(~length));
    out.push_back(uint8_t(~length >> 8));
    out.insert(out.end(), raw.begin() + long(at), raw.begin() + long(at + length));
    at += length;
  } while (at < raw.size());
  // Adler-32 of the uncompressed bytes, which ends the stream high byte first.
  uint32_t a = 1;
  uint32_t b = 0;
  for (uint8_t byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  PutU32(out, (b << 16) | a);
  return out;
}

}  // namespace

// `rgba` must hold at least width * height * 4 bytes; this is not checked. Each row gains one
// filter byte, so a 2 by 2 image has 18 raw bytes.
std::vector<uint8_t> MakeTestPng(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba) {
  std::vector<uint8_t> raw;
  raw.reserve(size_t(height) * (size_t(width) * 4 + 1));
  for (uint32_t row = 0; row < height; ++row) {
    raw.push_back(0);  // filter: none
    const auto* begin = rgba.data() + size_t(row) * width * 4;
    raw.insert(raw.end(), begin, begin + size_t(width) * 4);
  }
  std::vector<uint8_t> out = Header(width, height);
  PutChunk(out, "IDAT", ZlibStored(raw));
  PutChunk(out, "IEND", {});
  return out;
}

std::vector<uint8_t> MakeSolidPng(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  std::vector<uint8_t> rgba(size_t(width) * height * 4);
  for (size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = r;
    rgba[i + 1] = g;
    rgba[i + 2] = b;
    rgba[i + 3] = a;
  }
  return MakeTestPng(width, height, rgba);
}

// Checksums are valid and only the pixel data is short: 16 bytes, less than one row from a width
// of 4 up. The file is 84 bytes long whatever size the header claims.
std::vector<uint8_t> MakeOversizedHeaderPng(uint32_t width, uint32_t height) {
  std::vector<uint8_t> out = Header(width, height);
  PutChunk(out, "IDAT", ZlibStored(std::vector<uint8_t>(16, 0)));
  PutChunk(out, "IEND", {});
  return out;
}

// The line is copied because the view need not outlive the call; the lock covers logging from
// other threads.
LogCapture::LogCapture() {
  Platform::SetSystemLogSinkForTesting([this](std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  });
}

// The sink holds `this`, so it must be removed before the members go.
LogCapture::~LogCapture() { Platform::SetSystemLogSinkForTesting({}); }

// Counts lines, not occurrences: a line with the fragment twice adds one.
size_t LogCapture::Count(const std::string& fragment) const {
  std::lock_guard lock(mutex_);
  size_t count = 0;
  for (const auto& line : lines_) count += line.find(fragment) != std::string::npos ? 1 : 0;
  return count;
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

}  // namespace ZolmarenScreen::Testing
