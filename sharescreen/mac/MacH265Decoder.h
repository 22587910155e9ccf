#pragma once
// Decodes the HEVC access units a viewer receives into images, refusing a
// stream whose profile, chroma or bit depth differs from the negotiated one.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/PixelBuffer.h"

namespace ZolmarenScreen::ShareScreen {

namespace Detail {
class MacVideoDecoderCore;
}

class MacH265Decoder {
 public:
  // The image is not the handler's: it keeps its own reference if it keeps it.
  using FrameHandler =
      std::function<void(const Platform::PixelBufferRef& image, uint32_t width, uint32_t height, uint64_t timestamp)>;

  MacH265Decoder();
  ~MacH265Decoder();
  MacH265Decoder(const MacH265Decoder&) = delete;
  MacH265Decoder& operator=(const MacH265Decoder&) = delete;

  // Not synchronised: set once, before the first Decode.
  void SetFrameHandler(FrameHandler handler);
  // Takes effect when the next format description is built.
  void SetExpectedFormat(const std::string& profile, const std::string& chroma);
  // Whether the last attempt to set up a session for the stream failed, and
  // its status: -12909 for a format other than the expected one, -12910 when
  // the session did not run on the hardware decoder, else the creation status.
  bool LastSessionCreationFailed() const;
  int32_t LastSessionCreationStatus() const;
  // One Annex-B access unit with the frame size and capture timestamp that
  // came with it; true when a frame was submitted for decoding.
  bool Decode(const uint8_t* data, size_t size, uint32_t width, uint32_t height, uint64_t timestamp);
  // Ends the session and forgets the stream; no frame is reported afterwards.
  void Stop();

 private:
  std::unique_ptr<Detail::MacVideoDecoderCore> impl_;
};

}  // namespace ZolmarenScreen::ShareScreen
