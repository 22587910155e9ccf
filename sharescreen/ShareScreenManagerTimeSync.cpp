// The receiver's measurement of the sender's clock: five request/response
// exchanges back to back after each receiver start, the one with the shortest
// round trip kept, so that the overlay can show capture-to-display latency.

#include "log/ZolmarenLog.h"
#include "network/Packet.h"
#include "sharescreen/ShareScreenManagerImpl.h"

namespace ZolmarenScreen::ShareScreen {

namespace {
constexpr const char* kControlCommandName = "Control Command";

double Milliseconds(double microseconds) { return microseconds / 1000.0; }
}  // namespace

void ShareScreenManagerImpl::ResetReceiverTimeSynchronization() { timeSync.Reset(); }

void ShareScreenManagerImpl::StartReceiverTimeSynchronization() {
  ResetReceiverTimeSynchronization();
  ZolmarenLog("[Zolmaren Screen][ShareScreen][Time Sync] started samples=%u", uint32_t(timeSync.Samples()));
  SendNextTimeSyncRequest();
}

void ShareScreenManagerImpl::SendNextTimeSyncRequest() {
  if (!receiving.load()) return;
  const uint64_t t1 = EngineNowUs();
  const auto request = timeSync.NextRequest(t1);
  if (!request) return;
  const auto header =
      MakeShareScreenTimeSyncCommandHeader(ShareScreenCommandType::TimeSyncRequest, request->requestId, t1, 0, 0);
  if (SendTimeSyncCommand(header)) return;
  timeSync.RequestNotSent(request->requestId);
  ZolmarenLog("[Zolmaren Screen][ShareScreen][Time Sync] stopped reason=request-send-failed sample=%u",
              uint32_t(request->sampleNumber));
}

bool ShareScreenManagerImpl::SendTimeSyncCommand(const ShareScreenCommandHeader& header) {
  auto sender = CopyPacketSender();
  if (!sender) {
    ZolmarenSendLog(
        "[Zolmaren Screen][ShareScreen][Control TCP] packetType=%s command=%@ result=Failed "
        "reason=sender-unavailable requestId=%u",
        kControlCommandName, CommandName(header.command), header.requestId);
    return false;
  }
  auto payload = MakeShareScreenCommandPayload(header);
  const size_t payloadBytes = payload.size();
  const bool sent = !payload.empty() && sender(Network::kControlCommandPacketType, std::move(payload));
  if (sent) lastSendMs.store(EngineNowMs());
  ZolmarenSendLog(
      "[Zolmaren Screen][ShareScreen][Control TCP] packetType=%s command=%@ result=%@ version=%u payloadBytes=%zu "
      "requestId=%u",
      kControlCommandName, CommandName(header.command), sent ? "Sent" : "Failed", header.version, payloadBytes,
      header.requestId);
  return sent;
}

void ShareScreenManagerImpl::HandleTimeSyncResponse(const ShareScreenCommandHeader& header, uint64_t arrivalUs) {
  using Kind = ShareScreenTimeSyncSession::Response::Kind;
  const auto response = receiving.load()
                            ? timeSync.TakeResponse(header.requestId, header.t1, header.t2, header.t3, arrivalUs)
                            : ShareScreenTimeSyncSession::Response{};
  switch (response.kind) {
    case Kind::Ignored:
      ZolmarenReceiveLog("[Zolmaren Screen][ShareScreen][Time Sync] response ignored requestId=%u pendingRequestId=%u",
                         header.requestId, response.pendingRequestId);
      return;
    case Kind::Rejected:
      ZolmarenReceiveLog("[Zolmaren Screen][ShareScreen][Time Sync] response rejected requestId=%u "
                         "reason=invalid-timestamps",
                         header.requestId);
      return;
    case Kind::Full:
      return;
    case Kind::Counted:
      break;
  }
  const uint32_t samples = uint32_t(timeSync.Samples());
  ZolmarenReceiveLog("[Zolmaren Screen][ShareScreen][Time Sync] sample=%u/%u rtt=%.3fms offset=%.3fms",
                     uint32_t(response.count), samples, Milliseconds(double(response.sample.rtt)),
                     Milliseconds(double(response.sample.offset)));
  if (response.complete) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen][Time Sync] completed samples=%u bestRtt=%.3fms "
                "senderMinusReceiver=%.3fms",
                samples, Milliseconds(double(response.best.rtt)), Milliseconds(double(response.best.offset)));
  } else {
    SendNextTimeSyncRequest();
  }
}

}  // namespace ZolmarenScreen::ShareScreen
