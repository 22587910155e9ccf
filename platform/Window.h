#pragma once
// Top-level windows for showing video: a GL drawing surface as the content
// and a text label floating over it. Everything here runs on the main thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/RenderSurface.h"

namespace ZolmarenScreen::Platform {

// Points, origin at the top left of the main screen.
struct WindowRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// Opens the window system's connection on first use; false when there is no
// display. Every other call here needs it.
bool EnsureWindowSystem();
// Why EnsureWindowSystem failed, in words for the person who started the
// program: no DISPLAY (a Wayland session without X says so), or the display
// that could not be opened.
std::string WindowSystemUnavailableReason();

// The application's icon by its name in the icon theme, which every window
// carries: the install tree's own ("bundle.zolmaren.screen", found beside the
// program), else the theme's "video-display".
const char* ApplicationIconName();
// The install tree's icon folder (<prefix>/share/icons, the icon theme looks
// there too), when the program runs from an install tree.
std::optional<std::string> InstalledIconFolder();

// How windows made from now on draw their content. Automatic: with OpenGL
// where the display's OpenGL runs on a graphics processor, as pictures where
// it runs on the processor or is missing. Tests choose one of the two.
enum class WindowContent { Automatic, OpenGL, Pictures };
void SetWindowContent(WindowContent content);
// What Automatic chooses on this display (asked once, then remembered).
WindowContent AutomaticWindowContent();

// The main screen's frame; nothing without a display.
std::optional<WindowRect> MainScreenFrame();

class Window {
 public:
  enum class Style {
    FullScreen,  // undecorated, covering the frame, above other windows
    Titled,      // title bar, closable, minimisable, resizable
  };

  // Null when the window system is not available.
  static std::unique_ptr<Window> Create(Style style, const WindowRect& frame, const std::string& title);
  virtual ~Window() = default;

  virtual Style GetStyle() const = 0;
  // Moves and resizes the whole window (full-screen windows).
  virtual void SetFrame(const WindowRect& frame) = 0;
  virtual void SetContentSize(double width, double height) = 0;
  // Shows it, brings it to the front and gives it the keyboard focus.
  virtual void MakeKeyAndOrderFront() = 0;
  // Hides and destroys the native window; the object stays as an empty shell.
  virtual void Close() = 0;

  // The OpenGL surface; it never draws when the window shows pictures.
  virtual GLSurface& Surface() = 0;
  // The picture surface, when the window draws its content without OpenGL;
  // null otherwise.
  virtual PictureSurface* Pictures() = 0;
  // Content size in points and the factor from points to pixels.
  virtual double ContentWidth() const = 0;
  virtual double ContentHeight() const = 0;
  virtual double BackingScaleFactor() const = 0;
  // Called after the content size, the scale factor or the screen changed.
  virtual void SetGeometryChangedHandler(std::function<void()> handler) = 0;
  // Called when the user asks the window to go: Escape, or its close button.
  // Without a handler the close button only hides the window.
  virtual void SetCloseRequestHandler(std::function<void()> handler) = 0;

  // The overlay label: monospaced-digit text on a dark translucent rounded
  // box, placed by its frame in content coordinates (top-left origin).
  virtual void SetOverlayVisible(bool visible) = 0;
  virtual void SetOverlayText(const std::string& text) = 0;
  virtual void SetOverlayFrame(const WindowRect& frame) = 0;
  // Text metrics of the label's font, in points.
  virtual double OverlayTextWidth(const std::string& line) const = 0;
  virtual double OverlayLineHeight() const = 0;
  virtual bool OverlayVisible() const = 0;
  virtual std::string OverlayText() const = 0;
  virtual WindowRect OverlayFrame() const = 0;
};

// Hides the local mouse pointer on every screen, or shows it again. Calls
// must be balanced; without a display they do nothing.
void HideLocalCursor();
void ShowLocalCursor();

// The arrow of the pointer theme in use, premultiplied RGBA rows top to
// bottom; nothing when the theme has no image for it.
struct CursorBitmap {
  uint32_t pixelWidth = 0;
  uint32_t pixelHeight = 0;
  double pointWidth = 0;
  double pointHeight = 0;
  double hotSpotX = 0;  // points from the top-left corner
  double hotSpotY = 0;
  std::vector<uint8_t> rgbaPremultiplied;
};
std::optional<CursorBitmap> SystemArrowCursor();

// Reads what the screen shows in a rectangle of pixels, as B, G, R, A bytes,
// rows top to bottom (tests compare it with what was drawn).
std::optional<std::vector<uint8_t>> GrabScreenPixels(int x, int y, int width, int height);

}  // namespace ZolmarenScreen::Platform
