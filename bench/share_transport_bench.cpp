// Per-frame latency of a share's media path between two share managers on
// [::1]: from the sender's media-packet call to the frame reaching the
// receiving engine, over the RTP session and over the dedicated TCP media
// connection in the same run, for a 1920x1080 60 fps stream at 20 Mbit/s.
// Prints p50, p95, p99 and the process CPU per frame of each, and the ratio
// of RTP to the TCP media connection (the baseline).

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "network/Packet.h"
#include "platform/SystemLog.h"
#include "share/ShareManager.h"
#include "sharescreen/ShareScreenWireFormats.h"

using namespace ZolmarenScreen;
using namespace ZolmarenScreen::Bench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFps = 60;
constexpr double kBitrate = 20e6;
// At kFps this is 10 s of video for each transport.
constexpr int kFrames = 600;

// Just enough engine: it takes a Start Client as the start of a receiver and
// notes when each frame arrives.
class BenchEngine : public Share::ShareScreenEngine {
 public:
  // The manager hands its send functions to the engine. Run keeps a pointer to the engine and
  // calls them itself, taking the place of an encoder.
  void SetPacketSender(PacketSender sender) override { packetSender = std::move(sender); }
  void SetMediaPacketSender(PacketSender sender) override { mediaSender = std::move(sender); }
  void SetCursorStatePacketSender(PacketSender) override {}
  void SetServiceStateHandler(ServiceStateHandler handler) override { serviceState = std::move(handler); }
  void SetRemoteSenderStartStateHandler(RemoteStartStateHandler) override {}
  void SetSessionPeer(const std::string&) override {}
  void HandleControlConnectionClosed() override {}
  bool IsSending() const override { return sending; }
  bool IsReceiving() const override { return receiving; }
  bool IsRemoteSenderStartPending() const override { return false; }
  Share::ShareStartFailure LastStartFailure() const override { return Share::ShareStartFailure::None; }
  void SetStartFailureHandler(StartFailureHandler) override {}
  void ClearLastStartFailure() override {}
  // Negotiation is accepted at once, since no encoder or decoder is involved.
  bool BeginExtendVideoNegotiation(const ShareScreen::ShareScreenConfig&,
                                   const ShareScreen::ShareScreenSenderBegin&) override {
    return true;
  }
  bool BeginMirrorVideoNegotiation(const ShareScreen::ShareScreenConfig&,
                                   const ShareScreen::ShareScreenSenderBegin&) override {
    return true;
  }
  bool RequestRemoteSenderStart(const ShareScreen::ShareScreenConfig&, uint16_t) override { return false; }
  bool RequestRemoteSenderStop() override { return false; }
  void CancelRemoteSenderStart() override {}
  void FailRemoteSenderStart() override {}
  void StopSender() override { sending = false; }
  void StopReceiver() override { receiving = false; }
  void RequestSenderKeyFrame(bool) override {}
  bool RetryStartClientForLegacyTcpMedia() override { return true; }
  bool CurrentNegotiatedVideoFormat(NegotiatedFormat&) const override { return false; }
  void SetVideoInfoEnabled(bool) override {}
  void SetVideoInfoNetworkInterface(const std::string&) override {}
  void SetMaximumNegotiatedChroma(const std::string&) override {}
  // The return value tells the caller whether this engine takes the packet type. A command that
  // does not parse, or is not a Start Client, still counts as taken but leaves receiving
  // unchanged.
  bool HandleNetworkPacket(uint32_t type, const std::vector<uint8_t>& payload, bool, const std::string&) override {
    if (type == Network::kControlCommandPacketType) {
      ShareScreen::ShareScreenCommandHeader command;
      if (ShareScreen::ParseShareScreenCommandPayload(payload, command) &&
          command.command == ShareScreen::ShareScreenCommandType::StartClient) {
        receiving = true;
      }
      return true;
    }
    if (type == Network::kImageFramePacketType) {
      // Only the time is noted; the frame's content is not checked. The lock is needed because Run
      // reads and clears the list from its own thread.
      std::lock_guard lock(mutex);
      arrivals.push_back(Clock::now());
    }
    return type == Network::kImageFramePacketType || type == Network::kCursorDataPacketType ||
           type == Network::kPointerInputPacketType || type == Network::kVideoNegotiationPacketType;
  }

  PacketSender packetSender, mediaSender;
  ServiceStateHandler serviceState;
  std::atomic<bool> sending{false};
  std::atomic<bool> receiving{false};
  std::mutex mutex;
  // Kept in order of arrival, because Run matches entries to sends by position.
  std::vector<Clock::time_point> arrivals;
};

