#pragma once
// The Extend sender's display: a virtual monitor of a chosen size, with the
// best-fitting mode applied, its real geometry measured and placed left or
// right of the main display. All system work runs on the main thread; calls
// from other threads wait for it there.

#include <cstdint>
#include <memory>

#include "sharescreen/mac/MacVirtualDisplayCandidateSizes.h"
#include "sharescreen/mac/MacVirtualDisplayGeometry.h"

namespace ZolmarenScreen::ShareScreen {

class MacVirtualDisplay {
 public:
  MacVirtualDisplay();
  ~MacVirtualDisplay();  // removes the display
  MacVirtualDisplay(const MacVirtualDisplay&) = delete;
  MacVirtualDisplay& operator=(const MacVirtualDisplay&) = delete;

  // Creates the display (removing an earlier one first); false leaves none.
  // Width and height are pixels. The caller must never be a thread the main
  // thread may be waiting for.
  bool Create(uint32_t width, uint32_t height, bool hiDPI, VirtualDisplayPlacement placement);
  void Remove();

  // Not locked: read them on the thread that called Create, after it returned.
  uint32_t DisplayId() const;
  MacVirtualDisplayGeometry Geometry() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The next display serial of the process: never 0, different for every display.
uint32_t NextVirtualDisplaySerial();

}  // namespace ZolmarenScreen::ShareScreen
