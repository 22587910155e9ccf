// The capture-time SEI reader over arbitrary access units, and the writer
// in front of them: what is written first must be what is read.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "sharescreen/ShareScreenWireFormats.h"

using namespace ZolmarenScreen::ShareScreen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ExtractCaptureTimestampSEI(ShareScreenCodec::H264, data, size);
  ExtractCaptureTimestampSEI(ShareScreenCodec::H265, data, size);
  if (size < 9) return 0;

  uint64_t time = 0;
  for (size_t i = 0; i < 8; ++i) time = (time << 8) | data[i];
  const auto codec = (data[8] & 1) ? ShareScreenCodec::H265 : ShareScreenCodec::H264;
  std::vector<uint8_t> frame(data + 9, data + size);
  if (PrependCaptureTimestampSEI(codec, time, frame)) {
    if (ExtractCaptureTimestampSEI(codec, frame.data(), frame.size()) != time) std::abort();
  }
  return 0;
}
