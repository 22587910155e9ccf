// A peer's access units through both decoders, and arbitrary avcC/hvcC
// records through the format inspection: no crash, no unbounded allocation.
// The first byte picks the path; the rest is the input.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sharescreen/mac/MacH264Decoder.h"
#include "sharescreen/mac/MacH265Decoder.h"
#include "sharescreen/mac/MacVideoFormat.h"

using namespace ZolmarenScreen;
using namespace ZolmarenScreen::ShareScreen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 4;
  ++data;
  --size;
  if (mode >= 2) {
    std::vector<uint8_t> record(data, data + size);
    const bool hevc = mode == 3;
    auto description = Platform::VideoFormatDescription::CreateWithExtensionAtoms(
        hevc ? Platform::kVideoCodecHEVC : Platform::kVideoCodecH264, 64, 64, {{hevc ? "hvcC" : "avcC", record}});
    ParseMacVideoFormat(description);
    return 0;
  }
  static MacH264Decoder h264;
  static MacH265Decoder h265;
  static bool configured = false;
  if (!configured) {
    auto handler = [](const Platform::PixelBufferRef& image, uint32_t, uint32_t, uint64_t) {
      if (!image || image->Width() < 1 || image->Width() > 8192) __builtin_trap();
    };
    h264.SetFrameHandler(handler);
    h265.SetFrameHandler(handler);
    configured = true;
  }
  if (mode == 0) {
    h264.Decode(data, size, 64, 64, 1);
    h264.Stop();
  } else {
    h265.Decode(data, size, 64, 64, 1);
    h265.Stop();
  }
  return 0;
}
