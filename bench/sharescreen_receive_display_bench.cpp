// Receive-to-displayed on the viewer's engine: each frame packet goes into
// HandleNetworkPacket (as the transport hands it over) and is timed until the
// render window has drawn it on a private Xvfb, at 1920 x 1080 and 60 frames
// per second, for H.264 and HEVC in 4:2:0 and 4:4:4. The stream is negotiated
// first, as between two engines, and made by this machine's own encoders.
// Figures: p50/p95/p99 of packet-in to drawn, and CPU time of this process per
// frame. Baseline in the same run: decoding the same access units with the
// ffmpeg command line (per frame), printed with the ratio.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "network/Packet.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/PixelBuffer.h"
#include "platform/SystemLog.h"
#include "platform/Window.h"
#include "sharescreen/ShareScreenEnvironment.h"
#include "sharescreen/ShareScreenManager.h"
#include "sharescreen/ShareScreenVideoCapabilities.h"
#include "sharescreen/ShareScreenWireFormats.h"
#include "sharescreen/mac/MacH264Encoder.h"
#include "sharescreen/mac/MacH265Encoder.h"
#include "sharescreen/mac/MacRenderWindow.h"
#include "sharescreen/mac/VXShareScreenView.h"

using namespace ZolmarenScreen;
using namespace ZolmarenScreen::Bench;
using namespace ZolmarenScreen::ShareScreen;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
constexpr uint32_t kRequestId = 100001;

// The real render window, remembering the capture time of the newest image
// handed to it (the packet-in time, carried in the frame's SEI).
class TimedWindow final : public EngineRenderWindow {
 public:
  std::atomic<uint64_t> newestHanded{0};
  MacRenderWindow window;

  void ShowFullscreen(uint32_t width, uint32_t height) override { window.ShowFullscreen(width, height); }
  void Close() override { window.Close(); }
  void DisplayFrame(Platform::PixelBufferRef buffer, uint32_t width, uint32_t height, uint64_t captureTimestamp,
                    bool valid, int64_t offset, uint64_t latency, VideoTransport transport) override {
    window.DisplayFrame(std::move(buffer), width, height, captureTimestamp, valid, offset, latency, transport);
    newestHanded.store(captureTimestamp);
  }
  void DisplayCursor(const ShareScreenCursorState& state) override { window.DisplayCursor(state); }
  void DisplayCursorImage(ShareScreenCursorImage image) override { window.DisplayCursorImage(std::move(image)); }
  void SetVideoInfoVisible(bool visible) override { window.SetVideoInfoVisible(visible); }
  void SetVideoInfoFormat(VideoInfoFormat format) override { window.SetVideoInfoFormat(std::move(format)); }
  void SetVideoInfoNetworkInterface(std::string name) override { window.SetVideoInfoNetworkInterface(name); }
  void SetVideoInfoKeyFrameSize(uint64_t bytes) override { window.SetVideoInfoKeyFrameSize(bytes); }
  void SetFrameSizeHandler(FrameSizeHandler handler) override { window.SetFrameSizeHandler(std::move(handler)); }
};

// Moving colour bands, so that every frame differs.
Platform::PixelBufferRef Picture(Platform::PixelFormat format, int index) {
  auto buffer = Platform::PixelBuffer::Create(format, int(kWidth), int(kHeight));
  for (size_t plane = 0; plane < buffer->PlaneCount(); ++plane) {
    for (int row = 0; row < buffer->PlaneHeight(plane); ++row) {
      uint8_t* p = buffer->PlaneData(plane) + size_t(row) * buffer->PlaneBytesPerRow(plane);
      const size_t bytes = size_t(buffer->PlaneWidth(plane)) * buffer->PlaneBytesPerSample(plane);
      for (size_t i = 0; i < bytes; ++i) p[i] = uint8_t((i / 64) * 29 + row / 8 * 3 + index * 4 + plane * 50);
    }
  }
  return buffer;
}