// One second of Annex-B frames: a key picture with SPS and PPS worth 8 average
// frames, then delta pictures; no zero bytes in the payload.
std::vector<std::vector<uint8_t>> MakeSecond(std::mt19937& random) {
  // The average is 41666 bytes, so the key picture gets 333328 and each of the 59 delta pictures
  // (2499960 - 333328) / 59 = 36722. The large key picture is thus paid for by smaller deltas, and
  // the second stays at 20 Mbit/s.
  const size_t average = size_t(kBitrate / 8 / kFps);
  const size_t keySize = average * 8;
  const size_t deltaSize = (average * kFps - keySize) / (kFps - 1);
  std::uniform_int_distribution<int> byteValue(1, 255);
  // The size includes the header byte but not the four-byte start code.
  auto unit = [&](std::vector<uint8_t>& frame, uint8_t header, size_t size) {
    frame.insert(frame.end(), {0, 0, 0, 1, header});
    for (size_t i = 1; i < size; ++i) frame.push_back(uint8_t(byteValue(random)));
  };
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < kFps; ++i) {
    std::vector<uint8_t> frame;
    if (i == 0) {
      unit(frame, 0x67, 24);
      unit(frame, 0x68, 6);
      unit(frame, 0x65, keySize);
    } else {
      unit(frame, 0x41, deltaSize);
    }
    // Frames are wrapped in their wire header here, ahead of the measurement, so building them
    // costs no measured time. The frame index runs from 0 to 59 and repeats when Run replays the
    // second.
    frames.push_back(ShareScreen::MakeShareScreenFramePayload(
        ShareScreen::MakeShareScreenFrameHeader(1, uint32_t(i), 1920, 1080, frame.size(), i == 0), frame));
  }
  return frames;
}

// An all-zero result is what Run returns when setup fails, and main treats zero delivered frames
// as failure.
struct Result {
  double p50 = 0, p95 = 0, p99 = 0, cpuPerFrameMs = 0;
  size_t delivered = 0;
};

