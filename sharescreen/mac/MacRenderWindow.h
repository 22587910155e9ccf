#pragma once
// The receiver's render window: a full-screen window (or, as a fallback, an
// ordinary titled one) showing the peer's screen through VXShareScreenView,
// with an optional statistics overlay. Decoded frames and cursor data arrive
// on other threads; only the newest of each waits in a one-slot mailbox and
// is handed to the view on the main queue. While open the window keeps the
// display awake and hides the local pointer.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/PixelBuffer.h"
#include "sharescreen/mac/ShareScreenTypes.h"

namespace ZolmarenScreen::ShareScreen {

class VXShareScreenView;

class MacRenderWindow {
 public:
  // The overlay's description of the stream.
  struct VideoInfoFormat {
    int codec = 1;  // a ShareScreenCodec value: 1 H.264, 2 H.265
    std::string chroma = "420";
    uint32_t bitDepth = 8;
    bool hardware = true;
  };

  // The media path shown in the overlay; any other value shows "N/A".
  enum class VideoTransport : uint32_t {
    TCP = 1,
    RTP = 2,
  };

  // Content size in backing pixels.
  using FrameSizeHandler = std::function<void(uint32_t width, uint32_t height)>;

  MacRenderWindow();
  // Closes the window on the main thread (a synchronous hop from elsewhere).
  ~MacRenderWindow();
  MacRenderWindow(const MacRenderWindow&) = delete;
  MacRenderWindow& operator=(const MacRenderWindow&) = delete;

  // Any thread. The window always covers the main screen; the size is unused.
  void ShowFullscreen(uint32_t width, uint32_t height);
  // Any thread. The titled form, sized for a frame of this size.
  void Show(uint32_t width, uint32_t height);
  // Any thread.
  void Close();

  // Decoder output threads: every decoded image.
  void DisplayFrame(Platform::PixelBufferRef buffer, uint32_t width, uint32_t height, uint64_t captureTimestamp,
                    bool captureTimestampValid, int64_t clockOffset, uint64_t networkLatency, VideoTransport transport);
  // Network threads: cursor data from the peer.
  void DisplayCursor(const ShareScreenCursorState& state);
  void DisplayCursorImage(ShareScreenCursorImage image);

  // Overlay settings, from any thread; each is queued to the main queue.
  void SetVideoInfoVisible(bool visible);
  void SetVideoInfoFormat(VideoInfoFormat format);
  void SetVideoInfoNetworkInterface(std::string name);
  void SetVideoInfoKeyFrameSize(uint64_t bytes);

  // Runs on the main thread (a synchronous hop from elsewhere).
  void SetFrameSizeHandler(FrameSizeHandler handler);
  // Called on the main thread when the user presses Escape in the window or
  // closes it; the window stays until its owner closes it. Runs on the main
  // thread (a synchronous hop from elsewhere).
  void SetCloseRequestHandler(std::function<void()> handler);
  void ClearPendingFrame();

  // Main-thread views of the window's state, for diagnostics and tests.
  bool HasWindow() const;
  bool IsFullScreen() const;
  bool IsLocalCursorHidden() const;
  std::string OverlayText() const;
  VXShareScreenView* View() const;
  // The content size in backing pixels, as the frame-size handler reports it.
  std::optional<std::pair<uint32_t, uint32_t>> ContentPixelSize() const;

  // The overlay's texts.
  static std::string KeyFrameSizeText(uint64_t bytes);
  static std::string CaptureLatencyText(uint64_t captureTimestamp, bool valid, int64_t clockOffset,
                                        uint64_t nowMicroseconds);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace ZolmarenScreen::ShareScreen
