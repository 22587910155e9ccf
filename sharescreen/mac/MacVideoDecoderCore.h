#pragma once
// The machinery the H.264 and HEVC decoders share: access-unit splitting,
// parameter-set cache, format check, session and output. Private to the two.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/VideoCodec.h"

namespace ZolmarenScreen::ShareScreen::Detail {

using DecodedFrameHandler =
    std::function<void(const Platform::PixelBufferRef& image, uint32_t width, uint32_t height, uint64_t timestamp)>;

// One NAL unit of an access unit: type, first byte (the NAL header), length
// without the start code.
struct Nalu {
  uint32_t type = 0;
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// Splits an Annex-B access unit at its 3- and 4-byte start codes.
std::vector<Nalu> SplitAccessUnit(const uint8_t* data, size_t size, bool hevc);

class MacVideoDecoderCore {
 public:
  explicit MacVideoDecoderCore(bool hevc) : hevc_(hevc) {}
  ~MacVideoDecoderCore() { Stop(); }

  void SetFrameHandler(DecodedFrameHandler handler) { handler_ = std::move(handler); }
  void SetExpectedFormat(const std::string& profile, const std::string& chroma) {
    expectedProfile_ = profile;
    expectedChroma_ = chroma;
  }
  void SetRequireHardwareDecoder(bool require) { requireHardware_ = require; }
  bool Decode(const uint8_t* data, size_t size, uint32_t width, uint32_t height, uint64_t timestamp);
  void Stop();

  bool LastSessionCreationFailed() const { return creationFailed_; }
  int32_t LastSessionCreationStatus() const { return creationStatus_; }

 private:
  bool CreateFormatDescription();
  bool CreateSession();
  void ReleaseSession();
  void ForgetStream();
  void OnOutput(Platform::VideoStatus status, const Platform::PixelBufferRef& image,
                Platform::VideoFrameReference reference);
  uint32_t OutputPixelFormat() const;
  const char* Name() const { return hevc_ ? "HEVC" : "H264"; }

  const bool hevc_;
  DecodedFrameHandler handler_;
  Platform::DecompressionSession::Ref session_;
  Platform::VideoFormatDescription::Ref format_;
  std::vector<uint8_t> vps_, sps_, pps_;
  std::atomic<uint32_t> width_{0};
  std::atomic<uint32_t> height_{0};
  std::string expectedProfile_ = "main";
  std::string expectedChroma_ = "420";
  bool requireHardware_ = false;  // H.264 only; HEVC always requires it
  bool creationFailed_ = false;
  int32_t creationStatus_ = 0;
};

}  // namespace ZolmarenScreen::ShareScreen::Detail
