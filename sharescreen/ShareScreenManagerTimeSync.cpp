// The receiver's measurement of the offset between its clock and the
// sender's, for the overlay's capture-to-display latency. The sender side is
// the command handler's immediate Time Sync Response.
//
// The receiver's requests and their samples are filled in with the receiver
// pipeline; until then a response is logged and ignored.

#include "log/ZolmarenLog.h"
#include "network/Packet.h"
#include "sharescreen/ShareScreenManagerImpl.h"

namespace ZolmarenScreen::ShareScreen {

void ShareScreenManagerImpl::StartReceiverTimeSynchronization() {
  ZolmarenLog("[Zolmaren Screen][ShareScreen][Time Sync] unavailable reason=not-built");
}

void ShareScreenManagerImpl::ResetReceiverTimeSynchronization() {}

void ShareScreenManagerImpl::HandleTimeSyncResponse(const ShareScreenCommandHeader& header, uint64_t) {
  ZolmarenLog("[Zolmaren Screen][ShareScreen][Time Sync] response ignored requestId=%u reason=not-built",
              header.requestId);
}

bool ShareScreenManagerImpl::SendTimeSyncCommand(const ShareScreenCommandHeader& header) {
  auto sender = CopyPacketSender();
  if (!sender) {
    ZolmarenSendLog(
        "[Zolmaren Screen][ShareScreen][Control TCP] packetType=%s command=%@ result=Failed reason=sender-unavailable "
        "requestId=%u",
        "Control Command", CommandName(header.command), header.requestId);
    return false;
  }
  auto payload = MakeShareScreenCommandPayload(header);
  const size_t payloadBytes = payload.size();
  const bool sent = !payload.empty() && sender(Network::kControlCommandPacketType, std::move(payload));
  if (sent) lastSendMs.store(EngineNowMs());
  ZolmarenSendLog(
      "[Zolmaren Screen][ShareScreen][Control TCP] packetType=%s command=%@ result=%@ version=%u payloadBytes=%zu "
      "requestId=%u",
      "Control Command", CommandName(header.command), sent ? "Sent" : "Failed", header.version, payloadBytes,
      header.requestId);
  return sent;
}

}  // namespace ZolmarenScreen::ShareScreen
