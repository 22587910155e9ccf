// Screen capture: frames per second and CPU time per frame at 1920x1080 and
// 3840x2160, for BGRA and full-range 4:2:0, against ffmpeg's x11grab capturing
// the same display at the same rate into the same pixel format.
//
// Starts its own Xvfb for each size; needs Xvfb and ffmpeg on the PATH.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "platform/AccessRights.h"
#include "platform/DisplayServices.h"
#include "platform/PixelBuffer.h"
#include "sharescreen/mac/MacScreenCapture.h"

using namespace ZolmarenScreen;
using namespace ZolmarenScreen::Bench;
using namespace std::chrono_literals;


namespace {

// Both sides get this same rate: Start takes it as a number and ffmpeg as its -framerate argument,
// so the two results stay comparable.
constexpr uint32_t kFps = 60;
// The measured span for both sides. Our capture runs 300 ms longer because its warm-up is left out
// of the count, while ffmpeg gets exactly this span through -t.
constexpr auto kRun = 4s;

// All zeros means that the run gave no frames or could not start. The final print relies on this
// to avoid dividing by zero.
struct Result {
  double fps = 0;
  double cpuMsPerFrame = 0;
};

Result CaptureWithOurs(uint32_t format) {
  // Atomic because the handler runs while this thread sleeps. Declared before the capture, so it
  // is destroyed after it and the handler's reference stays valid.
  std::atomic<int> frames{0};
  ShareScreen::MacScreenCapture capture;
  capture.SetFrameHandler([&](const Platform::PixelBufferRef&, uint64_t) { ++frames; });
  if (!capture.Start(Platform::MainDisplayId(), 0, 0, kFps, false, format)) return {};
  std::this_thread::sleep_for(300ms);  // warm-up: pools filled, scaler made
  rusage before{}, after{};
  // RUSAGE_SELF sums every thread of this process, so work done on the capture's own threads is
  // counted, while the X server's share is not.
  getrusage(RUSAGE_SELF, &before);
  // Frames delivered during warm-up are subtracted later, so the count covers the same span as the
  // CPU readings.
  const int startFrames = frames.load();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kRun);
  const int count = frames.load() - startFrames;
  // Measured time rather than kRun, since a sleep may overrun. For example, 240 frames in 4.0 s
  // give 60 fps, and 1.2 s of CPU over them gives 5 ms per frame.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  getrusage(RUSAGE_SELF, &after);
  capture.Stop();
  if (count <= 0) return {};
  return {count / seconds, (CpuSeconds(after) - CpuSeconds(before)) * 1000.0 / count};
}

Result CaptureWithFfmpeg(const std::string& display, uint32_t width, uint32_t height, const char* pixFmt) {
  const std::string log = "/tmp/zm-bench-ffmpeg-" + std::to_string(getpid()) + ".log";
  const double seconds = std::chrono::duration<double>(kRun).count();
  // Raw video written to /dev/null leaves out encoding and disk writes, so the cost is mainly
  // grabbing and converting to pixFmt.
  pid_t pid = Spawn({"ffmpeg", "-nostdin", "-hide_banner", "-f", "x11grab", "-framerate", std::to_string(kFps),
                     "-video_size", std::to_string(width) + "x" + std::to_string(height), "-i", display, "-t",
                     std::to_string(seconds), "-pix_fmt", pixFmt, "-f", "rawvideo", "-y", "/dev/null"},
                    log.c_str());
  if (pid < 0) return {};
  int status = 0;
  rusage usage{};
  const auto start = std::chrono::steady_clock::now();
  // wait4 reaps the child and returns the usage of that process alone, from its start to its exit,
  // which a getrusage call on this process would not separate.
  wait4(pid, &status, 0, &usage);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The frame count from ffmpeg's last progress line.
  FILE* in = fopen(log.c_str(), "r");
  int frames = 0;
  if (in != nullptr) {
    char buffer[4096];
    std::string text;
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, in)) > 0) text.append(buffer, n);
    fclose(in);
    // ffmpeg reports progress repeatedly with a running total, so the last match holds the final
    // count. The offset 6 skips "frame=" and atoi skips the padding: "frame=  240 fps=60" gives
    // 240.
    auto at = text.rfind("frame=");
    if (at != std::string::npos) frames = std::atoi(text.c_str() + at + 6);
  }
  std::filesystem::remove(log);
  if (frames <= 0) return {};
  (void)wall;
  // Divides by the requested duration, not by the wall time around the wait, so ffmpeg's start-up
  // does not lower its frame rate.
  return {frames / seconds, CpuSeconds(usage) * 1000.0 / frames};
}

}  // namespace

