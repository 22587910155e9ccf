// How long the main thread is held by an Extend rebuild that a viewer asked
// for with a Stream Config and then stopped reading its media: the sender's
// send worker is inside a frame send that does not return while the rebuild
// runs. The engine runs on its test fakes (the virtual display, capture and
// encoder cost nothing), so the figure is the engine's own: the time from the
// posted rebuild's start on the main queue to the new capture's start, over
// alternating sizes. Target: under 100 ms, whatever the viewer does.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "network/Packet.h"
#include "platform/MainQueue.h"
#include "sharescreen/ShareScreenManager.h"
#include "sharescreen/ShareScreenWireFormats.h"
#include "tests/sharescreen/ShareScreenEngineFakes.h"

using namespace ZolmarenScreen;
using namespace ZolmarenScreen::Bench;
using namespace ZolmarenScreen::ShareScreen;
using namespace ZolmarenScreen::ShareScreen::EngineTesting;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(2, std::atoi(argv[1])) : 40;
  EngineFakes fakes;
  ShareScreenManager engine(fakes.Environment());
  RecordingSender viewer;
  viewer.Install(engine);
  ShareScreenConfig config;
  config.width = 2560;
  config.height = 1440;
  if (!engine.StartSender(config)) {
    std::fprintf(stderr, "sender did not start\n");
    return 1;
  }
  uint32_t width = 2560, height = 1440;
  uint64_t captureTime = 1;
  std::vector<double> holdsMs;
  int heldThrough = 0;
  for (int run = 0; run < runs; ++run) {
    // The viewer stops reading: the next frame's send waits.
    viewer.HoldFrames(true);
    DeliverCapturedFrame(*fakes.capture, width, height, captureTime++);
    if (!viewer.WaitForHeldFrame(10s)) {
      std::fprintf(stderr, "no frame reached the send\n");
      return 1;
    }
    const uint32_t nextWidth = run % 2 == 0 ? 1920 : 1600;
    const uint32_t nextHeight = run % 2 == 0 ? 1080 : 900;
    const size_t startsBefore = fakes.log->Count("capture.Start");
    engine.HandleNetworkPacket(
        Network::kControlCommandPacketType,
        MakeShareScreenCommandPayload(MakeShareScreenStreamConfigCommandHeader(nextWidth, nextHeight, 30, 0)), false,
        {});
    const auto start = std::chrono::steady_clock::now();
    const bool rebuilt =
        Platform::PumpMainQueueUntil([&] { return fakes.log->Count("capture.Start") > startsBefore; }, 30s);
    const auto end = std::chrono::steady_clock::now();
    if (!rebuilt) {
      std::fprintf(stderr, "the rebuild did not finish\n");
      return 1;
    }
    holdsMs.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    heldThrough += viewer.WaitForHeldFrame(0ms) ? 1 : 0;
    viewer.HoldFrames(false);
    width = nextWidth;
    height = nextHeight;
  }
  engine.StopSender();
  std::sort(holdsMs.begin(), holdsMs.end());
  const double p50 = holdsMs[holdsMs.size() / 2];
  const double p95 = holdsMs[std::min(holdsMs.size() - 1, holdsMs.size() * 95 / 100)];
  const double worst = holdsMs.back();
  std::printf("extend rebuild with a viewer that stopped reading: runs=%d main-thread hold p50=%.2f ms p95=%.2f ms "
              "max=%.2f ms target<100 ms ratio(max/target)=%.3f sendStillHeldAfterRebuild=%d/%d load=%s\n",
              runs, p50, p95, worst, worst / 100.0, heldThrough, runs, LoadAverage(true).c_str());
  return worst < 100.0 ? 0 : 2;
}
