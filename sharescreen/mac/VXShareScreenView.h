#pragma once
// The view inside the receiver's render window: draws the newest decoded
// frame, scaled to fit with black bars, and the sender's cursor over it, with
// OpenGL 3.2 core on the GL surface its window gives it (colour conversion in
// the fragment shader), or, on a window that draws without OpenGL, as a
// 'BGRA' picture of the fitted size on its picture surface (conversion and
// scaling on the processor, skipped when the decoder's picture already fits).
// Main thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/PixelBuffer.h"
#include "platform/RenderSurface.h"
#include "platform/VideoScale.h"

namespace ZolmarenScreen::Platform {
class Window;
}
namespace ZolmarenScreen::ShareScreen {

class VXShareScreenView {
 public:
  VXShareScreenView();
  ~VXShareScreenView();
  VXShareScreenView(const VXShareScreenView&) = delete;
  VXShareScreenView& operator=(const VXShareScreenView&) = delete;

  // Draws on `surface` from now on: prepares itself when the surface has its
  // context, draws each new picture as it comes and a cursor or surface
  // change at the next display refresh, and counts every refresh up to 60 a
  // second as a shown frame, whether it drew or showed the last draw again.
  // The surface must outlive the view or be detached with nullptr.
  void AttachToSurface(Platform::GLSurface* surface);
  // The same on a surface that shows pictures: a new picture is handed over
  // at once, a cursor or surface change at the next refresh.
  void AttachToPictureSurface(Platform::PictureSurface* surface);
  // Draws on the window's content: its picture surface when it has one, else
  // its GL surface (null detaches). The window must outlive the view or be
  // detached.
  void AttachToWindow(Platform::Window* window);
  // True once the surface it draws on can draw: a GL context, or a picture
  // surface on screen with a size.
  bool SurfaceReady() const;

  // With an OpenGL 3.2 core context current: programs, buffers and the
  // fallback arrow. False when nothing can be drawn.
  bool PrepareGL();
  // With the same context current: releases every GL object.
  void ReleaseGL();

  // Keeps `buffer` for every following draw and draws it at once (it is
  // shown at the next refresh); null is ignored.
  void DisplayImageBuffer(Platform::PixelBufferRef buffer);
  // Cursor position as fractions (clamped to 0..1) of the video's size; a
  // change is drawn at the next refresh.
  void DisplayCursor(float x, float y, bool visible);
  // A PNG cursor image with its size and hot spot in points; kept only when
  // the revision is higher than the one shown.
  void DisplayCursorImageData(const std::vector<uint8_t>& pngData, double pointWidth, double pointHeight,
                              double hotSpotX, double hotSpotY, uint32_t revision);
  uint32_t DisplayedFrameCount() const { return displayedFrames_; }

  // Draws one frame into the framebuffer bound now: its size in pixels and
  // the view's width in points (the ratio is the backing scale).
  void DrawInFramebuffer(int drawableWidth, int drawableHeight, double boundsWidth);

  // The cursor image in use: revision (0 for the arrow) and size in points.
  uint32_t CursorImageRevision() const { return cursorImageRevision_; }
  double CursorPointWidth() const { return cursorImageWidth_; }
  double CursorPointHeight() const { return cursorImageHeight_; }

  // How the video fits the drawable: half-extents in clip space.
  struct Fit {
    double sx = 1;
    double sy = 1;
  };
  static Fit FitVideo(double drawableWidth, double drawableHeight, double sourceWidth, double sourceHeight);

  // {yOffset, yScale, cOffset, cScale} for a bi-planar format; nothing for
  // formats the view does not convert.
  struct RangeConstant {
    float yOffset = 0;
    float yScale = 1;
    float cOffset = 0.5f;
    float cScale = 1;
  };
  static std::optional<RangeConstant> RangeFor(Platform::PixelFormat format);

  // Where a picture of this size sits on a surface of that size, in pixels:
  // the same fit as the OpenGL draw, rounded to whole pixels.
  static Platform::PixelRect PictureFrame(int surfaceWidth, int surfaceHeight, int sourceWidth, int sourceHeight);

  // Makes the 'BGRA' pictures a picture surface shows, reusing their memory
  // once the surface has let go of them. One caller at a time.
  class PictureMaker {
   public:
    // `source` itself when it is 'BGRA' of that size, else a converted and
    // scaled copy; null when it cannot be made. A picture of the source's
    // own size made from a source that names its changed rows since the
    // source of the picture before converts only those rows and names them
    // in turn.
    Platform::PixelBufferRef Make(const Platform::PixelBufferRef& source, int width, int height);

   private:
    bool MakeChangedRows(const Platform::PixelBuffer& source, Platform::PixelBuffer& target);

    Platform::PictureScaler scaler_;
    Platform::PixelBufferRef pool_[3];
    Platform::PixelBufferRef last_;  // the picture made last
    uint64_t lastSource_ = 0;        // its source's number
  };

 private:
  struct Impl;
  struct CursorImage;
  void InstallPendingCursor();
  void UpdateCursorTexture();
  void UpdateCursorSprite();
  void AcceptCursor(const CursorImage& image);
  void PresentPicture(bool newPicture);
  void CountRefresh();
  void CountFrame(double drawableWidth, double drawableHeight, const Fit& fit);

  std::unique_ptr<Impl> impl_;
  uint32_t displayedFrames_ = 0;
  uint32_t cursorImageRevision_ = 0;
  double cursorImageWidth_ = 0;
  double cursorImageHeight_ = 0;
};

}  // namespace ZolmarenScreen::ShareScreen
