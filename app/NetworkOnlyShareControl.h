#pragma once
// The share control of a build without the share session: it runs the
// network (TCP server, UDP socket, probe answers) so that this machine is
// found and reachable, and refuses every share start.

#include <memory>

#include "app/ShareControl.h"

namespace ZolmarenScreen::App {

std::unique_ptr<ShareControl> MakeNetworkOnlyShareControl();

}  // namespace ZolmarenScreen::App
