#include "sharescreen/mac/MacPowerAssertion.h"

#include "log/ZolmarenLog.h"
#include "platform/PowerServices.h"

namespace ZolmarenScreen::ShareScreen {

MacPowerAssertion::~MacPowerAssertion() { Release(); }

bool MacPowerAssertion::AcquireDisplaySleepAssertion() {
  if (assertionId_ != 0) return true;
  uint32_t id = 0;
  const uint32_t result = Platform::CreateDisplayAwakeAssertion("Zolmaren Screen render window is active", &id);
  if (result != Platform::kPowerResultSuccess || id == 0) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen] display sleep assertion acquire failed result=0x%x", result);
    return false;
  }
  assertionId_ = id;
  ZolmarenLog("[Zolmaren Screen][ShareScreen] display sleep assertion acquired id=%u", id);
  return true;
}

void MacPowerAssertion::Release() {
  if (assertionId_ == 0) return;
  // Forgotten first: the id is gone whether or not the release works.
  const uint32_t id = assertionId_;
  assertionId_ = 0;
  const uint32_t result = Platform::ReleaseDisplayAwakeAssertion(id);
  if (result != Platform::kPowerResultSuccess) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen] display sleep assertion release failed id=%u result=0x%x", id, result);
  } else {
    ZolmarenLog("[Zolmaren Screen][ShareScreen] display sleep assertion released id=%u", id);
  }
}

}  // namespace ZolmarenScreen::ShareScreen
