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

void ShareScreenManagerImpl::ResetReceiverTimeSynchronization() {
  {
    Platform::MutexLock lock(timeSyncMutex);
    pendingTimeSyncRequestId = 0;
    pendingTimeSyncT1 = 0;
    timeSyncAccumulator.Reset();
  }
  timeSynchronized.store(false);
  timeSyncOffsetUs.store(0);
  timeSyncRoundTripUs.store(0);
}

void ShareScreenManagerImpl::StartReceiverTimeSynchronization() {
  ResetReceiverTimeSynchronization();
  ZolmarenLog("[Zolmaren Screen][ShareScreen][Time Sync] started samples=%u", uint32_t(kTimeSyncSamples));
  SendNextTimeSyncRequest();
}

void ShareScreenManagerImpl::SendNextTimeSyncRequest() {
  uint32_t id = 0;
  uint64_t t1 = 0;
  size_t sampleNumber = 0;
  {
    Platform::MutexLock lock(timeSyncMutex);
    if (!receiving.load() || pendingTimeSyncRequestId != 0 || timeSyncAccumulator.IsComplete()) return;
    id = ++timeSyncRequestCounter;
    if (id == 0) id = ++timeSyncRequestCounter;
    t1 = EngineNowUs();
    pendingTimeSyncRequestId = id;
    pendingTimeSyncT1 = t1;
    sampleNumber = timeSyncAccumulator.SampleCount() + 1;
  }
  const auto header = MakeShareScreenTimeSyncCommandHeader(ShareScreenCommandType::TimeSyncRequest, id, t1, 0, 0);
  if (SendTimeSyncCommand(header)) return;
  {
    Platform::MutexLock lock(timeSyncMutex);
    if (pendingTimeSyncRequestId == id) {
      pendingTimeSyncRequestId = 0;
      pendingTimeSyncT1 = 0;
    }
  }
  ZolmarenLog("[Zolmaren Screen][ShareScreen][Time Sync] stopped reason=request-send-failed sample=%u",
              uint32_t(sampleNumber));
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
  ShareScreenTimeSyncSample sample;
  ShareScreenTimeSyncSample best;
  size_t count = 0;
  bool complete = false;
  {
    Platform::MutexLock lock(timeSyncMutex);
    if (!receiving.load() || header.requestId == 0 || header.requestId != pendingTimeSyncRequestId ||
        header.t1 != pendingTimeSyncT1) {
      const uint32_t pending = pendingTimeSyncRequestId;
      lock.unlock();
      ZolmarenReceiveLog("[Zolmaren Screen][ShareScreen][Time Sync] response ignored requestId=%u pendingRequestId=%u",
                         header.requestId, pending);
      return;
    }
    const bool valid = CalculateShareScreenTimeSyncSample(pendingTimeSyncT1, header.t2, header.t3, arrivalUs, sample);
    pendingTimeSyncRequestId = 0;
    pendingTimeSyncT1 = 0;
    if (!valid) {
      lock.unlock();
      ZolmarenReceiveLog("[Zolmaren Screen][ShareScreen][Time Sync] response rejected requestId=%u "
                         "reason=invalid-timestamps",
                         header.requestId);
      return;
    }
    if (!timeSyncAccumulator.AddSample(sample)) return;
    count = timeSyncAccumulator.SampleCount();
    complete = timeSyncAccumulator.IsComplete();
    if (complete && timeSyncAccumulator.BestSample(best)) {
      timeSyncOffsetUs.store(best.offset);
      timeSyncRoundTripUs.store(best.rtt);
      timeSynchronized.store(true);
    }
  }
  ZolmarenReceiveLog("[Zolmaren Screen][ShareScreen][Time Sync] sample=%u/%u rtt=%.3fms offset=%.3fms",
                     uint32_t(count), uint32_t(kTimeSyncSamples), Milliseconds(double(sample.rtt)),
                     Milliseconds(double(sample.offset)));
  if (complete) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen][Time Sync] completed samples=%u bestRtt=%.3fms "
                "senderMinusReceiver=%.3fms",
                uint32_t(kTimeSyncSamples), Milliseconds(double(best.rtt)), Milliseconds(double(best.offset)));
  } else {
    SendNextTimeSyncRequest();
  }
}

}  // namespace ZolmarenScreen::ShareScreen
