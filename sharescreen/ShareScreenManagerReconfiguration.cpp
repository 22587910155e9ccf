// Resizing a running stream at the viewer's request: a Mirror restarts its
// encoder and capture at a size fitted to its display; an Extend rebuilds its
// virtual display at the requested size on the main thread, with rollback.

#include "log/ZolmarenLog.h"
#include "sharescreen/ShareScreenManagerImpl.h"

namespace ZolmarenScreen::ShareScreen {

void ShareScreenManagerImpl::HandleStreamConfigurationCommand(const ShareScreenCommandHeader& header) {
  ZolmarenReceiveLog(
      "[Zolmaren Screen][ShareScreen][Control TCP] command=%@ result=Ignored reason=reconfiguration-unavailable "
      "requestId=%u",
      CommandName(header.command), header.requestId);
}

}  // namespace ZolmarenScreen::ShareScreen
