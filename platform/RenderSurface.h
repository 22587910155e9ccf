#pragma once
// OpenGL drawing surfaces: the GL area inside a window (the layer owns it and
// calls the drawing code with its context current) and an offscreen context
// for drawing into framebuffers without any window. Contexts are OpenGL 3.2
// core; the drawing code loads GL entry points itself (libepoxy).

#include <functional>
#include <memory>

#include "platform/PixelBuffer.h"

namespace ZolmarenScreen::Platform {

class GLSurface {
 public:
  struct Callbacks {
    // Context current, surface just created. False: nothing will be drawn.
    std::function<bool()> realize;
    // Context current and the surface's framebuffer bound; sizes in pixels.
    std::function<void(int pixelWidth, int pixelHeight)> render;
    // Context current, surface about to go: release GL objects.
    std::function<void()> unrealize;
    // A display refresh of the continuous redraw that shows what was drawn
    // last, unchanged: nothing needed drawing, so nothing was drawn.
    std::function<void()> refresh;
  };

  virtual ~GLSurface() = default;
  // Main thread. Replaces the callbacks; empty ones detach the drawing code.
  virtual void SetCallbacks(Callbacks callbacks) = 0;
  // Follows the display's frame clock, at most this many times a second (0
  // stops it): each such refresh draws when a render was asked for or the
  // surface changed (created, resized, rescaled) since the last draw, and
  // otherwise keeps the picture it holds and calls `refresh`. With software
  // OpenGL a full-screen draw costs milliseconds of several cores; a picture
  // that did not change is not drawn again.
  virtual void SetPreferredFramesPerSecond(int framesPerSecond) = 0;
  // Draws at the next refresh of the window.
  virtual void QueueRender() = 0;
  // Draws now, with the context current, into the surface's framebuffer; the
  // picture is shown at the next refresh, whose own redraw is then skipped.
  // Nothing happens while the surface cannot draw.
  virtual void RenderNow() = 0;
  // Size in points and the factor from points to pixels.
  virtual double Width() const = 0;
  virtual double Height() const = 0;
  virtual double ScaleFactor() const = 0;
  // False when no GL context could be made for the surface.
  virtual bool HasContext() const = 0;
};

// A rectangle in pixels, origin at the top left.
struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const PixelRect&) const = default;
};

// A window's content drawn without OpenGL, through the window system's 2D
// drawing: one opaque 'BGRA' picture placed in it, black around it, and one
// small premultiplied 'BGRA' image (the pointer) over that. Where OpenGL runs
// on the processor a full-screen draw costs several cores; a picture here
// costs a copy into the window, and a pointer move only its own area.
// Main thread only.
class PictureSurface {
 public:
  struct Callbacks {
    // A refresh that follows QueueUpdate, the surface's creation or a change
    // of its size or scale: what is shown should be placed now.
    std::function<void()> update;
    // A refresh of the continuous redraw at which nothing new was shown.
    std::function<void()> refresh;
  };

  virtual ~PictureSurface() = default;
  // Replaces the callbacks; empty ones detach the drawing code.
  virtual void SetCallbacks(Callbacks callbacks) = 0;
  // Follows the display's frame clock, at most this many times a second (0
  // stops it), as GLSurface does.
  virtual void SetPreferredFramesPerSecond(int framesPerSecond) = 0;
  // Calls `update` at the next refresh.
  virtual void QueueUpdate() = 0;
  // Shows `picture` ('BGRA', alpha ignored) in `frame` at the next refresh;
  // a picture of the frame's size is copied as it is, another one scaled.
  // Null shows black. The buffer is kept, unchanged, until replaced.
  virtual void SetPicture(PixelBufferRef picture, PixelRect frame) = 0;
  // Shows `image` (premultiplied 'BGRA') over the picture in `frame`, scaled
  // to it; null hides it. Only the areas it leaves and enters are drawn again.
  virtual void SetSprite(PixelBufferRef image, PixelRect frame) = 0;
  // Size in points and pixels, and the factor from points to pixels.
  virtual double Width() const = 0;
  virtual double Height() const = 0;
  virtual int PixelWidth() const = 0;
  virtual int PixelHeight() const = 0;
  virtual double ScaleFactor() const = 0;
  // True while the surface is on screen with a size.
  virtual bool Ready() const = 0;
};

// An OpenGL 3.2 core context bound to no window (tests, benchmarks). Drawing
// goes to framebuffer objects the caller makes.
class OffscreenGLContext {
 public:
  static std::unique_ptr<OffscreenGLContext> Create();  // null when unavailable
  virtual ~OffscreenGLContext() = default;
  virtual bool MakeCurrent() = 0;
  virtual void ClearCurrent() = 0;
};

}  // namespace ZolmarenScreen::Platform
