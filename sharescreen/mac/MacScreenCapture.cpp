#include "sharescreen/mac/MacScreenCapture.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "log/ZolmarenLog.h"
#include "platform/ScreenCaptureService.h"

namespace ZolmarenScreen::ShareScreen {

struct MacScreenCapture::Impl {
  std::mutex mutex;  // guards the handler the running stream calls
  FrameHandler frameHandler;
  std::unique_ptr<Platform::ScreenCaptureStream> stream;
  std::optional<Platform::ScreenCaptureConfiguration> configuration;

  // The stream's handler reads the stored one at each frame, so a handler set
  // later reaches the running stream at once.
  void Deliver(const Platform::PixelBufferRef& frame, uint64_t micros) {
    FrameHandler handler;
    {
      std::lock_guard lock(mutex);
      handler = frameHandler;
    }
    if (handler) handler(frame, micros);
  }

  void StopStream() {
    auto running = std::move(stream);
    configuration.reset();
    if (running) running->Stop();
  }
};

MacScreenCapture::MacScreenCapture() : impl_(std::make_unique<Impl>()) {}

MacScreenCapture::~MacScreenCapture() { Stop(); }

bool MacScreenCapture::Start(uint32_t displayId, uint32_t width, uint32_t height, uint32_t fps, bool showsCursor,
                             uint32_t pixelFormat) {
  impl_->StopStream();

  std::vector<Platform::ShareableDisplay> displays;
  std::string error;
  if (!Platform::CopyShareableDisplays(&displays, &error)) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen] ScreenCaptureKit content error: %@", error);
    return false;
  }
  auto display = std::find_if(displays.begin(), displays.end(),
                              [&](const Platform::ShareableDisplay& d) { return d.id == displayId; });
  if (display == displays.end()) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen] capture display id=%u not found", displayId);
    return false;
  }

  Platform::ScreenCaptureConfiguration configuration;
  configuration.display = displayId;
  configuration.width = width != 0 ? width : display->width;
  configuration.height = height != 0 ? height : display->height;
  configuration.fps = std::max<uint32_t>(fps, 1);
  configuration.showsCursor = showsCursor;
  configuration.pixelFormat = Platform::PixelFormat(pixelFormat);

  Impl* impl = impl_.get();
  auto stream = Platform::ScreenCaptureStream::Start(
      configuration, [impl](const Platform::PixelBufferRef& frame, uint64_t micros) { impl->Deliver(frame, micros); },
      &error);
  if (stream == nullptr) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen] start capture failed: %@", error);
    return false;
  }
  impl_->stream = std::move(stream);
  impl_->configuration = configuration;
  ZolmarenLog(
      "[Zolmaren Screen][ShareScreen] capture started display=%u targetDisplay=%ldx%ld capture=%zux%zu fps=%u "
      "pixelFormat=%c%c%c%c showsCursor=%@",
      displayId, long(display->width), long(display->height), size_t(configuration.width),
      size_t(configuration.height), fps, char((pixelFormat >> 24) & 0xff), char((pixelFormat >> 16) & 0xff),
      char((pixelFormat >> 8) & 0xff), char(pixelFormat & 0xff), showsCursor);
  return true;
}

void MacScreenCapture::Stop() { impl_->StopStream(); }

void MacScreenCapture::SetFrameHandler(FrameHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->frameHandler = std::move(handler);
}

bool MacScreenCapture::UpdateFrameSize(uint32_t width, uint32_t height) {
  if (width <= 1 || height <= 1 || impl_->stream == nullptr || !impl_->configuration) return false;
  if (impl_->configuration->width == width && impl_->configuration->height == height) return true;
  std::string error;
  if (!impl_->stream->UpdateOutputSize(width, height, &error)) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen] capture resize failed requested=%ux%u error=%@ timeout=%@", width,
                height, error, false);
    return false;
  }
  impl_->configuration->width = width;
  impl_->configuration->height = height;
  ZolmarenLog("[Zolmaren Screen][ShareScreen] capture resized size=%ux%u", width, height);
  return true;
}

}  // namespace ZolmarenScreen::ShareScreen
