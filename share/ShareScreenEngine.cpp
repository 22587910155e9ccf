// The application's engine behind the share manager's interface.

#include "share/ShareScreenEngine.h"

namespace ZolmarenScreen::Share {

std::unique_ptr<ShareScreenEngine> MakeShareScreenEngine() { return nullptr; }

}  // namespace ZolmarenScreen::Share
