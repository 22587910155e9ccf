/*
 * Gives H.264 decoding a class of its own by forwarding each call unchanged to the decoder core
 * that the HEVC wrapper uses too.
 */
#include "sharescreen/mac/MacH264Decoder.h"

#include "sharescreen/mac/MacVideoDecoderCore.h"

namespace ZolmarenScreen::ShareScreen {

// False puts the shared core in H.264 mode, where MacH265Decoder passes true; the rest of this
// file does not depend on the codec.
MacH264Decoder::MacH264Decoder() : impl_(std::make_unique<Detail::MacVideoDecoderCore>(false)) {}
MacH264Decoder::~MacH264Decoder() = default;

void MacH264Decoder::SetFrameHandler(FrameHandler handler) { impl_->SetFrameHandler(std::move(handler)); }
void MacH264Decoder::SetExpectedFormat(const std::string& profile, const std::string& chroma) {
  impl_->SetExpectedFormat(profile, chroma);
}
void MacH264Decoder::SetRequireHardwareDecoder(bool require) { impl_->SetRequireHardwareDecoder(require); }
bool MacH264Decoder::Decode(const uint8_t* data, size_t size, uint32_t width, uint32_t height, uint64_t timestamp) {
  return impl_->Decode(data, size, width, height, timestamp);
}
void MacH264Decoder::Stop() { impl_->Stop(); }

}  // namespace ZolmarenScreen::ShareScreen
