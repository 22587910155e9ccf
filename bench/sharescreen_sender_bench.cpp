// The sender's frame path as the engine runs it: capture -> encode worker ->
// encoder -> send worker -> media-packet sender, mirroring a display whose
// content moves. For 1920x1080 at 60 fps and 3840x2160 at 30 fps, H.264 and
// HEVC, 4:2:0 and 4:4:4: frames per second sent, capture-to-sent latency per
// frame (the capture time from the frame's SEI to the media-packet sender's
// call) at p50/p95/p99, and CPU time per frame of the whole process.
//
// Baseline in the same run: ffmpeg's x11grab of the same display into libx264
// with -preset ultrafast -tune zerolatency (frames per second and CPU time per
// frame). Target: 1080p60 H.264 4:2:0 at 60 fps sustained, p50 <= 8 ms,
// p99 <= 16 ms, CPU <= 1 core.
//
// First, the engine's own share of the path: the same frame path with a
// capture and an encoder that cost nothing (the test fakes), frames handed in
// at 60 per second; what it adds per frame is what the engine costs.
//
// Starts its own Xvfb for each size and a small window that keeps changing;
// needs Xvfb, python3 with tkinter and ffmpeg on the PATH.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "network/Packet.h"
#include "platform/AccessRights.h"
#include "platform/Clock.h"
#include "platform/DisplayServices.h"
#include "platform/MainQueue.h"
#include "sharescreen/ShareScreenManager.h"
#include "sharescreen/ShareScreenWireFormats.h"
#include "sharescreen/mac/MacVideoFormat.h"
#include "tests/sharescreen/ShareScreenEngineFakes.h"

using namespace ZolmarenScreen;
using namespace ZolmarenScreen::Bench;
using namespace ZolmarenScreen::ShareScreen;
using namespace std::chrono_literals;


