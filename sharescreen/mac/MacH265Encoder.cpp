/*
 * Gives HEVC encoding a class of its own by forwarding each call to the encoder core shared with
 * H.264; the true passed at construction is what selects HEVC.
 */
#include "sharescreen/mac/MacH265Encoder.h"

#include "sharescreen/mac/MacVideoEncoderCore.h"

namespace ZolmarenScreen::ShareScreen {

MacH265Encoder::MacH265Encoder() : impl_(std::make_unique<Detail::MacVideoEncoderCore>(true)) {}
MacH265Encoder::~MacH265Encoder() = default;

void MacH265Encoder::SetFrameHandler(FrameHandler handler) { impl_->SetFrameHandler(std::move(handler)); }
bool MacH265Encoder::Start(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate, float quality,
                          uint32_t maxQP, uint32_t baseQP, const std::string& profile, const std::string& chroma) {
  // Several neighbouring arguments share the type uint32_t, so a swapped pair such as maxQP and
  // baseQP still compiles; keep this order equal to the core's.
  return impl_->Start(width, height, fps, bitrate, quality, maxQP, baseQP, profile, chroma);
}
bool MacH265Encoder::Encode(const Platform::PixelBufferRef& surface, uint64_t captureTimestamp) {
  return impl_->Encode(surface, captureTimestamp);
}
void MacH265Encoder::RequestKeyFrame() { impl_->RequestKeyFrame(); }
void MacH265Encoder::Stop() { impl_->Stop(); }
uint32_t MacH265Encoder::InputPixelFormat() const { return impl_->InputPixelFormat(); }
const MacKeyFrameBudget& MacH265Encoder::Budget() const { return impl_->Budget(); }

}  // namespace ZolmarenScreen::ShareScreen
