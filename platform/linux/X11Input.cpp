// The pointer on X11: its position, injected mouse events (XTest) and the
// cursor picture (XFixes).

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cmath>

#include "platform/DisplayServices.h"
#include "platform/linux/CursorPixels.h"
#include "platform/linux/X11Connection.h"

namespace ZolmarenScreen::Platform {
namespace {

// Global coordinates are relative to the main display's top-left corner.
bool MainOrigin(Display* display, int* x, int* y) {
  *x = 0;
  *y = 0;
  int eventBase = 0, errorBase = 0;
  if (!XRRQueryExtension(display, &eventBase, &errorBase)) return true;
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
  if (monitors == nullptr) return true;
  int chosen = 0;
  for (int i = 0; i < count; ++i)
    if (monitors[i].primary) {
      chosen = i;
      break;
    }
  if (count > 0) {
    *x = monitors[chosen].x;
    *y = monitors[chosen].y;
  }
  XRRFreeMonitors(monitors);
  return true;
}

}  // namespace

std::vector<uint8_t> UnpremultipliedRgbaFromArgb(const unsigned long* pixels, size_t count) {
  std::vector<uint8_t> rgba(count * 4);
  for (size_t i = 0; i < count; ++i) {
    const uint32_t argb = uint32_t(pixels[i] & 0xffffffffUL);
    const uint32_t a = argb >> 24;
    uint32_t r = (argb >> 16) & 0xff, g = (argb >> 8) & 0xff, b = argb & 0xff;
    if (a == 0) {
      r = g = b = 0;
    } else if (a < 255) {
      r = std::min<uint32_t>(255, (r * 255 + a / 2) / a);
      g = std::min<uint32_t>(255, (g * 255 + a / 2) / a);
      b = std::min<uint32_t>(255, (b * 255 + a / 2) / a);
    }
    uint8_t* out = &rgba[i * 4];
    out[0] = uint8_t(r);
    out[1] = uint8_t(g);
    out[2] = uint8_t(b);
    out[3] = uint8_t(a);
  }
  return rgba;
}

std::optional<DisplayPoint> CurrentPointerLocation() {
  X11::SharedDisplay display;
  if (!display) return std::nullopt;
  Window root = None, child = None;
  int rootX = 0, rootY = 0, winX = 0, winY = 0;
  unsigned int mask = 0;
  X11::ErrorTrap trap(display.Get());
  if (!XQueryPointer(display.Get(), DefaultRootWindow(display.Get()), &root, &child, &rootX, &rootY, &winX, &winY,
                     &mask))
    return std::nullopt;
  if (trap.Finish() != 0) return std::nullopt;
  int originX = 0, originY = 0;
  MainOrigin(display.Get(), &originX, &originY);
  return DisplayPoint{double(rootX - originX), double(rootY - originY)};
}

bool PostMouseEvent(MouseEventType type, DisplayPoint location, MouseButton button, int64_t clickState) {
  // X events carry no click count: applications count clicks themselves from
  // the time and distance between presses of the same button. A peer's
  // double click therefore arrives as two down/up pairs in quick succession
  // at one place, which is what this posts; clickState needs no field.
  (void)clickState;
  X11::SharedDisplay display;
  if (!display) return false;
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display.Get(), &eventBase, &errorBase, &major, &minor)) return false;
  int originX = 0, originY = 0;
  MainOrigin(display.Get(), &originX, &originY);
  const int x = int(std::lround(location.x)) + originX;
  const int y = int(std::lround(location.y)) + originY;
  const unsigned int xButton = button == MouseButton::Right ? 3 : 1;
  X11::ErrorTrap trap(display.Get());
  // Every event moves the pointer to its place first, as a real device's would.
  XTestFakeMotionEvent(display.Get(), -1, x, y, CurrentTime);
  switch (type) {
    case MouseEventType::LeftMouseDown:
      XTestFakeButtonEvent(display.Get(), 1, True, CurrentTime);
      break;
    case MouseEventType::LeftMouseUp:
      XTestFakeButtonEvent(display.Get(), 1, False, CurrentTime);
      break;
    case MouseEventType::RightMouseDown:
      XTestFakeButtonEvent(display.Get(), 3, True, CurrentTime);
      break;
    case MouseEventType::RightMouseUp:
      XTestFakeButtonEvent(display.Get(), 3, False, CurrentTime);
      break;
    case MouseEventType::MouseMoved:
    case MouseEventType::LeftMouseDragged:
    case MouseEventType::RightMouseDragged:
      // A drag is a motion with the button still held from its down event.
      (void)xButton;
      break;
  }
  XFlush(display.Get());
  return trap.Finish() == 0;
}

std::optional<CursorImage> CopyCurrentCursorImage() {
  X11::SharedDisplay display;
  if (!display) return std::nullopt;
  int eventBase = 0, errorBase = 0;
  if (!XFixesQueryExtension(display.Get(), &eventBase, &errorBase)) return std::nullopt;
  X11::ErrorTrap trap(display.Get());
  XFixesCursorImage* image = XFixesGetCursorImage(display.Get());
  if (image == nullptr) return std::nullopt;
  CursorImage cursor;
  cursor.serial = image->cursor_serial;
  cursor.width = image->width;
  cursor.height = image->height;
  cursor.pointWidth = image->width;
  cursor.pointHeight = image->height;
  cursor.hotSpotX = image->xhot;
  cursor.hotSpotY = image->yhot;
  cursor.rgba = UnpremultipliedRgbaFromArgb(image->pixels, size_t(image->width) * image->height);
  XFree(image);
  if (cursor.width == 0 || cursor.height == 0) return std::nullopt;
  return cursor;
}

std::optional<double> AccessibilityCursorSizePreference() {
  // The X cursor pictures are already drawn at the size the user chose
  // (Xcursor.size), so there is no separate magnification to apply.
  return std::nullopt;
}

}  // namespace ZolmarenScreen::Platform