std::vector<MacEncodedFrame> Encode(ShareScreenCodec codec, const VideoCandidate& candidate, int frames) {
  std::mutex mutex;
  std::vector<MacEncodedFrame> out;
  auto collect = [&](MacEncodedFrame frame) {
    std::lock_guard lock(mutex);
    out.push_back(std::move(frame));
  };
  auto run = [&](auto& encoder) {
    encoder.SetFrameHandler(collect);
    if (!encoder.Start(kWidth, kHeight, 60, 20'000'000, 0.8f, 38, 0, candidate.profile, candidate.chroma)) return;
    const auto format = static_cast<Platform::PixelFormat>(encoder.InputPixelFormat());
    std::vector<Platform::PixelBufferRef> pictures;
    for (int i = 0; i < 8; ++i) pictures.push_back(Picture(format, i));
    for (int i = 0; i < frames; ++i) {
      if (i % 120 == 0) encoder.RequestKeyFrame();
      encoder.Encode(pictures[size_t(i) % pictures.size()], uint64_t(i + 1) * 16667);
    }
    encoder.Stop();
  };
  if (codec == ShareScreenCodec::H264) {
    MacH264Encoder encoder;
    run(encoder);
  } else {
    MacH265Encoder encoder;
    run(encoder);
  }
  return out;
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5))];
}