int main() {
  char folder[] = "/tmp/zm-bench-XXXXXX";
  // mkdtemp fills in the X's of folder in place, so this call must come before the next line uses
  // folder as a path.
  setenv("XDG_CONFIG_HOME", mkdtemp(folder), 1);
  setenv("XDG_DATA_HOME", folder, 1);
  Platform::SetAccessGranted(Platform::AccessRight::ScreenRecording, true);

  const std::pair<uint32_t, uint32_t> sizes[] = {{1920, 1080}, {3840, 2160}};
  // Starts between 150 and 449 depending on the process id, which makes clashes between parallel
  // runs less likely. Each size then takes the next number.
  int number = 150 + getpid() % 300;
  std::printf("capture at %u fps for %.0f s, our capture vs ffmpeg x11grab (same display, rate and format)\n", kFps,
              std::chrono::duration<double>(kRun).count());
  for (const auto& [width, height] : sizes) {
    const std::string display = ":" + std::to_string(number++);
    pid_t xvfb = Spawn({"Xvfb", display, "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24",
                        "-nolisten", "tcp", "+extension", "RANDR"});
    // Set in this process before the first display query, because our capture runs here and finds
    // its server through the environment. ffmpeg is given the display by argument.
    setenv("DISPLAY", display.c_str(), 1);
    bool ready = false;
    // Polls for at most 100 x 50 ms, about 5 s, and leaves as soon as a main display is reported.
    for (int i = 0; i < 100 && !ready; ++i) {
      std::this_thread::sleep_for(50ms);
      ready = Platform::MainDisplayId() != 0;
    }
    if (!ready) {
      std::printf("%ux%u: no X server\n", width, height);
      kill(xvfb, SIGTERM);
      waitpid(xvfb, nullptr, 0);
      continue;
    }
    // Each pair names one pixel layout twice, once as our capture's code and once as ffmpeg's
    // name. Keep the two in step, or the comparison mixes formats.
    const std::pair<uint32_t, const char*> formats[] = {{Platform::FourCC("BGRA"), "bgra"},
                                                        {Platform::FourCC("420f"), "nv12"}};
    for (const auto& [format, pixFmt] : formats) {
      // The two captures run one after the other, so neither takes CPU time from the other.
      const Result ours = CaptureWithOurs(format);
      const Result ffmpeg = CaptureWithFfmpeg(display, width, height, pixFmt);
      // A ratio prints as 0.00 when ffmpeg gave no result. Otherwise fps above 1 and CPU per frame
      // below 1 favour our capture.
      std::printf(
          "%ux%u %-4s  ours: %6.1f fps %6.2f ms CPU/frame   ffmpeg: %6.1f fps %6.2f ms CPU/frame   "
          "ratio fps %.2f, CPU/frame %.2f\n",
          width, height, pixFmt, ours.fps, ours.cpuMsPerFrame, ffmpeg.fps, ffmpeg.cpuMsPerFrame,
          ffmpeg.fps > 0 ? ours.fps / ffmpeg.fps : 0.0,
          ffmpeg.cpuMsPerFrame > 0 ? ours.cpuMsPerFrame / ffmpeg.cpuMsPerFrame : 0.0);
    }
    // The server is ended and reaped before the next size starts its own.
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
  }
  std::filesystem::remove_all(folder);
  return 0;
}
