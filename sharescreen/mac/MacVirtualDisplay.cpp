/*
 * Creates, configures, measures, places and removes one virtual monitor. The public calls hop to
 * the main queue and wait there, so the steps that change the display and its recorded state run
 * on one thread. Creation goes in a fixed order: drop the old display, create the new one, wait
 * for a usable mode, apply it, measure the resulting geometry, then set the position. A failure
 * before placement removes the display and returns false, whereas a failed placement is only
 * logged. The accessors read the recorded state directly, without that hop.
 */
#include "sharescreen/mac/MacVirtualDisplay.h"

#include <atomic>
#include <random>
#include <thread>

#include "log/ZolmarenLog.h"
#include "platform/DisplayServices.h"
#include "platform/MainQueue.h"

namespace ZolmarenScreen::ShareScreen {
namespace {

// Also the key by which creation looks the display up when the object reports no id, so the
// descriptor and that search must use the same text.
constexpr const char* kVirtualDisplayName = "Zolmaren Screen";
constexpr uint32_t kProductId = 48385;  // 0xBD01
constexpr uint32_t kVendorId = 505;     // 0x01F9
// Each attempt is followed by a wait of up to about 100 ms, so creation may hold the main thread
// for some two seconds here and two more while measuring. The waiting message spells out the 20
// and has to change along with this value.
constexpr int kModeAttempts = 20;
constexpr int kMeasurements = 20;

const char* PlacementName(VirtualDisplayPlacement placement) {
  return placement == VirtualDisplayPlacement::Left ? "left" : "right";
}

// One beat of waiting for the display server to register a change. On the
// main thread it handles display events (returning early once it has), and
// runs no other main-queue work; elsewhere it sleeps.
void WaitForDisplayRegistrationTick() {
  if (Platform::IsMainThread()) {
    Platform::WaitForDisplayEvents(std::chrono::milliseconds(100));
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

// Counts up from a random start chosen once per process. The counter is atomic, so concurrent
// callers get different numbers. It may wrap: after 0xFFFFFFFF the next fetch gives 0, which is
// skipped, and the caller receives 1.
uint32_t NextVirtualDisplaySerial() {
  static std::atomic<uint32_t> nextSerial{[] {
    std::random_device random;
    return uint32_t(random());
  }()};
  uint32_t serial = nextSerial.fetch_add(1);
  while (serial == 0) serial = nextSerial.fetch_add(1);
  return serial;
}

// The display object owns the monitor, and the id and geometry describe it. The three are cleared
// together, so an id or a geometry does not outlive its display.
struct MacVirtualDisplay::Impl {
  std::unique_ptr<Platform::VirtualDisplay> display;
  uint32_t displayId = 0;
  MacVirtualDisplayGeometry geometry;

  void Reset() {
    display.reset();
    displayId = 0;
    geometry = MacVirtualDisplayGeometry{};
  }

  // Does nothing without a display, so creation and its failure paths can call it freely. The id
  // is logged first because Reset clears it.
  void RemoveOnMain() {
    if (display == nullptr) return;
    ZolmarenLog("[Zolmaren Screen][ShareScreen] remove virtual display id=%u", displayId);
    Reset();
  }

  bool CreateOnMain(uint32_t width, uint32_t height, bool hiDPI, VirtualDisplayPlacement placement);
  void Place(VirtualDisplayPlacement placement);
};

// Runs on the main thread and blocks it until the display is ready or given up. Until the new
// object is moved into the member, an early return destroys it through its local owner; after
// that, each failure path has to call RemoveOnMain.
bool MacVirtualDisplay::Impl::CreateOnMain(uint32_t width, uint32_t height, bool hiDPI,
                                          VirtualDisplayPlacement placement) {
  // Comes before the availability check, so even a failed call leaves no earlier display behind.
  RemoveOnMain();
  if (!Platform::VirtualDisplay::Available()) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen] CGVirtualDisplay is unavailable on this macOS version");
    return false;
  }
  const VirtualDisplayRequest request = MakeVirtualDisplayRequest(width, height, hiDPI);
  // The request's own flag is used from here on, not the argument, so that the settings and the
  // logs agree with the sizes in the same request.
  const bool hiDPIRequested = request.hiDPI;

  Platform::VirtualDisplay::Descriptor descriptor;
  descriptor.name = kVirtualDisplayName;
  descriptor.maxPixelsWide = request.pixelWidth;
  descriptor.maxPixelsHigh = request.pixelHeight;
  // Converts pixels to millimetres at the requested density: 2000 pixels at 200 per inch give 2000
  // * 25.4 / 200 = 254 mm.
  descriptor.widthMillimeters = request.pixelWidth * 25.4 / request.pixelsPerInch;
  descriptor.heightMillimeters = request.pixelHeight * 25.4 / request.pixelsPerInch;
  descriptor.serialNum = NextVirtualDisplaySerial();
  descriptor.productId = kProductId;
  descriptor.vendorId = kVendorId;
  ZolmarenLog(
      "[Zolmaren Screen][ShareScreen] creating virtual display vendorID=%u(0x%04x) productID=%u(0x%04x) "
      "serialNum=%u(0x%08x) requested=%ux%u descriptor=%ux%u hiDPI=%@",
      kVendorId, kVendorId, kProductId, kProductId, descriptor.serialNum, descriptor.serialNum, request.modeWidth,
      request.modeHeight, request.pixelWidth, request.pixelHeight, hiDPIRequested);

  auto created = Platform::VirtualDisplay::Create(descriptor);
  if (created == nullptr) {
    ZolmarenLog(
        "[Zolmaren Screen][ShareScreen] failed to create CGVirtualDisplay descriptor vendorID=%u productID=%u "
        "serialNum=%u",
        kVendorId, kProductId, descriptor.serialNum);
    return false;
  }
  Platform::VirtualDisplay::Settings settings;
  settings.hiDPI = hiDPIRequested;
  // The only mode offered has the request's mode size, which is kept apart from the pixel size
  // that limits the descriptor.
  settings.modes.push_back({request.modeWidth, request.modeHeight, 60.0});
  if (!created->ApplySettings(settings)) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen] CGVirtualDisplay applySettings failed");
    return false;
  }
  display = std::move(created);
  displayId = display->Id();
  ZolmarenLog(
      "[Zolmaren Screen][ShareScreen] virtual display object created id=%u vendorID=%u productID=%u serialNum=%u "
      "requested=%ux%u descriptor=%ux%u mode=%ux%u ppi=%.0f hiDPI=%@ placement=%@",
      displayId, kVendorId, kProductId, descriptor.serialNum, request.modeWidth, request.modeHeight,
      request.pixelWidth, request.pixelHeight, request.modeWidth, request.modeHeight, request.pixelsPerInch,
      hiDPIRequested, PlacementName(placement));

