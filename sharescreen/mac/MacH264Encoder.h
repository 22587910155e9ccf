#pragma once
// Encodes captured images to H.264 access units in Annex-B form on a session
// that must run on the machine's hardware encoder, converting BGRA captures
// for 4:2:2 and 4:4:4, keeping key frames within budget and proving that the
// output carries the negotiated profile, chroma and bit depth.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/PixelBuffer.h"
#include "sharescreen/mac/MacEncodedFrame.h"

namespace ZolmarenScreen::ShareScreen {

class MacKeyFrameBudget;
namespace Detail {
class MacVideoEncoderCore;
}

class MacH264Encoder {
 public:
  using EncodedFrame = MacEncodedFrame;
  using FrameHandler = std::function<void(EncodedFrame frame)>;

  MacH264Encoder();
  ~MacH264Encoder();
  MacH264Encoder(const MacH264Encoder&) = delete;
  MacH264Encoder& operator=(const MacH264Encoder&) = delete;

  // Not synchronised: only while the encoder has no session.
  void SetFrameHandler(FrameHandler handler);
  // bitrate in bits per second, quality 0..1, maxQP and baseQP 0 = none;
  // profile and chroma as negotiated. Replaces a running session.
  bool Start(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate, float quality, uint32_t maxQP,
             uint32_t baseQP, const std::string& profile, const std::string& chroma);
  // True when the frame was submitted. Never concurrently with Start or Stop.
  bool Encode(const Platform::PixelBufferRef& surface, uint64_t captureTimestamp);
  // The next Encode makes a key frame. Any thread.
  void RequestKeyFrame();
  // Ends the session; its pending outputs reach the handler before it returns.
  void Stop();

  // The session's input pixel format (four-character code).
  uint32_t InputPixelFormat() const;
  const MacKeyFrameBudget& Budget() const;

 private:
  std::unique_ptr<Detail::MacVideoEncoderCore> impl_;
};

}  // namespace ZolmarenScreen::ShareScreen