// `flags`: the sender's Start Client, which decides the transport.
Result Run(uint32_t flags, const std::vector<std::vector<uint8_t>>& second) {
  // The managers own the engines; these pointers only observe them and are valid while the
  // managers live. The factories fill them in, so each must have run before its pointer is used
  // below.
  BenchEngine* sendEngine = nullptr;
  BenchEngine* receiveEngine = nullptr;
  Share::ShareManagerEnvironment senderEnvironment, receiverEnvironment;
  senderEnvironment.makeEngine = [&] {
    auto engine = std::make_unique<BenchEngine>();
    sendEngine = engine.get();
    return engine;
  };
  receiverEnvironment.makeEngine = [&] {
    auto engine = std::make_unique<BenchEngine>();
    receiveEngine = engine.get();
    return engine;
  };
  // There is no main loop here, so work posted to the main queue is dropped. The benchmark may not
  // depend on anything done that way.
  senderEnvironment.postToMainQueue = receiverEnvironment.postToMainQueue = [](std::function<void()>) {};
  Share::ShareManager receiver(receiverEnvironment), sender(senderEnvironment);
  Share::NetworkStartupConfig config;
  config.includeLoopback = true;
  if (!receiver.InitializeNetwork(config) || !sender.InitializeNetwork(config)) return {};
  // The receiver's port can be asked for only after its network is initialized, so this follows
  // both InitializeNetwork calls.
  if (!sender.StartShareScreenTo({"::1", receiver.LocalTcpPort(), 0, ""}, 0, ShareScreen::ShareScreenConfig{})) return {};
  // The sender "starts": its Start Client goes out once the media connection is up.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Set before the service handler and the Start Client, so that IsSending already answers true
  // when the manager reacts to either.
  sendEngine->sending = true;
  if (sendEngine->serviceState) sendEngine->serviceState(true);
  sendEngine->packetSender(Network::kControlCommandPacketType,
                           ShareScreen::MakeShareScreenCommandPayload(ShareScreen::MakeShareScreenCommandHeader(
                               ShareScreen::ShareScreenCommandType::StartClient, 1920, 1080, 0, flags, 0)));
  // Until the transport is up, frames are refused.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  // The first key picture serves as a probe, offered every 50 ms until it is accepted or 20 s have
  // passed. Setup time therefore stays out of the latencies.
  while (!sendEngine->mediaSender(Network::kImageFramePacketType, second[0])) {
    if (Clock::now() > deadline) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Lets the accepted probe reach the receiver before the list is cleared. If it arrived later,
  // every arrival would be matched to the wrong send.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::lock_guard lock(receiveEngine->mutex);
    receiveEngine->arrivals.clear();
  }
  std::vector<Clock::time_point> sent;
  const double cpuBefore = ProcessCpuSeconds();
  const auto start = Clock::now();
  for (int i = 0; i < kFrames; ++i) {
    // The due time is computed from i, so rounding does not add up: frame 1 is due at 16666 µs and
    // frame 60 at exactly 1000000 µs. The largest product, 599000000, still fits an int.
    std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1'000'000 / kFps));
    // Noted before the call, so time spent inside the sender counts as latency.
    sent.push_back(Clock::now());
    // Replays the same second ten times, so a key picture comes at frames 0, 60, 120 and so on.
    sendEngine->mediaSender(Network::kImageFramePacketType, second[size_t(i % kFps)]);
  }
  // Frames still under way get up to 5 s after the last send; the wait ends early once all have
  // arrived.
  const auto waitEnd = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < waitEnd) {
    std::lock_guard lock(receiveEngine->mutex);
    if (receiveEngine->arrivals.size() >= size_t(kFrames)) break;
  }
  const double cpu = ProcessCpuSeconds() - cpuBefore;
  Result result;
  std::vector<double> latencies;
  {
    std::lock_guard lock(receiveEngine->mutex);
    result.delivered = receiveEngine->arrivals.size();
    // The i-th arrival is taken to be the i-th frame sent, which holds while frames arrive
    // complete and in order. The delivered count in the output shows whether any are missing.
    for (size_t i = 0; i < std::min(sent.size(), receiveEngine->arrivals.size()); ++i) {
      latencies.push_back(std::chrono::duration<double, std::milli>(receiveEngine->arrivals[i] - sent[i]).count());
    }
  }
  sender.StopShareScreen();
  // Must come before the percentiles, because size() - 1 would wrap around on an empty list.
  if (latencies.empty()) return result;
  std::sort(latencies.begin(), latencies.end());
  // With 600 latencies the indexes are 300, 570 and 594; the minimum keeps the index inside the
  // list for any q up to 1.
  const auto at = [&](double q) { return latencies[std::min(latencies.size() - 1, size_t(q * latencies.size()))]; };
  result.p50 = at(0.50);
  result.p95 = at(0.95);
  result.p99 = at(0.99);
  // Sender and receiver run in this one process, so the figure is the cost of both together.
  result.cpuPerFrameMs = cpu * 1000 / kFrames;
  return result;
}

void Print(const char* name, const Result& result) {
  std::printf("%-22s delivered=%4zu/%d  p50=%7.3f ms  p95=%7.3f ms  p99=%7.3f ms  cpu/frame=%6.3f ms (both sides)\n",
              name, result.delivered, kFrames, result.p50, result.p95, result.p99, result.cpuPerFrameMs);
}

}  // namespace

int main() {
  // Discards log output so that logging does not add to the measured times or mix with the
  // results.
  Platform::SetSystemLogSinkForTesting([](std::string_view) {});
  std::mt19937 random(7);
  // Both runs send the same frames, so they differ only in the transport.
  const auto second = MakeSecond(random);
  std::printf("share transport: %d frames of 1920x1080 at %d fps, %.0f Mbit/s, sender media call -> receiving engine\n",
              kFrames, kFps, kBitrate / 1e6);
  // The two flag words, 0x13A and 0x12A, differ in the single bit 0x10, so that bit is what
  // selects the RTP session over TCP media.
  const Result rtp = Run(0x138 | 0x02, second);
  const Result tcp = Run(0x128 | 0x02, second);
  Print("RTP session", rtp);
  Print("TCP media (baseline)", tcp);
  // A failed baseline leaves p50 at 0, and the ratios are then skipped instead of dividing by
  // zero.
  if (tcp.p50 > 0) {
    std::printf("ratio RTP/TCP: p50 %.2fx  p95 %.2fx  p99 %.2fx  cpu %.2fx\n", rtp.p50 / tcp.p50, rtp.p95 / tcp.p95,
                rtp.p99 / tcp.p99, tcp.cpuPerFrameMs > 0 ? rtp.cpuPerFrameMs / tcp.cpuPerFrameMs : 0.0);
  }
  // The exit status reports whether both transports delivered frames at all, not whether they were
  // fast or complete.
  return rtp.delivered > 0 && tcp.delivered > 0 ? 0 : 1;
}