  // Wait for a usable mode.
  std::optional<Platform::DisplayMode> chosen;
  // Remembers whether the selection called its mode exact; the measurement further down takes this
  // as an input.
  bool exact = false;
  for (int attempt = 1; attempt <= kModeAttempts; ++attempt) {
    // Without an id from the object, the active displays are searched by name, again on each
    // attempt until one matches.
    if (displayId == 0) {
      for (Platform::DisplayId id : Platform::ActiveDisplays())
        if (Platform::DisplayName(id) == kVirtualDisplayName) displayId = id;
    }
    if (displayId != 0) {
      const auto modes = Platform::DisplayCopyAllModes(displayId, true);
      if (auto best = SelectVirtualDisplayMode(modes, request)) {
        // Copied out, since the list ends with this pass of the loop.
        chosen = modes[best->index];
        exact = best->exact;
        break;
      }
    }
    // Only the first and last attempts are logged, which keeps a slow start from filling the log.
    if (attempt == 1 || attempt == kModeAttempts) {
      ZolmarenLog(
          "[Zolmaren Screen][ShareScreen] waiting for usable virtual display mode id=%u attempt=%d/20 "
          "requested=%ux%u descriptor=%ux%u",
          displayId, attempt, request.modeWidth, request.modeHeight, request.pixelWidth, request.pixelHeight);
    }
    WaitForDisplayRegistrationTick();
    // The loop ends either by the break above, with a mode chosen, or by the return here. That is
    // why the chosen mode can be dereferenced below without a check.
    if (attempt == kModeAttempts) {
      ZolmarenLog(
          "[Zolmaren Screen][ShareScreen] virtual display creation timed out waiting for a usable mode id=%u "
          "requested=%ux%u descriptor=%ux%u",
          displayId, request.modeWidth, request.modeHeight, request.pixelWidth, request.pixelHeight);
      RemoveOnMain();
      return false;
    }
  }

