#pragma once
// The encoders behind a compression session: settings taken from the
// session's properties, and one frame in, the access units ready out.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/PixelBuffer.h"
#include "platform/VideoCodec.h"

namespace ZolmarenScreen::Platform {

struct VideoEncoderSettings {
  int width = 0;
  int height = 0;
  PixelFormat sourceFormat = PixelFormat::Unknown;  // bi-planar YCbCr
  int rate = 60;                                    // frames per second expected
  int keyFrameInterval = 0;                         // frames; 0 for none
  int64_t bitRate = 0;                              // bits per second; 0 for none
  double rateFactor = -1;                           // constant quality (0..51) without a bit rate; <0 for none
  int64_t maxRate = 0;                              // bits per second over a window; 0 for none
  int64_t bufferBits = 0;                           // the rate's buffer
  std::optional<int> minQP, maxQP;
  bool speed = false;        // the fastest preset
  bool mainProfile = false;  // Main (8-bit 4:2:0) asked for
  bool bt709Primaries = false, bt709Transfer = false, bt709Matrix = false;
};

struct EncodedAccessUnit {
  int64_t sequence = 0;  // as submitted
  bool key = false;
  std::vector<uint8_t> annexB;
};

class VideoEncoderBackend {
 public:
  virtual ~VideoEncoderBackend() = default;
  // One frame in; what the encoder has ready is appended to `out`. With
  // `changedRows`, rows outside them are known to equal the previous frame
  // submitted. False when the encoder failed.
  virtual bool Encode(const PixelBuffer& image, int64_t sequence, bool forceKeyFrame,
                      const std::vector<std::pair<int, int>>* changedRows, std::vector<EncodedAccessUnit>& out) = 0;
  // What the encoder still holds.
  virtual bool Drain(std::vector<EncodedAccessUnit>& out) = 0;
  virtual void SetBitRate(int64_t bitsPerSecond) = 0;
};

// H.264 on libx264; HEVC on libx265 through libavcodec. Null with the status
// when the encoder cannot be opened.
std::unique_ptr<VideoEncoderBackend> OpenX264Encoder(const VideoEncoderSettings& settings, VideoStatus* status);
std::unique_ptr<VideoEncoderBackend> OpenX265Encoder(const VideoEncoderSettings& settings, VideoStatus* status);

// Interleaved CbCr into two planes.
void DeinterleaveCbCr(const uint8_t* src, size_t srcStride, uint8_t* u, size_t uStride, uint8_t* v, size_t vStride,
                      int width, int height);

}  // namespace ZolmarenScreen::Platform
