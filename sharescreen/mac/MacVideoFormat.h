#pragma once
// One vocabulary for what a video stream is: codec, profile, chroma format,
// bit depth and size, read from a compressed stream's format description.

#include <cstdint>
#include <string>

#include "platform/VideoCodec.h"

namespace ZolmarenScreen::ShareScreen {

// All texts empty and all numbers 0: the stream could not be read. Callers
// compare the texts with the negotiated ones, so that never matches.
struct MacVideoFormat {
  std::string codec;    // "h264", "h265"
  std::string profile;  // "baseline", "main", "high", "high10", "high422", "high444", "main10", "main42210", "main444"
  std::string chroma;   // "420", "422", "444"
  uint32_t bitDepth = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

MacVideoFormat ParseMacVideoFormat(const Platform::VideoFormatDescription* formatDescription);
inline MacVideoFormat ParseMacVideoFormat(const Platform::VideoFormatDescription::Ref& formatDescription) {
  return ParseMacVideoFormat(formatDescription.get());
}

// '444v' for "444", '422v' for "422", '420v' for anything else.
uint32_t PixelFormatForVideoChroma(const std::string& chroma);

// "main" for 4:2:0; "main444"/"main42210" for HEVC, "high444"/"high422" otherwise.
std::string VideoProfileForCodecChroma(const std::string& codec, const std::string& chroma);

}  // namespace ZolmarenScreen::ShareScreen
