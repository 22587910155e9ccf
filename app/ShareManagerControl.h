#pragma once
// The application's share control over the share manager: every operation
// forwards to Share::ShareManager, every event of its listener comes back
// through AppShareListener.

#include <memory>

#include "app/ShareControl.h"

namespace ZolmarenScreen::App {

std::unique_ptr<ShareControl> MakeShareManagerControl();

}  // namespace ZolmarenScreen::App
