#pragma once
// OpenGL drawing surfaces: the GL area inside a window (the layer owns it and
// calls the drawing code with its context current) and an offscreen context
// for drawing into framebuffers without any window. Contexts are OpenGL 3.2
// core; the drawing code loads GL entry points itself (libepoxy).

#include <functional>
#include <memory>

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
