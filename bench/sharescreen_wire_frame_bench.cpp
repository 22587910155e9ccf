// Framing an encoded frame for the media connection, against the floor of one
// allocation and one copy of the same bytes; and reading the frame back, which
// points into the payload instead of copying it. Also the capture-time SEI in
// front of a frame, against inserting the same number of bytes.
#include <chrono>
#include <cstdio>
#include <vector>

#include "sharescreen/ShareScreenWireFormats.h"

using namespace ZolmarenScreen::ShareScreen;

namespace {

template <typename Body>
double Seconds(int rounds, Body body) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) body(i);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

volatile size_t sink = 0;

}  // namespace

int main() {
  constexpr int kRounds = 2000;
  const std::vector<uint8_t> frame(512 * 1024, 0x5A);  // a typical 4K key frame is larger, a delta smaller

  const double buildSeconds = Seconds(kRounds, [&](int i) {
    const auto header = MakeShareScreenFrameHeader(2, uint32_t(i), 3840, 2160, frame.size(), i % 60 == 0);
    sink = sink + MakeShareScreenFramePayload(header, frame).size();
  });
  const double copySeconds = Seconds(kRounds, [&](int) {
    std::vector<uint8_t> copy;
    copy.reserve(kShareScreenFrameHeaderSize + frame.size());
    copy.resize(kShareScreenFrameHeaderSize);
    copy.insert(copy.end(), frame.begin(), frame.end());
    sink = sink + copy.size();
  });

  const auto payload = MakeShareScreenFramePayload(MakeShareScreenFrameHeader(2, 1, 3840, 2160, frame.size(), true),
                                                   frame);
  constexpr int kParseRounds = 1'000'000;
  const double parseSeconds = Seconds(kParseRounds, [&](int) {
    ShareScreenFrameHeader header;
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    if (ParseShareScreenFramePayload(payload, header, bytes, size)) sink = sink + size;
  });

  const double seiSeconds = Seconds(kRounds, [&](int i) {
    std::vector<uint8_t> bytes = frame;
    PrependCaptureTimestampSEI(ShareScreenCodec::H265, 1'000'000 + uint64_t(i), bytes);
    sink = sink + bytes.size();
  });
  const double insertSeconds = Seconds(kRounds, [&](int) {
    std::vector<uint8_t> bytes = frame;
    const uint8_t unit[34] = {};
    bytes.insert(bytes.begin(), unit, unit + sizeof unit);
    sink = sink + bytes.size();
  });

  const double megabytes = double(frame.size()) * kRounds / (1024.0 * 1024.0);
  std::printf("frame payload build:        %.0f MiB/s\n", megabytes / buildSeconds);
  std::printf("allocate + copy (floor):    %.0f MiB/s\n", megabytes / copySeconds);
  std::printf("ratio build / floor:        %.2f\n", copySeconds / buildSeconds);
  std::printf("frame payload parse:        %.1f ns per 512 KiB frame (no copy)\n", parseSeconds * 1e9 / kParseRounds);
  std::printf("SEI prepend:                %.1f us per frame\n", seiSeconds * 1e6 / kRounds);
  std::printf("insert 34 bytes (floor):    %.1f us per frame\n", insertSeconds * 1e6 / kRounds);
  std::printf("ratio SEI / floor:          %.2f\n", insertSeconds / seiSeconds);
  return 0;
}