namespace {

constexpr auto kWarmUp = 500ms;
constexpr auto kRun = 4s;

// A full-screen canvas with boxes that move every frame.
const char* kPainter = R"(
import tkinter, sys
w, h = int(sys.argv[1]), int(sys.argv[2])
root = tkinter.Tk(); root.overrideredirect(True); root.geometry(f"{w}x{h}+0+0")
c = tkinter.Canvas(root, width=w, height=h, background="#203040", highlightthickness=0); c.pack()
boxes = [c.create_rectangle(0, 0, w // 8, h // 8, fill=col, outline="") for col in ("#e04030", "#30c060", "#f0d020", "#4070f0")]
text = c.create_text(w // 2, h // 2, text="0", fill="white", font=("Helvetica", 48))
n = 0
def step():
    global n
    n += 1
    for i, b in enumerate(boxes):
        x = (n * (7 + 3 * i)) % (w - w // 8); y = (n * (5 + 2 * i) + i * h // 5) % (h - h // 8)
        c.coords(b, x, y, x + w // 8, y + h // 8)
    c.itemconfigure(text, text=str(n))
    root.after(15, step)
step(); root.mainloop()
)";

struct Case {
  uint32_t width, height, fps;
  bool hevc;
  const char* chroma;
};

struct Result {
  double fps = 0;
  double cpuMsPerFrame = 0;
  double p50 = 0, p95 = 0, p99 = 0;  // ms
};

double Percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

Result RunEngine(const Case& c) {
  std::mutex mutex;
  std::vector<double> latencies;
  bool measuring = false;
  int frames = 0;
  ShareScreenManager engine;
  auto send = [&](uint32_t type, std::vector<uint8_t> payload) {
    if (type != Network::kImageFramePacketType) return true;
    const uint64_t now = Platform::MonotonicMicroseconds();
    ShareScreenFrameHeader header;
    const uint8_t* data = nullptr;
    size_t size = 0;
    if (!ParseShareScreenFramePayload(payload, header, data, size)) return true;
    const uint64_t captured = ExtractCaptureTimestampSEI(ShareScreenCodec(header.codec), data, size);
    std::lock_guard lock(mutex);
    if (!measuring) return true;
    ++frames;
    if (captured != 0 && now >= captured) latencies.push_back(double(now - captured) / 1000.0);
    return true;
  };
  engine.SetPacketSender(send);
  engine.SetMediaPacketSender(send);
  engine.SetCursorStatePacketSender(send);

  ShareScreenConfig config;
  config.virtualDisplay = false;
  config.width = c.width;
  config.height = c.height;
  config.fps = c.fps;
  config.cursor = false;
  config.videoInfo = true;  // the SEI carries the capture time
  config.negotiated = true;  // exactly this codec, chroma and size
  config.transport = "tcp-media-v1";
  config.forceH264 = !c.hevc;
  config.chroma = c.chroma;
  config.profile = VideoProfileForCodecChroma(c.hevc ? "h265" : "h264", c.chroma);
  config.bitrate = ShareScreenBitrateForSize(c.width, c.height, config.bitrateCap);
  if (!engine.StartSender(config)) return {};
  Platform::PumpMainQueueFor(kWarmUp);
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  {
    std::lock_guard lock(mutex);
    measuring = true;
  }
  const auto start = std::chrono::steady_clock::now();
  Platform::PumpMainQueueFor(kRun);
  Result result;
  {
    std::lock_guard lock(mutex);
    measuring = false;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    getrusage(RUSAGE_SELF, &after);
    if (frames == 0) return {};
    result.fps = frames / seconds;
    result.cpuMsPerFrame = (CpuSeconds(after) - CpuSeconds(before)) * 1000.0 / frames;
    result.p50 = Percentile(latencies, 0.50);
    result.p95 = Percentile(latencies, 0.95);
    result.p99 = Percentile(latencies, 0.99);
  }
  engine.StopSender();
  return result;
}

Result RunFfmpeg(const std::string& display, const Case& c) {
  const std::string log = "/tmp/zm-bench-ffmpeg-" + std::to_string(getpid()) + ".log";
  const double seconds = std::chrono::duration<double>(kRun).count();
  pid_t pid = Spawn({"ffmpeg", "-nostdin", "-hide_banner", "-f", "x11grab", "-framerate", std::to_string(c.fps),
                     "-video_size", std::to_string(c.width) + "x" + std::to_string(c.height), "-i", display, "-t",
                     std::to_string(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
                     "-pix_fmt", std::string(c.chroma) == "444" ? "yuv444p" : "yuv420p", "-f", "null", "-"},
                    log.c_str());
  if (pid < 0) return {};
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  FILE* in = fopen(log.c_str(), "r");
  int frames = 0;
  if (in != nullptr) {
    char buffer[4096];
    std::string text;
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, in)) > 0) text.append(buffer, n);
    fclose(in);
    auto at = text.rfind("frame=");
    if (at != std::string::npos) frames = std::atoi(text.c_str() + at + 6);
  }
  std::filesystem::remove(log);
  if (frames <= 0) return {};
  return {frames / seconds, CpuSeconds(usage) * 1000.0 / frames};
}

// Usage: zmb_sharescreen_sender [--engine-only]

// The engine alone: fake capture and encoder, real workers and frame path.
void RunEngineAlone() {
  EngineTesting::EngineFakes fakes;
  fakes.encoder->outputBytes = 60'000;  // a typical 1080p delta frame
  std::mutex mutex;
  std::vector<double> latencies;
  ShareScreenManager engine(fakes.Environment());
  auto send = [&](uint32_t type, std::vector<uint8_t> payload) {
    if (type != Network::kImageFramePacketType) return true;
    const uint64_t now = Platform::MonotonicMicroseconds();
    ShareScreenFrameHeader header;
    const uint8_t* data = nullptr;
    size_t size = 0;
    if (!ParseShareScreenFramePayload(payload, header, data, size)) return true;
    const uint64_t captured = ExtractCaptureTimestampSEI(ShareScreenCodec(header.codec), data, size);
    std::lock_guard lock(mutex);
    if (captured != 0 && now >= captured) latencies.push_back(double(now - captured));
    return true;
  };
  engine.SetPacketSender(send);
  engine.SetMediaPacketSender(send);
  ShareScreenConfig config;
  config.width = 1920;
  config.height = 1080;
  config.videoInfo = true;
  config.cursor = false;
  if (!engine.StartSender(config)) {
    std::printf("engine alone: no start\n");
    return;
  }
  EngineScreenCapture::FrameHandler handler;
  {
    std::lock_guard lock(fakes.capture->mutex);
    handler = fakes.capture->handler;
  }
  auto surface = Platform::PixelBuffer::Create(Platform::PixelFormat::YUV420BiPlanarFullRange, 1920, 1080);
  constexpr int kFrames = 600;
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames; ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(16'667) * i);
    handler(surface, Platform::MonotonicMicroseconds());
  }
  std::this_thread::sleep_for(50ms);
  getrusage(RUSAGE_SELF, &after);
  engine.StopSender();
  std::lock_guard lock(mutex);
  const size_t sent = latencies.size();
  const double cpu = (CpuSeconds(after) - CpuSeconds(before)) * 1e6 / kFrames;
  std::printf("engine alone, 1080p60, 60 kB frames: sent %zu/%d, capture-to-sent p50 %.0f us p95 %.0f us p99 %.0f us, "
              "CPU %.0f us/frame (fake capture and encoder: the engine's own cost)\n",
              sent, kFrames, Percentile(latencies, 0.5), Percentile(latencies, 0.95), Percentile(latencies, 0.99),
              cpu);
}

}  // namespace

int main(int argc, char** argv) {
  char folder[] = "/tmp/zm-bench-XXXXXX";
  setenv("XDG_CONFIG_HOME", mkdtemp(folder), 1);
  setenv("XDG_DATA_HOME", folder, 1);
  RunEngineAlone();
  if (argc > 1 && std::string(argv[1]) == "--engine-only") {
    std::filesystem::remove_all(folder);
    return 0;
  }
  Platform::SetAccessGranted(Platform::AccessRight::ScreenRecording, true);
  const std::string painter = std::string(folder) + "/painter.py";
  if (FILE* out = fopen(painter.c_str(), "w")) {
    fputs(kPainter, out);
    fclose(out);
  }

  const Case cases[] = {
      {1920, 1080, 60, false, "420"}, {1920, 1080, 60, false, "444"}, {1920, 1080, 60, true, "420"},
      {1920, 1080, 60, true, "444"},  {3840, 2160, 30, false, "420"}, {3840, 2160, 30, false, "444"},
      {3840, 2160, 30, true, "420"},  {3840, 2160, 30, true, "444"},
  };
  std::printf("sender frame path, mirror of a changing display, %.0f s per case; baseline ffmpeg x11grab + libx264 "
              "ultrafast/zerolatency\n",
              std::chrono::duration<double>(kRun).count());
  std::printf("%-12s %-5s %-3s | %7s %8s %8s %8s %9s | %7s %9s | %6s %6s\n", "size", "codec", "cs", "fps", "p50 ms",
              "p95 ms", "p99 ms", "CPU ms/f", "ff fps", "ff CPU/f", "fps x", "CPU x");
  int number = 450 + getpid() % 300;
  uint32_t serverWidth = 0;
  pid_t xvfb = -1, paint = -1;
  std::string display;
  for (const auto& c : cases) {
    if (c.width != serverWidth) {
      Stop(paint);
      Stop(xvfb);
      display = ":" + std::to_string(number++);
      xvfb = Spawn({"Xvfb", display, "-screen", "0", std::to_string(c.width) + "x" + std::to_string(c.height) + "x24",
                    "-nolisten", "tcp", "+extension", "RANDR"});
      setenv("DISPLAY", display.c_str(), 1);
      bool ready = false;
      for (int i = 0; i < 100 && !ready; ++i) {
        std::this_thread::sleep_for(50ms);
        ready = Platform::MainDisplayId() != 0;
      }
      if (!ready) {
        std::printf("%ux%u: no X server\n", c.width, c.height);
        continue;
      }
      paint = Spawn({"python3", painter, std::to_string(c.width), std::to_string(c.height)});
      std::this_thread::sleep_for(1s);
      serverWidth = c.width;
    }
    const Result ours = RunEngine(c);
    const Result ffmpeg = RunFfmpeg(display, c);
    std::printf("%5ux%-6u %-5s %-3s | %7.1f %8.2f %8.2f %8.2f %9.2f | %7.1f %9.2f | %6.2f %6.2f\n", c.width, c.height,
                c.hevc ? "HEVC" : "H264", c.chroma, ours.fps, ours.p50, ours.p95, ours.p99, ours.cpuMsPerFrame,
                ffmpeg.fps, ffmpeg.cpuMsPerFrame, ffmpeg.fps > 0 ? ours.fps / ffmpeg.fps : 0.0,
                ffmpeg.cpuMsPerFrame > 0 ? ours.cpuMsPerFrame / ffmpeg.cpuMsPerFrame : 0.0);
    std::fflush(stdout);
  }
  Stop(paint);
  Stop(xvfb);
  std::filesystem::remove_all(folder);
  std::printf("fps x = ours / ffmpeg; CPU x = our CPU per frame / ffmpeg's (below 1: cheaper); ffmpeg is H.264 "
              "ultrafast in every row\n");
  return 0;
}
