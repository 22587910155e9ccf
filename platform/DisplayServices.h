#pragma once
// Display and input services: displays with their bounds and modes, the
// display configuration transaction, virtual monitors, the pointer and
// injected mouse events.
//
// Coordinates are global points with the origin at the top left of the main
// display (other displays may sit at negative coordinates). On this machine a
// point is one pixel.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ZolmarenScreen::Platform {

using DisplayId = uint32_t;  // 0 = none

struct DisplayPoint {
  double x = 0;
  double y = 0;
};

struct DisplayRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  bool IsEmpty() const { return !(width > 0) || !(height > 0); }
  double MinX() const { return x; }
  double MinY() const { return y; }
  double MaxX() const { return x + width; }
  double MaxY() const { return y + height; }
  // The left and top edges are inside, the right and bottom edges outside.
  bool Contains(DisplayPoint p) const { return !IsEmpty() && p.x >= x && p.x < MaxX() && p.y >= y && p.y < MaxY(); }
  std::string ToString() const;  // "{{x, y}, {w, h}}"
};

struct DisplayMode {
  uint32_t width = 0;        // points
  uint32_t height = 0;
  uint32_t pixelWidth = 0;   // pixels; 0 when the machine does not say
  uint32_t pixelHeight = 0;
  double refreshRate = 0;
  uint64_t modeId = 0;       // the machine's own handle for the mode
};

// Error codes of the configuration transaction and the virtual monitors.
enum class DisplayError : int32_t {
  Ok = 0,
  Failed = 1000,
  IllegalArgument = 1001,
  InvalidConnection = 1002,
  CannotComplete = 1004,
};

// The main display (the primary monitor), 0 when there is no display server.
DisplayId MainDisplayId();
// Every display that shows part of the desktop, main first.
std::vector<DisplayId> ActiveDisplays();
// Bounds in global points; empty when the display is unknown.
DisplayRect DisplayBounds(DisplayId display);
std::optional<DisplayMode> DisplayCopyCurrentMode(DisplayId display);
std::vector<DisplayMode> DisplayCopyAllModes(DisplayId display, bool includeDuplicateLowResolutionModes);
uint32_t DisplayPixelsWide(DisplayId display);
uint32_t DisplayPixelsHigh(DisplayId display);
// The display's name as the machine shows it ("" when unknown).
std::string DisplayName(DisplayId display);
// Pixels per point of the screen showing the display; empty when unknown.
std::optional<double> DisplayBackingScaleFactor(DisplayId display);

// A display configuration transaction: changes take effect together at
// Complete, after which every display stands at its new place. Not copied;
// destroying an open transaction cancels it.
class DisplayConfiguration {
 public:
  DisplayConfiguration();
  ~DisplayConfiguration();
  DisplayConfiguration(const DisplayConfiguration&) = delete;
  DisplayConfiguration& operator=(const DisplayConfiguration&) = delete;

  DisplayError Begin();
  DisplayError ConfigureWithMode(DisplayId display, const DisplayMode& mode);
  DisplayError ConfigureOrigin(DisplayId display, int32_t x, int32_t y);
  DisplayError Complete();
  void Cancel();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Waits up to `timeout` for display-change events of the display server and
// handles them, without running other main-queue work. Returns early once it
// has handled one; true when it did.
bool WaitForDisplayEvents(std::chrono::milliseconds timeout);

// A virtual monitor beside the real ones. Made from a descriptor; it becomes a
// display once settings with its mode are applied, and disappears when the
// object is destroyed (the desktop shrinks back and the displays it moved
// return). At most one mode: the machine has no scaled modes, so a HiDPI
// request gets its full pixel size as a mode of as many points.
class VirtualDisplay {
 public:
  struct Descriptor {
    std::string name;
    uint32_t maxPixelsWide = 0;
    uint32_t maxPixelsHigh = 0;
    double widthMillimeters = 0;
    double heightMillimeters = 0;
    uint32_t serialNum = 0;
    uint32_t productId = 0;
    uint32_t vendorId = 0;
  };
  struct Mode {
    uint32_t width = 0;  // points
    uint32_t height = 0;
    double refreshRate = 60.0;
  };
  struct Settings {
    bool hiDPI = false;
    std::vector<Mode> modes;
  };

  // False when the display server cannot hold virtual monitors.
  static bool Available();
  // Null when the descriptor is unusable or virtual monitors are unavailable.
  static std::unique_ptr<VirtualDisplay> Create(const Descriptor& descriptor);

  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // Shows the monitor with the first mode, right of the desktop, top-aligned
  // with the main display. False when the desktop cannot grow.
  bool ApplySettings(const Settings& settings);
  DisplayId Id() const;  // 0 until settings are applied

  struct Impl;

 private:
  explicit VirtualDisplay(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Input.

// The pointer's position in global points; empty without a display server.
std::optional<DisplayPoint> CurrentPointerLocation();

enum class MouseEventType {
  LeftMouseDown,
  LeftMouseUp,
  RightMouseDown,
  RightMouseUp,
  MouseMoved,
  LeftMouseDragged,
  RightMouseDragged,
};

enum class MouseButton { Left, Right };

// Posts a mouse event at `location` as the user's own input would arrive.
// `clickState` is the number of the click in a multi-click (1 single, 2
// double); see the implementation for how it reaches applications. False
// when the event could not be posted.
bool PostMouseEvent(MouseEventType type, DisplayPoint location, MouseButton button, int64_t clickState);

// The pointer's picture.
struct CursorImage {
  uint64_t serial = 0;  // identity: changes whenever the picture changes
  uint32_t width = 0;   // pixels
  uint32_t height = 0;
  double pointWidth = 0;  // size in points
  double pointHeight = 0;
  double hotSpotX = 0;  // points from the top-left corner
  double hotSpotY = 0;
  std::vector<uint8_t> rgba;  // straight (not premultiplied) alpha, rows of width * 4 bytes
};

// The current cursor picture; empty without a display server or cursor.
std::optional<CursorImage> CopyCurrentCursorImage();

// The user's accessibility cursor size ("mouseDriverCursorSize"), when the
// machine has such a setting apart from the cursor pictures themselves.
std::optional<double> AccessibilityCursorSizePreference();

}  // namespace ZolmarenScreen::Platform
