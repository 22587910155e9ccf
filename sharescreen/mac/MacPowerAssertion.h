#pragma once
// Keeps the display awake while the render window is open. Main thread.

#include <cstdint>

namespace ZolmarenScreen::ShareScreen {

class MacPowerAssertion {
 public:
  MacPowerAssertion() = default;
  ~MacPowerAssertion();
  MacPowerAssertion(const MacPowerAssertion&) = delete;
  MacPowerAssertion& operator=(const MacPowerAssertion&) = delete;

  // True when an assertion is held (already or now).
  bool AcquireDisplaySleepAssertion();
  void Release();
  bool IsActive() const { return assertionId_ != 0; }

 private:
  uint32_t assertionId_ = 0;
};

}  // namespace ZolmarenScreen::ShareScreen