double RunSeconds(const std::string& command) {
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ffmpeg decoding the same access units: per-frame milliseconds, from one run
// of all frames minus one run of the first frame (start-up cost).
double FfmpegDecodeMs(const std::vector<MacEncodedFrame>& frames, ShareScreenCodec codec,
                      const std::filesystem::path& dir) {
  const auto stream = dir / (codec == ShareScreenCodec::H264 ? "stream.h264" : "stream.hevc");
  {
    std::ofstream out(stream, std::ios::binary);
    for (const auto& f : frames) out.write(reinterpret_cast<const char*>(f.data.data()), std::streamsize(f.data.size()));
  }
  const std::string base = "ffmpeg -hide_banner -loglevel error -flags low_delay -threads 1 -i " + stream.string();
  double best = -1;
  for (int run = 0; run < 3; ++run) {
    const double one = RunSeconds(base + " -frames:v 1 -f null - 2>/dev/null");
    const double all = RunSeconds(base + " -f null - 2>/dev/null");
    if (one < 0 || all < 0 || all <= one) continue;
    const double ms = (all - one) * 1000.0 / double(frames.size() - 1);
    if (best < 0 || ms < best) best = ms;
  }
  return best;
}

struct Case {
  ShareScreenCodec codec;
  const char* chroma;
};

void RunCase(const Case& c, const VideoCapabilities& encodeCapabilities, int frames,
             const std::filesystem::path& dir, bool haveFfmpeg) {
  const char* codecName = c.codec == ShareScreenCodec::H264 ? "H.264" : "HEVC";
  std::printf("%-5s %s: ", codecName, c.chroma);
  std::fflush(stdout);

  // The viewer's engine: the machine's own media objects, the window timed.
  ShareScreenEnvironment environment;
  TimedWindow* window = nullptr;
  environment.makeRenderWindow = [&window] {
    auto w = std::make_unique<TimedWindow>();
    window = w.get();
    return w;
  };
  // The viewer's user lets the sender's screen show.
  environment.askViewConsent = [](const std::string&, std::chrono::milliseconds,
                                  std::function<void(Platform::ConsentAnswer)> answer) {
    answer(Platform::ConsentAnswer::Allow);
  };
  ShareScreenManager viewer(MakeShareScreenEnvironment(std::move(environment)));
  std::mutex sentMutex;
  std::vector<VideoNegotiationMessage> answers;
  viewer.SetPacketSender([&](uint32_t type, std::vector<uint8_t> payload) {
    VideoNegotiationMessage message;
    if (type == Network::kVideoNegotiationPacketType && ParseVideoNegotiationPayload(payload, message)) {
      std::lock_guard lock(sentMutex);
      answers.push_back(message);
    }
    return true;
  });
  auto take = [&](VideoNegotiationMessageType type) -> std::optional<VideoNegotiationMessage> {
    std::lock_guard lock(sentMutex);
    for (const auto& m : answers) {
      if (m.type == type) return m;
    }
    return std::nullopt;
  };

  // Negotiate as a sender would.
  VideoNegotiationMessage opening;
  opening.type = VideoNegotiationMessageType::VideoCapabilities;
  opening.requestId = kRequestId;
  opening.capabilities = encodeCapabilities;
  opening.capabilities.requestId = kRequestId;
  viewer.HandleNetworkPacket(Network::kVideoNegotiationPacketType, BuildVideoNegotiationPayload(opening), false);
  const auto decode = take(VideoNegotiationMessageType::VideoCapabilities);
  if (!decode) {
    std::printf("no decode capabilities: skipped\n");
    return;
  }
  std::optional<VideoCandidate> chosen;
  for (const auto& candidate : SelectVideoCandidates(opening.capabilities, decode->capabilities, kWidth, kHeight, 0,
                                                     64)) {
    if (candidate.codec == c.codec && candidate.chroma == c.chroma && candidate.fps == 60 &&
        candidate.width == kWidth && candidate.height == kHeight) {
      chosen = candidate;
      break;
    }
  }
  if (!chosen) {
    std::printf("not supported by both sides here: skipped\n");
    return;
  }
  VideoNegotiationMessage offer;
  offer.type = VideoNegotiationMessageType::VideoOffer;
  offer.requestId = kRequestId;
  offer.streamEpoch = chosen->streamEpoch;
  offer.negotiationId = chosen->negotiationId;
  offer.candidate = *chosen;
  viewer.HandleNetworkPacket(Network::kVideoNegotiationPacketType, BuildVideoNegotiationPayload(offer), false);
  if (!take(VideoNegotiationMessageType::VideoAccept)) {
    std::printf("offer refused: skipped\n");
    return;
  }

  const auto encoded = Encode(c.codec, *chosen, frames);
  if (encoded.size() < size_t(frames) / 2 || encoded.empty() || !encoded.front().keyFrame) {
    std::printf("encoder unavailable: skipped\n");
    return;
  }

  const uint32_t flags = kShareScreenCommandFlagTcpMedia | kShareScreenCommandFlagNegotiated |
                         (c.codec == ShareScreenCodec::H264 ? uint32_t(kShareScreenCommandFlagH264) : 0u);
  viewer.HandleNetworkPacket(Network::kControlCommandPacketType,
                             MakeShareScreenCommandPayload(MakeShareScreenCommandHeader(
                                 ShareScreenCommandType::StartClient, kWidth, kHeight, 0, flags, 0)),
                             false);
  if (!viewer.IsReceiving() || window == nullptr) {
    std::printf("receiver did not start: skipped\n");
    return;
  }
  Platform::PumpMainQueueUntil([&] { return window->window.View() != nullptr; }, std::chrono::seconds(5));
  Platform::PumpMainQueueFor(std::chrono::milliseconds(300));
  VXShareScreenView* view = window->window.View();
  if (view == nullptr) {
    std::printf("no view: skipped\n");
    return;
  }

  // Feed at 60 fps from another thread, as a transport would.
  std::atomic<bool> feeding{true};
  std::atomic<size_t> fed{0};
  const double cpuBefore = ProcessCpuSeconds();
  std::thread feeder([&] {
    auto next = Clock::now();
    for (size_t i = 0; i < encoded.size(); ++i) {
      std::vector<uint8_t> bytes = encoded[i].data;
      const uint64_t in = Platform::MonotonicMicroseconds();
      PrependCaptureTimestampSEI(c.codec, in, bytes);
      const auto header = MakeShareScreenFrameHeader(uint32_t(c.codec), uint32_t(i + 1), kWidth, kHeight, bytes.size(),
                                                     encoded[i].keyFrame);
      viewer.HandleNetworkPacket(Network::kImageFramePacketType, MakeShareScreenFramePayload(header, bytes), true);
      ++fed;
      next += std::chrono::microseconds(16667);
      std::this_thread::sleep_until(next);
    }
    feeding = false;
  });
  std::vector<double> latencies;
  uint32_t drawn = view->DisplayedFrameCount();
  uint64_t lastMeasured = 0;
  Platform::PumpMainQueueUntil(
      [&] {
        const uint32_t now = view->DisplayedFrameCount();
        if (now != drawn) {
          drawn = now;
          const uint64_t in = window->newestHanded.load();
          if (in != 0 && in != lastMeasured) {
            lastMeasured = in;
            latencies.push_back(double(Platform::MonotonicMicroseconds() - in) / 1000.0);
          }
        }
        return !feeding.load();
      },
      std::chrono::seconds(120));
  Platform::PumpMainQueueFor(std::chrono::milliseconds(200));
  feeder.join();
  const double cpuMs = (ProcessCpuSeconds() - cpuBefore) * 1000.0 / double(fed.load());
  viewer.StopReceiver();
  Platform::PumpMainQueueFor(std::chrono::milliseconds(100));

  std::printf("%zu fed, %zu drawn | receive-to-displayed p50 %.2f ms, p95 %.2f ms, p99 %.2f ms | CPU %.2f ms/frame",
              fed.load(), latencies.size(), Percentile(latencies, 0.5), Percentile(latencies, 0.95),
              Percentile(latencies, 0.99), cpuMs);
  if (haveFfmpeg) {
    const double ffmpegMs = FfmpegDecodeMs(encoded, c.codec, dir);
    if (ffmpegMs > 0) {
      std::printf(" | ffmpeg decode %.2f ms/frame, ratio p50/ffmpeg %.2f", ffmpegMs,
                  Percentile(latencies, 0.5) / ffmpegMs);
    } else {
      std::printf(" | ffmpeg decode failed");
    }
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  const int frames = quick ? 120 : 600;
  char pattern[] = "/tmp/zm-receive-bench-XXXXXX";
  const std::filesystem::path dir = mkdtemp(pattern);
  setenv("XDG_DATA_HOME", dir.c_str(), 1);
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
  Platform::SetSystemLogSinkForTesting([](std::string_view) {});
  const bool haveFfmpeg = std::system("ffmpeg -hide_banner -version >/dev/null 2>&1") == 0;

  std::string display;
  const pid_t server = StartXvfb(&display, 480);
  if (server < 0) {
    std::printf("no Xvfb: receive-to-displayed benchmark skipped\n");
    return 0;
  }
  setenv("DISPLAY", display.c_str(), 1);
  if (Platform::EnsureWindowSystem()) {
    auto encodeCapabilities = ProbeLocalVideoCapabilities(VideoCapabilityDirection::Encode,
                                                          VideoNegotiationOperation::Extend, kWidth, kHeight, kWidth,
                                                          kHeight, 1.0f, kRequestId, true, "444");
    std::printf("1920x1080 at 60 fps, %d frames per case; the view draws on the display's refresh\n", frames);
    for (const Case& c : {Case{ShareScreenCodec::H264, "420"}, Case{ShareScreenCodec::H264, "444"},
                          Case{ShareScreenCodec::H265, "420"}, Case{ShareScreenCodec::H265, "444"}}) {
      RunCase(c, encodeCapabilities, frames, dir, haveFfmpeg);
    }
  } else {
    std::printf("window system unavailable: receive-to-displayed benchmark skipped\n");
  }
  Stop(server);
  std::filesystem::remove_all(dir);
  return 0;
}