  // Apply the chosen mode.
  {
    // The braces end this configuration's lifetime before Place begins one of its own.
    Platform::DisplayConfiguration configuration;
    const Platform::DisplayError begin = configuration.Begin();
    Platform::DisplayError error = Platform::DisplayError::Ok;
    if (begin != Platform::DisplayError::Ok) {
      ZolmarenLog("[Zolmaren Screen][ShareScreen] CGBeginDisplayConfiguration for mode failed error=%d",
                  int32_t(begin));
    } else {
      error = configuration.ConfigureWithMode(displayId, *chosen);
      if (error != Platform::DisplayError::Ok) {
        // Once begun, a configuration is either cancelled or completed: a refused mode is
        // cancelled, and only an accepted one is committed.
        configuration.Cancel();
      } else {
        error = configuration.Complete();
      }
      if (error != Platform::DisplayError::Ok) {
        ZolmarenLog(
            "[Zolmaren Screen][ShareScreen] CGConfigureDisplayWithDisplayMode failed id=%u selectedMode=%ux%u "
            "selectedPixel=%ux%u error=%d",
            displayId, chosen->width, chosen->height, chosen->pixelWidth != 0 ? chosen->pixelWidth : chosen->width,
            chosen->pixelHeight != 0 ? chosen->pixelHeight : chosen->height, int32_t(error));
      }
    }
    // Both values are needed, because a failed begin skips the block that sets error and leaves it
    // at Ok.
    if (begin != Platform::DisplayError::Ok || error != Platform::DisplayError::Ok) {
      ZolmarenLog(
          "[Zolmaren Screen][ShareScreen] virtual display creation aborted: selected mode could not be applied id=%u",
          displayId);
      RemoveOnMain();
      return false;
    }
  }

  // Measure what the system made of it.
  for (int measurement = 1; measurement <= kMeasurements; ++measurement) {
    // Waits before the first measurement too, as the mode was applied only just now. Each pass
    // overwrites the geometry, and the first usable one ends the loop; otherwise the last one
    // measured is logged and rejected below.
    WaitForDisplayRegistrationTick();
    geometry = MeasureVirtualDisplayGeometry(Platform::DisplayCopyCurrentMode(displayId),
                                             Platform::DisplayBackingScaleFactor(displayId), request, exact);
    if (geometry.IsUsable()) break;
  }
  ZolmarenLog(
      "[Zolmaren Screen][ShareScreen] virtual display selectedMode=%ux%u selectedPixel=%ux%u exact=%@ "
      "twoXPixelMode=%@ backingScale=%.2f useHiDPICapture=%@ capture=%ux%u requested=%ux%u descriptor=%ux%u "
      "applied=YES",
      geometry.modeWidth, geometry.modeHeight, geometry.pixelWidth, geometry.pixelHeight, geometry.exact,
      geometry.twoXPixelMode, geometry.backingScale, geometry.useHiDPICapture, geometry.captureWidth,
      geometry.captureHeight, geometry.requestedWidth, geometry.requestedHeight, geometry.descriptorWidth,
      geometry.descriptorHeight);
  if (!geometry.IsUsable()) {
    ZolmarenLog(
        "[Zolmaren Screen][ShareScreen] virtual display creation aborted: geometry remained invalid id=%u "
        "mode=%ux%u pixel=%ux%u capture=%ux%u",
        displayId, geometry.modeWidth, geometry.modeHeight, geometry.pixelWidth, geometry.pixelHeight,
        geometry.captureWidth, geometry.captureHeight);
    RemoveOnMain();
    Reset();
    return false;
  }

