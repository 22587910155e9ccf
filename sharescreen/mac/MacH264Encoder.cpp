/*
 * Gives H.264 encoding a class of its own by forwarding each call to the encoder core shared with
 * HEVC, so session and key frame handling exist once for both codecs.
 */
#include "sharescreen/mac/MacH264Encoder.h"

#include "sharescreen/mac/MacVideoEncoderCore.h"

namespace ZolmarenScreen::ShareScreen {

MacH264Encoder::MacH264Encoder() : impl_(std::make_unique<Detail::MacVideoEncoderCore>(false)) {}
// Defined here because the header only forward-declares the core, and unique_ptr needs the
// complete type to delete it.
MacH264Encoder::~MacH264Encoder() = default;

void MacH264Encoder::SetFrameHandler(FrameHandler handler) { impl_->SetFrameHandler(std::move(handler)); }
bool MacH264Encoder::Start(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate, float quality,
                          uint32_t maxQP, uint32_t baseQP, const std::string& profile, const std::string& chroma) {
  return impl_->Start(width, height, fps, bitrate, quality, maxQP, baseQP, profile, chroma);
}
bool MacH264Encoder::Encode(const Platform::PixelBufferRef& surface, uint64_t captureTimestamp) {
  return impl_->Encode(surface, captureTimestamp);
}
void MacH264Encoder::RequestKeyFrame() { impl_->RequestKeyFrame(); }
void MacH264Encoder::Stop() { impl_->Stop(); }
uint32_t MacH264Encoder::InputPixelFormat() const { return impl_->InputPixelFormat(); }
// The header only forward-declares the returned type, so a caller that reads it includes
// MacKeyFrameBudget.h.
const MacKeyFrameBudget& MacH264Encoder::Budget() const { return impl_->Budget(); }

}  // namespace ZolmarenScreen::ShareScreen
