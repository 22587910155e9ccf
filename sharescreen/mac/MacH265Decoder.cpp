/*
 * Gives HEVC decoding a class of its own by forwarding each call to the decoder core that the
 * H.264 wrapper uses too, here constructed with true.
 */
#include "sharescreen/mac/MacH265Decoder.h"

#include "sharescreen/mac/MacVideoDecoderCore.h"

namespace ZolmarenScreen::ShareScreen {

MacH265Decoder::MacH265Decoder() : impl_(std::make_unique<Detail::MacVideoDecoderCore>(true)) {}
MacH265Decoder::~MacH265Decoder() = default;

void MacH265Decoder::SetFrameHandler(FrameHandler handler) { impl_->SetFrameHandler(std::move(handler)); }
void MacH265Decoder::SetExpectedFormat(const std::string& profile, const std::string& chroma) {
  impl_->SetExpectedFormat(profile, chroma);
}
// Read this and the status below with no Decode in between, since a new session attempt may
// replace the result they describe.
bool MacH265Decoder::LastSessionCreationFailed() const { return impl_->LastSessionCreationFailed(); }
int32_t MacH265Decoder::LastSessionCreationStatus() const { return impl_->LastSessionCreationStatus(); }
bool MacH265Decoder::Decode(const uint8_t* data, size_t size, uint32_t width, uint32_t height, uint64_t timestamp) {
  return impl_->Decode(data, size, width, height, timestamp);
}
void MacH265Decoder::Stop() { impl_->Stop(); }

}  // namespace ZolmarenScreen::ShareScreen