  // Returns no result on purpose of the flow here: if placement is skipped or fails, the display
  // stays usable and creation still succeeds.
  Place(placement);
  ZolmarenLog(
      "[Zolmaren Screen][ShareScreen] virtual display created id=%u size=%ux%u mode=%ux%u pixel=%ux%u "
      "capture=%ux%u hiDPI=%@ placement=%@",
      displayId, request.pixelWidth, request.pixelHeight, geometry.modeWidth, geometry.modeHeight,
      geometry.pixelWidth, geometry.pixelHeight, geometry.captureWidth, geometry.captureHeight, hiDPIRequested,
      PlacementName(placement));
  return true;
}

// Moves the display beside the main one in a configuration of its own. It must run after the mode
// is applied, because the origin is worked out from the display's current bounds.
void MacVirtualDisplay::Impl::Place(VirtualDisplayPlacement placement) {
  if (displayId == 0) return;
  const Platform::DisplayRect main = Platform::DisplayBounds(Platform::MainDisplayId());
  const Platform::DisplayRect bounds = Platform::DisplayBounds(displayId);
  // An empty rectangle gives no edge or size to place against, so the position is left alone.
  if (main.IsEmpty() || bounds.IsEmpty()) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen] virtual display placement skipped main=%@ virtual=%@",
                main.ToString(), bounds.ToString());
    return;
  }
  const auto [x, y] = VirtualDisplayPlacementOrigin(main, bounds, placement);
  Platform::DisplayConfiguration configuration;
  const Platform::DisplayError begin = configuration.Begin();
  if (begin != Platform::DisplayError::Ok) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen] CGBeginDisplayConfiguration failed error=%d", int32_t(begin));
    return;
  }
  Platform::DisplayError error = configuration.ConfigureOrigin(displayId, x, y);
  if (error != Platform::DisplayError::Ok) {
    configuration.Cancel();
  } else {
    error = configuration.Complete();
  }
  if (error != Platform::DisplayError::Ok) {
    ZolmarenLog(
        "[Zolmaren Screen][ShareScreen] virtual display placement failed id=%u placement=%@ origin=%dx%d error=%d",
        displayId, PlacementName(placement), x, y, int32_t(error));
    return;
  }
  // Both rectangles were read before the move, so the virtual one logged here does not show the
  // new origin.
  ZolmarenLog("[Zolmaren Screen][ShareScreen] virtual display placed id=%u placement=%@ origin=%dx%d main=%@ virtual=%@",
              displayId, PlacementName(placement), x, y, main.ToString(), bounds.ToString());
}

MacVirtualDisplay::MacVirtualDisplay() : impl_(std::make_unique<Impl>()) {}

MacVirtualDisplay::~MacVirtualDisplay() {
  // Without a display there is nothing to hand to the main thread, which may
  // no longer be running its queue when the owner goes away.
  if (impl_->display != nullptr) Remove();
}

// Waits until the work on the main queue is done, which is what lets the lambda capture the
// arguments and the result by reference.
bool MacVirtualDisplay::Create(uint32_t width, uint32_t height, bool hiDPI, VirtualDisplayPlacement placement) {
  bool created = false;
  Platform::RunOnMainQueueSync([&] { created = impl_->CreateOnMain(width, height, hiDPI, placement); });
  return created;
}

// Also waits for the main queue, so the display has been released when this returns. Calling it
// with no display is harmless.
void MacVirtualDisplay::Remove() {
  Platform::RunOnMainQueueSync([&] { impl_->RemoveOnMain(); });
}

// 0 when there is no display, as after Remove or a failed Create.
uint32_t MacVirtualDisplay::DisplayId() const { return impl_->displayId; }

// Returns a copy, which a later Create or Remove does not change.
MacVirtualDisplayGeometry MacVirtualDisplay::Geometry() const { return impl_->geometry; }

}  // namespace ZolmarenScreen::ShareScreen
