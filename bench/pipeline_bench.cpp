// The whole media chain in one process, as the sender and the receiver chain
// it: capture of a moving picture on a private Xvfb (ffplay plays a test
// pattern full screen, or the glass bench's content program shows one of its
// contents) -> encode worker -> encoder -> send worker ->
// packetizer -> our peer connection over loopback -> picture assembly and
// depacketizer -> decode worker -> decoder -> render view (a real window on the same Xvfb, or
// no drawing with --no-draw). Per stage p50/p95/p99 and the CPU of the
// stage's thread per frame, the capture-to-drawn sum, frames dropped, and the
// floors measured in the same run: memcpy of a frame, and the ffmpeg command
// line encoding and decoding the same frames with the same x264/x265 options.
// The picture's quality: PSNR of the decoded luma against the captured luma,
// over every tenth frame.
//
//   zmb_pipeline [--no-draw] [--frames N] [--only h264-420|h264-444|hevc-420] [--size 1920x1080|1280x720]
//                [--content pattern|still|blocks|video|scroll|drag]
//
// Targets at 1920x1080 60 fps H.264 4:2:0 on an idle 8-core machine without a
// GPU: 60 fps through the chain with no queue growth, capture-to-drawn p50 at
// most 15 ms and p99 at most 30 ms, the process at most 1.5 cores.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/AccessRights.h"
#include "platform/Clock.h"
#include "platform/DisplayServices.h"
#include "platform/MainQueue.h"
#include "platform/SystemLog.h"
#include "platform/Window.h"
#include "rtc/RtpDepacketizer.h"
#include "rtc/RtpPacketizer.h"
#include "rtc/rtc.h"
#include "share/ShareScreenRtpMediaHandlers.h"
#include "sharescreen/ShareScreenFrameWorkers.h"
#include "sharescreen/ShareScreenVideoCapabilities.h"
#include "sharescreen/mac/MacH264Decoder.h"
#include "sharescreen/mac/MacH264Encoder.h"
#include "sharescreen/mac/MacH265Decoder.h"
#include "sharescreen/mac/MacH265Encoder.h"
#include "sharescreen/mac/MacScreenCapture.h"
#include "sharescreen/mac/ShareScreenLatestFrameSlot.h"
#include "sharescreen/mac/VXShareScreenView.h"

// Declared by hand for posix_spawnp, which gets the environment as an argument. Child passes this
// one on, so the DISPLAY, HOME and XDG values that main sets with setenv reach the programs it
// starts.
extern char** environ;

namespace {

using namespace ZolmarenScreen;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// CPU seconds used so far by the calling thread. A single reading says nothing about one frame:
// callers take two readings on the same thread and subtract.
double ThreadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}
// CPU seconds of this process over all its threads. Child processes such as Xvfb and the content
// player have clocks of their own, so their work stays out of the cores figure.
double ProcessCpu() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}
uint64_t Now() { return Platform::MonotonicMicroseconds(); }

// The glass bench's content program, next to this file in the source tree.
std::string GlassScript() {
  // An empty ZM_SOURCE_DIR counts as unset. The fallback strips two levels from the path given to
  // the compiler: bench/pipeline_bench.cpp leaves an empty root, and the script is then looked for
  // relative to the working directory.
  const char* root = std::getenv("ZM_SOURCE_DIR");
  return (root && *root ? std::filesystem::path(root) : std::filesystem::path(__FILE__).parent_path().parent_path()) /
         "bench" / "e2e_glass.py";
}

// A child process, ended when the object goes.
class Child {
 public:
  // Starts argv[0], found through PATH, with stdout and stderr sent to /dev/null so its output
  // does not mix with the report. Other descriptors without close-on-exec are inherited, which
  // PrivateXvfb relies on for its pipe.
  explicit Child(const std::vector<std::string>& argv, int keepFd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int null = open("/dev/null", O_RDWR);
    posix_spawn_file_actions_adddup2(&actions, null, 1);
    posix_spawn_file_actions_adddup2(&actions, null, 2);
    (void)keepFd;
    // posix_spawnp wants a null-terminated array of mutable char pointers. These point into the
    // strings of argv, which outlive the call.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // posix_spawnp returns an error number instead of a pid, and the pid is not to be relied on
    // after a failure, so it is set back to -1 for the destructor to test.
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(null);
  }
  // ffplay now and then never ends on SIGTERM (the run then hung in this
  // wait): it gets five seconds, then SIGKILL.
  ~Child() {
    // This guard matters beyond saving time: kill with pid -1 would signal every process this user
    // may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // 100 polls of 50 ms make the five seconds. Once waitpid has reaped the child its pid may be
    // reused, so the function returns at once and sends no further signal.
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(50ms);
    }
    // SIGKILL cannot be caught or ignored, so the wait without WNOHANG comes to an end and leaves
    // no zombie.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// A private Xvfb; its display number comes back through -displayfd.
class PrivateXvfb {
 public:
  // Starts the server and blocks until it has written its display number, which it does once it is
  // ready for clients. On failure display_ stays empty, and main stops there.
  PrivateXvfb(int width, int height) {
    int fds[2];
    if (pipe(fds) != 0) return;
    const std::string geometry = std::to_string(width) + "x" + std::to_string(height) + "x24";
    // The pipe is made without close-on-exec, so the descriptor number in the arguments is valid
    // in the server too. emplace builds the Child in place; a temporary would end the process in
    // its destructor.
    child_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", geometry,
                                            "-nolisten", "tcp", "-noreset"});
    // The parent's write end has to go before the read. While it is open, a server that died early
    // would give no end of file and the read would block for good.
    close(fds[1]);
    char buffer[32] = {};
    ssize_t n = 0;
    // Retries after an interrupted read and gives up after 100 tries, which pass quickly at end of
    // file. One byte is held back so that the zeroed buffer stays terminated for strcspn; "99\n"
    // becomes ":99".
    for (int i = 0; i < 100 && n <= 0; ++i) n = read(fds[0], buffer, sizeof buffer - 1);
    close(fds[0]);
    if (n > 0) display_ = ":" + std::string(buffer, strcspn(buffer, "\n"));
  }
  const std::string& Display() const { return display_; }

 private:
  std::optional<Child> child_;
  std::string display_;
};

// One codec setting to run. The name is the report's label, the value --only is compared with and
// the stem of the scratch files; chroma also decides which pixel format is captured.
struct Format {
  const char* name;
  bool hevc;
  const char* chroma;
  const char* profile;
};

// The moments of one frame, microseconds of the monotonic clock.
struct Moments {
  // Zero means the frame did not get that far. Report relies on this to tell frames that came
  // through from those replaced or dropped on the way.
  uint64_t grab = 0, captured = 0, encodeStart = 0, encoded = 0, sendStart = 0, sent = 0, received = 0,
           decodeStart = 0, decoded = 0, drawn = 0;
  // Noted when the encoder hands the frame out and read again in OnReceived, which takes the flag
  // from here and not from the received data.
  bool keyFrame = false;
  // In seconds, each measured on the thread that did the work; Report turns them into
  // milliseconds. receiveCpu covers the decode call, not the network side.
  double captureCpu = 0, encodeCpu = 0, sendCpu = 0, receiveCpu = 0, drawCpu = 0;
};

struct Percentiles {
  double p50 = 0, p95 = 0, p99 = 0, mean = 0;
};
// Takes the values by copy because it sorts them. An empty list gives zeros, so a stage without
// samples prints as 0.00.
Percentiles Of(std::vector<double> values) {
  Percentiles p;
  if (values.empty()) return p;
  std::sort(values.begin(), values.end());
  // Takes the sample at index q times n, rounded down, without interpolation. With 10 samples p50
  // is index 5, the sixth smallest, and p95 and p99 are both index 9, the largest.
  auto at = [&](double q) { return values[std::min(values.size() - 1, size_t(q * double(values.size())))]; };
  p.p50 = at(0.50);
  p.p95 = at(0.95);
  p.p99 = at(0.99);
  double sum = 0;
  for (double v : values) sum += v;
  p.mean = sum / double(values.size());
  return p;
}

// Reference times for the report. The ffmpeg figures keep -1 when there was no input file or no
// figure could be read, and are then printed as -1.00.
struct Floors {
  double memcpyMs = 0;
  double ffmpegEncodeMs = -1;
  double ffmpegDecodeMs = -1;
};

// ffmpeg's "bench: ... rtime=Ns" over `frames` frames, in ms per frame.
double FfmpegMsPerFrame(const std::string& command, int frames) {
  // The benchmark lines come on stderr, hence the redirection into the pipe. The command goes
  // through a shell, so paths in it are not quoted or escaped here.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  char line[512];
  double rtime = -1;
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    // The last match wins. atof starts after the six characters of "rtime=" and stops at the unit,
    // so rtime=1.2s over 120 frames gives 10 ms per frame. This is elapsed time and includes the
    // program's start-up.
    if (const char* at = std::strstr(line, "rtime=")) rtime = std::atof(at + 6);
  }
  pclose(pipe);
  return rtime < 0 ? -1 : rtime * 1000 / frames;
}

// Runs one format through sender and receiver and keeps the figures. The capture time in
// microseconds identifies a frame throughout: each stage stamps moments_ under that key, from its
// own thread. mutex_ guards these figures and is released before calls into the encoder, track,
// decoder or view. OnEncoded runs inside the encode call and takes the same non-recursive mutex,
// so holding it there would deadlock. Run comes first; Report and MeasureFloors read what it left.
class Chain {
 public:
  Chain(const Format& format, int width, int height, int measured, bool draw, const std::string& content,
        const std::filesystem::path& scratch)
      : format_(format),
        width_(width),
        height_(height),
        measured_(measured),
        draw_(draw),
        content_(content),
        scratch_(scratch) {}

  // Drives a run from the main thread: connection, window, moving content, then capture. Returns
  // false when a part does not start or when the warm-up is not completed before the time limit.
  bool Run() {
    if (!Connect()) return false;
    if (draw_ && !OpenWindow()) return false;
    std::vector<std::string> player = {"ffplay", "-hide_banner", "-loglevel", "error", "-an", "-noborder", "-left", "0",
                                       "-top", "0", "-x", std::to_string(width_), "-y", std::to_string(height_), "-f",
                                       "lavfi", "-i",
                                       "testsrc2=size=" + std::to_string(width_) + "x" + std::to_string(height_) +
                                           ":rate=60"};
    if (content_ != "pattern") {
      player = {"/usr/bin/python3", GlassScript(), "content", content_, std::to_string(width_), std::to_string(height_),
                scratch_.parent_path().string()};
    }
    // Lives until Run returns, so the picture keeps moving through the measurement and the
    // shutdown.
    Child shown(player);
    Platform::PumpMainQueueFor(3000ms);  // the content's window is up and moving
    if (!StartSender()) return false;
    // The first 120 captured frames, about two seconds at 60 fps, are kept out of the stage
    // figures so that start-up costs do not distort them.
    const int warmUp = 120;
    const auto start = Clock::now();
    double cpuStart = 0;
    uint64_t measuredFrom = 0;
    // Time limit in case capture runs slow or stalls: twice the nominal length plus ten seconds.
    // For 600 measured frames that is 10 + 720 / 60 * 2 = 34 seconds.
    while (Clock::now() - start < std::chrono::seconds(10 + (warmUp + measured_) / 60 * 2)) {
      // Drawing happens inside this call, because OnDecoded posts it to the main queue. The lock
      // below is released at the end of each pass; held across the pump it would deadlock with the
      // draw, which takes it on this same thread.
      Platform::PumpMainQueueFor(20ms);
      std::lock_guard lock(mutex_);
      // Zero stands for not yet measuring. captured_ is at least 120 when it is copied here, so
      // the branch is entered once.
      if (measuredFrom == 0 && captured_ >= warmUp) {
        measuredFrom = captured_;
        cpuStart = ProcessCpu();
        wallStart_ = Clock::now();
        // The newest frame already captured becomes the lower bound. Report includes both bounds,
        // so its range can hold one frame more than capturedMeasured_, which counts from the frame
        // after this one.
        firstMeasured_ = lastGrab_;
      }
      if (measuredFrom != 0 && captured_ >= measuredFrom + uint64_t(measured_)) break;
    }
    {
      std::lock_guard lock(mutex_);
      // Bounds, CPU and wall time are read before StopSender so that the shutdown is not counted.
      // After a time-out they describe the shorter stretch that was reached.
      lastMeasured_ = lastGrab_;
      processCpu_ = ProcessCpu() - cpuStart;
      wall_ = std::chrono::duration<double>(Clock::now() - wallStart_).count();
      capturedMeasured_ = captured_ - measuredFrom;
    }
    StopSender();
    // Draws posted before the stop still hold a pointer to this object, so they are given time to
    // run while it exists.
    Platform::PumpMainQueueFor(300ms);
    return measuredFrom != 0;
  }

  // Prints the results of a finished run. Stage times come from the measured range, while the
  // replaced, discarded, key frame and whole run counters include the warm-up.
  void Report(const Floors& floors) const {
    std::lock_guard lock(mutex_);
    std::vector<double> capture, queue, encode, sendQueue, transport, decodeQueue, decode, draw, total, cpuCapture,
        cpuEncode, cpuSend, cpuReceive, cpuDraw;
    size_t complete = 0;
    for (const auto& [grab, m] : moments_) {
      if (grab < firstMeasured_ || grab > lastMeasured_) continue;
      // The end of the chain is the draw, or the decoder's output when nothing is drawn. A decoded
      // picture that was overtaken before it could be drawn has no end here and counts as dropped.
      const uint64_t end = draw_ ? m.drawn : m.decoded;
      if (end == 0 || m.received == 0 || m.encoded == 0) continue;
      ++complete;
      // Placed after the count on purpose: a sampled frame did come through, but its luma copies
      // would inflate the times.
      if (sampled_.count(grab) != 0) continue;
      capture.push_back(double(m.captured - m.grab) / 1000);
      queue.push_back(double(m.encodeStart - m.captured) / 1000);
      encode.push_back(double(m.encoded - m.encodeStart) / 1000);
      sendQueue.push_back(double(m.sendStart - m.encoded) / 1000);
      // Measured from the start of the send call, because packets can arrive while that call is
      // still running. The row therefore includes packetizing.
      transport.push_back(double(m.received - m.sendStart) / 1000);
      decodeQueue.push_back(double(m.decodeStart - m.received) / 1000);
      decode.push_back(double(m.decoded - m.decodeStart) / 1000);
      if (draw_) draw.push_back(double(m.drawn - m.decoded) / 1000);
      total.push_back(double(end - m.grab) / 1000);
      cpuCapture.push_back(m.captureCpu * 1000);
      cpuEncode.push_back(m.encodeCpu * 1000);
      cpuSend.push_back(m.sendCpu * 1000);
      cpuReceive.push_back(m.receiveCpu * 1000);
      if (draw_) cpuDraw.push_back(m.drawCpu * 1000);
    }
    const size_t expected = capturedMeasured_;
    std::printf("\n== %s %dx%d 60 fps, %s, content %s\n", format_.name, width_, height_,
                draw_ ? "drawn in a window" : "no drawing", content_.c_str());
    // The smaller of the two counts is subtracted because the range can hold one frame more than
    // expected; the unsigned difference would otherwise wrap to a huge number.
    std::printf("frames: captured %zu in %.2f s (%.1f fps), through the chain %zu (%.1f fps), dropped %zu\n", expected,
                wall_, double(expected) / wall_, complete, double(complete) / wall_, expected - std::min(expected, complete));
    std::printf("  encode worker replaced %zu waiting frames; send queue discarded %zu before key frames; key frames %zu\n",
                replaced_, discarded_, keyFrames_);
    std::printf("  whole run: encoded %zu, received %zu, dropped by the decode queue %zu (%zu times full), decoded %zu\n",
                encodedFrames_, receivedFrames_, decodeQueueDropped_, decodeQueueOverflows_, decodedFrames_);
    std::printf("%-34s %8s %8s %8s   %s\n", "stage (ms)", "p50", "p95", "p99", "CPU of its thread p50 / floor");
    // Prints one line of the table. Without a CPU list that column stays blank. The CPU figure is
    // a median cut to five characters, not rounded: 12.345678 prints as 12.34.
    auto row = [](const char* name, const std::vector<double>& v, const std::vector<double>* cpu, const char* floor) {
      const Percentiles p = Of(v);
      const Percentiles c = cpu ? Of(*cpu) : Percentiles{};
      std::printf("%-34s %8.2f %8.2f %8.2f   %s%s\n", name, p.p50, p.p95, p.p99,
                  cpu ? (std::to_string(c.p50).substr(0, 5) + " ms").c_str() : "", floor);
    };
    char memcpyFloor[96], encodeFloor[96], decodeFloor[96];
    std::snprintf(memcpyFloor, sizeof memcpyFloor, "   floor: memcpy of a frame %.2f ms", floors.memcpyMs);
    std::snprintf(encodeFloor, sizeof encodeFloor, "   floor: ffmpeg command line %.2f ms", floors.ffmpegEncodeMs);
    std::snprintf(decodeFloor, sizeof decodeFloor, "   floor: ffmpeg command line %.2f ms (no conversion)",
                  floors.ffmpegDecodeMs);
    row("capture (grab + conversion)", capture, &cpuCapture, memcpyFloor);
    row("wait for the encode worker", queue, nullptr, "");
    row("encode", encode, &cpuEncode, encodeFloor);
    row("wait for the send worker", sendQueue, nullptr, "");
    row("transport (packetize .. depacketize)", transport, &cpuSend, "   (CPU: the send call)");
    row("wait for the decode worker", decodeQueue, nullptr, "");
    row("decode with conversion", decode, &cpuReceive, decodeFloor);
    if (draw_) row("hop to the main thread, upload, draw", draw, &cpuDraw, memcpyFloor);
    row(draw_ ? "capture to drawn" : "capture to decoded", total, nullptr, "");
    const Percentiles t = Of(total);
    // A ratio below 1 meets the target: a p50 of 12 ms gives 0.80. The cores figure is CPU time
    // over wall time, so 3 CPU seconds in 10 seconds are 0.30 cores.
    std::printf("  target ratios: p50 %.2f of 15 ms, p99 %.2f of 30 ms; process CPU %.2f cores (target 1.5)\n",
                t.p50 / 15, t.p99 / 30, processCpu_ / wall_);
    // Queue growth: the last tenth of the run against the first.
    std::vector<double> ordered;
    // The map is sorted by capture time, so the list comes out in the order of capture. Sampled
    // frames are included here, unlike in the stage figures.
    for (const auto& [grab, m] : moments_) {
      const uint64_t end = draw_ ? m.drawn : m.decoded;
      if (grab >= firstMeasured_ && grab <= lastMeasured_ && end != 0) ordered.push_back(double(end - grab) / 1000);
    }
    // With 20 frames a tenth still has two values; with 600 it has 60. A median that is clearly
    // higher in the last tenth means that frames are piling up in a queue.
    if (ordered.size() >= 20) {
      const size_t tenth = ordered.size() / 10;
      const Percentiles first = Of({ordered.begin(), ordered.begin() + long(tenth)});
      const Percentiles last = Of({ordered.end() - long(tenth), ordered.end()});
      std::printf("  queue growth: latency p50 %.2f ms in the first tenth, %.2f ms in the last\n", first.p50, last.p50);
    }
    // Quality: the decoded luma against the captured luma, frame by frame.
    std::vector<double> psnr;
    // Pairs the two pictures by capture time. A sampled frame that was not decoded, or came out in
    // another size, is left out and not scored as bad.
    for (const auto& [grab, captured] : capturedLuma_) {
      const auto decoded = decodedLuma_.find(grab);
      if (decoded == decodedLuma_.end() || decoded->second.size() != captured.size()) continue;
      double squares = 0;
      for (size_t i = 0; i < captured.size(); ++i) {
        const double d = double(captured[i]) - double(decoded->second[i]);
        squares += d * d;
      }
      const double mse = squares / double(captured.size());
      // Identical pictures have no error and would divide by zero, so they score 99 dB. A mean
      // squared error of 6.5025 gives 65025 / 6.5025 = 10000, which is 40 dB.
      psnr.push_back(mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse));
    }
    const Percentiles q = Of(psnr);
    // The minimum of an empty list must not be dereferenced, hence the 0.0 when no pair was
    // compared.
    std::printf("  picture quality: luma PSNR %.2f dB mean, %.2f dB worst of %zu frames (decoded against captured)\n",
                q.mean, psnr.empty() ? 0.0 : *std::min_element(psnr.begin(), psnr.end()), psnr.size());
  }

  // Raw 4:2:0 / 4:4:4 frames the encoder was given, for the floors.
  const std::filesystem::path& RawFrames() const { return rawPath_; }
  // Stays 0 for a run captured as BGRA, since SaveRawFrame skips those; MeasureFloors then leaves
  // out the encoding floor.
  int RawFrameCount() const { return rawFrames_; }
  // Empty until the encoder has delivered its first frame, which MeasureFloors takes as nothing to
  // decode.
  const std::filesystem::path& EncodedStream() const { return streamPath_; }
  uint32_t Bitrate() const { return bitrate_; }

 private:
  // Connects two peers in this process by handing each one's description to the other as SDP text.
  // Each side waits for its gathering to complete first, so the text already holds its candidates
  // and none have to be passed on later.
  bool Connect() {
    rtc::Configuration config;
    config.bindAddress = "::1";
    // The descriptions are set by hand below, in a fixed order, so the library must not start a
    // negotiation of its own when the track is added.
    config.disableAutoNegotiation = true;
    sender_ = std::make_unique<rtc::PeerConnection>(config);
    receiver_ = std::make_unique<rtc::PeerConnection>(config);
    rtc::Description::Video description("video", rtc::Description::Direction::SendOnly);
    if (format_.hevc) {
      description.addH265Codec(96);
    } else {
      description.addH264Codec(96);
    }
    description.addSSRC(7, "bench");
    track_ = sender_->addTrack(description);
    // SSRC 7 and payload type 96 have to agree with the description above. 90000 is the RTP clock
    // rate of video, the unit in which Send computes its timestamps.
    auto packetizerConfig = std::make_shared<rtc::RtpPacketizationConfig>(7, "bench", 96, 90000);
    if (format_.hevc) {
      // The packetizer splits the encoder's output at four-byte start codes. Fragments of at most
      // 1100 bytes leave room for the headers within a usual network MTU.
      track_->setMediaHandler(
          std::make_shared<rtc::H265RtpPacketizer>(rtc::NalUnit::Separator::LongStartSequence, packetizerConfig, 1100));
    } else {
      track_->setMediaHandler(
          std::make_shared<rtc::H264RtpPacketizer>(rtc::NalUnit::Separator::LongStartSequence, packetizerConfig, 1100));
    }
    // The track arrives through a callback that can run on a thread of the library while this one
    // polls, so both sides use the lock.
    std::mutex trackMutex;
    std::shared_ptr<rtc::Track> remote;
    receiver_->onTrack([&](std::shared_ptr<rtc::Track> track) {
      std::lock_guard lock(trackMutex);
      remote = std::move(track);
    });
    // Checks the condition every millisecond and returns false once the limit has passed. The
    // condition is tested first, so one that already holds costs no wait.
    auto waitFor = [](auto condition, std::chrono::seconds limit) {
      const auto until = Clock::now() + limit;
      while (!condition()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
      }
      return true;
    };
    sender_->setLocalDescription(rtc::Description::Type::Offer);
    if (!waitFor([&] { return sender_->gatheringState() == rtc::PeerConnection::GatheringState::Complete; }, 5s)) {
      return false;
    }
    receiver_->setRemoteDescription(
        rtc::Description(sender_->localDescription()->generateSdp(), rtc::Description::Type::Offer));
    receiver_->setLocalDescription(rtc::Description::Type::Answer);
    if (!waitFor([&] { return receiver_->gatheringState() == rtc::PeerConnection::GatheringState::Complete; }, 5s)) {
      return false;
    }
    sender_->setRemoteDescription(
        rtc::Description(receiver_->localDescription()->generateSdp(), rtc::Description::Type::Answer));
    if (!waitFor(
            [&] {
              std::lock_guard lock(trackMutex);
              // A connected peer is not enough: the remote track must have been announced and both
              // ends must be open before frames can be sent.
              return sender_->state() == rtc::PeerConnection::State::Connected && remote && remote->isOpen() &&
                     track_->isOpen();
            },
            10s)) {
      std::printf("peer connection over loopback: FAILED\n");
      return false;
    }
    std::lock_guard lock(trackMutex);
    remoteTrack_ = remote;
    if (format_.hevc) {
      // The depacketizer is set as the first handler, since the picture assembly is then chained
      // to it; its codec must match the packetizer on the sending side.
      remoteTrack_->setMediaHandler(std::make_shared<rtc::H265RtpDepacketizer>());
    } else {
      remoteTrack_->setMediaHandler(std::make_shared<rtc::H264RtpDepacketizer>());
    }
    // Both codecs on payload type 96, as the share session sends them: the
    // picture assembly takes that one only.
    remoteTrack_->chainMediaHandler(std::make_shared<Share::VideoPacketAssembly>(format_.hevc, [] {}));
    remoteTrack_->onFrame([this](rtc::binary data, rtc::FrameInfo info) { OnReceived(std::move(data), info); });
    return true;
  }

  bool OpenWindow() {
    window_ = Platform::Window::Create(Platform::Window::Style::FullScreen, {0, 0, double(width_), double(height_)},
                                       "Zolmaren Screen");
    if (!window_) return false;
    view_ = std::make_unique<ShareScreen::VXShareScreenView>();
    view_->AttachToWindow(window_.get());
    window_->MakeKeyAndOrderFront();
    // Waits by pumping the main queue instead of sleeping, so that window events are handled while
    // the view gets its surface ready. Without a surface within 5 seconds the run is given up.
    return Platform::PumpMainQueueUntil([&] { return view_->SurfaceReady(); }, 5s);
  }

  // Builds the chain from its far end: handlers and decoders first, then the decode, send and
  // encode workers, and capture last. The first frame thus finds each later stage ready.
  bool StartSender() {
    // The negotiated figures of a 1080p60 stream: 20 Mbit/s, quality 0.8.
    bitrate_ = uint32_t(20000000.0 * double(width_) * height_ / (1920.0 * 1080.0));
    auto onEncoded = [this](ShareScreen::MacEncodedFrame frame) { OnEncoded(std::move(frame)); };
    bool started = false;
    if (format_.hevc) {
      h265_.SetFrameHandler(onEncoded);
      started = h265_.Start(width_, height_, 60, bitrate_, 0.8f, 0, 0, format_.profile, format_.chroma);
    } else {
      h264_.SetFrameHandler(onEncoded);
      started = h264_.Start(width_, height_, 60, bitrate_, 0.8f, 0, 0, format_.profile, format_.chroma);
    }
    if (!started) {
      std::printf("%s: the encoder did not start\n", format_.name);
      return false;
    }
    // The decoder passes back the number given to it with the frame. That is the capture time, so
    // the picture finds its entry in moments_ again.
    auto onDecoded = [this](const Platform::PixelBufferRef& image, uint32_t, uint32_t, uint64_t grab) {
      OnDecoded(image, grab);
    };
    if (format_.hevc) {
      h265Decoder_.SetFrameHandler(onDecoded);
      h265Decoder_.SetExpectedFormat(format_.profile, format_.chroma);
    } else {
      h264Decoder_.SetFrameHandler(onDecoded);
      h264Decoder_.SetExpectedFormat(format_.profile, format_.chroma);
    }
    decodeWorker_.Start([this](const ShareScreen::ShareScreenFrameDecodeWorker::Frame& frame) { Decode(frame); });
    sendWorker_.Start([this](ShareScreen::ShareScreenFrameSendWorker::Buffer buffer) { return Send(std::move(buffer)); },
                      {});
    encodeWorker_.Start([this](const ShareScreen::ShareScreenFrameEncodeWorker::Frame& frame) { Encode(frame); });
    rawPath_ = scratch_ / (std::string(format_.name) + ".yuv");
    capture_.SetFrameHandler([this](const Platform::PixelBufferRef& frame, uint64_t grab) { OnCaptured(frame, grab); });
    // 4:2:0 is captured as 4:2:0; higher chroma as BGRA, which the encoder converts.
    const uint32_t pixelFormat = std::string(format_.chroma) == "420" ? Platform::FourCC("420f") : Platform::FourCC("BGRA");
    return capture_.Start(Platform::MainDisplayId(), 0, 0, 60, false, pixelFormat);
  }

  // Stops the stages in the direction of flow. A worker ends before the encoder or decoder it
  // calls into, and the track's callback is removed before the decode worker stops, so that no
  // received frame is queued for a worker that has gone.
  void StopSender() {
    capture_.Stop();
    encodeWorker_.Stop();
    sendWorker_.Stop();
    h264_.Stop();
    h265_.Stop();
    if (remoteTrack_) remoteTrack_->onFrame(nullptr);
    decodeWorker_.Stop();
    h264Decoder_.Stop();
    h265Decoder_.Stop();
    sender_->close();
    receiver_->close();
    // Both are null in a run without drawing. The view lets go of the window before the window is
    // closed.
    if (view_) view_->AttachToWindow(nullptr);
    if (window_) window_->Close();
  }

  // Capture thread.
  void OnCaptured(const Platform::PixelBufferRef& frame, uint64_t grab) {
    const double cpu = ThreadCpu();  // the capture thread's CPU since the last frame: grab and conversion
    {
      std::lock_guard lock(mutex_);
      // Creates the frame's entry. The later stages look it up with the same capture time.
      Moments& m = moments_[grab];
      m.grab = grab;
      m.captured = Now();
      m.captureCpu = cpu - lastCaptureCpu_;
      lastCaptureCpu_ = cpu;
      ++captured_;
      lastGrab_ = grab;
      // Picks frames 10, 20 and so on up to 400, then stops. It has to happen before the frame is
      // queued, since OnDecoded asks the same set whether to keep the decoded picture.
      if (captured_ % kQualityEvery == 0 && sampled_.size() < kQualityFrames) sampled_.insert(grab);
    }
    if (Sampled(grab)) {
      // Copying a whole picture takes time, so it is done without the lock and just the finished
      // vector is moved in under it.
      auto luma = Luma(*frame);
      std::lock_guard lock(mutex_);
      capturedLuma_[grab] = std::move(luma);
    }
    size_t replaced = 0;
    // A frame still waiting when a new one comes can be replaced by it. This keeps the delay
    // bounded when encoding is slower than capture; the count returned here goes into the report.
    encodeWorker_.Enqueue(frame, grab, uint32_t(frame->Width()), uint32_t(frame->Height()), replaced);
    std::lock_guard lock(mutex_);
    replaced_ += replaced;
  }

  // Encode worker.
  void Encode(const ShareScreen::ShareScreenFrameEncodeWorker::Frame& frame) {
    {
      std::lock_guard lock(mutex_);
      moments_[frame.captureTimeUs].encodeStart = Now();
    }
    // Done before the CPU reading, so writing the file is not charged to encodeCpu. It does fall
    // within the encode stage's elapsed time for the frames that are saved.
    SaveRawFrame(*frame.surface);
    const double cpu = ThreadCpu();
    if (format_.hevc) {
      h265_.Encode(frame.surface, frame.captureTimeUs);
    } else {
      h264_.Encode(frame.surface, frame.captureTimeUs);
    }
    std::lock_guard lock(mutex_);
    Moments& m = moments_[frame.captureTimeUs];
    // OnEncoded has normally set the time during the call, and that earlier value is kept because
    // it leaves out the queueing for sending. This one covers an encode that delivered nothing.
    if (m.encoded == 0) m.encoded = Now();
    m.encodeCpu = ThreadCpu() - cpu;
  }

  // Encoder output (on the encode worker).
  void OnEncoded(ShareScreen::MacEncodedFrame frame) {
    {
      std::lock_guard lock(mutex_);
      // The encoder's timestamp is the capture time that Encode passed in.
      moments_[frame.timestamp].encoded = Now();
      moments_[frame.timestamp].keyFrame = frame.keyFrame;
      keyFrames_ += frame.keyFrame ? 1 : 0;
      // Keeps the first 120 encoded frames in one file for the decoding floor. MeasureFloors
      // divides by the same 120, so the two numbers must change together. The count goes on after
      // the file is complete.
      if (encodedFrames_++ < 120) {
        std::ofstream(scratch_ / (std::string(format_.name) + (format_.hevc ? ".hevc" : ".h264")),
                      std::ios::binary | std::ios::app)
            .write(reinterpret_cast<const char*>(frame.data.data()), std::streamsize(frame.data.size()));
        streamPath_ = scratch_ / (std::string(format_.name) + (format_.hevc ? ".hevc" : ".h264"));
      }
    }
    ShareScreen::ShareScreenFrameSendWorker::Buffer buffer;
    // Read before the data is moved into the payload below, after which its size can no longer be
    // relied on.
    buffer.frameBytes = frame.data.size();
    buffer.keyFrame = frame.keyFrame;
    // Low half of the 64-bit capture time; the high half goes into codec and Send joins them
    // again. A time of 5,000,000,000 is carried as high half 1 and low half 705,032,704.
    buffer.sequence = uint32_t(frame.timestamp);
    buffer.payload = std::move(frame.data);
    // The capture time rides in the sequence field's place for the bench.
    buffer.codec = uint32_t(frame.timestamp >> 32);
    size_t pending = 0, discarded = 0;
    sendWorker_.Enqueue(std::move(buffer), pending, discarded);
    std::lock_guard lock(mutex_);
    discarded_ += discarded;
  }

  // Send worker.
  bool Send(ShareScreen::ShareScreenFrameSendWorker::Buffer buffer) {
    const uint64_t grab = (uint64_t(buffer.codec) << 32) | buffer.sequence;
    // Microseconds to 90 kHz units: 1,000,000 becomes 90,000. The result wraps at 32 bits after
    // some 13 hours. Captures 12 microseconds or more apart get different values, which the lookup
    // in OnReceived needs.
    const uint32_t rtpTimestamp = uint32_t(grab * 9 / 100);
    {
      std::lock_guard lock(mutex_);
      moments_[grab].sendStart = Now();
      // Must be recorded before sendFrame: over loopback the frame can arrive before that call
      // returns, and OnReceived discards a timestamp it does not know.
      byRtpTimestamp_[rtpTimestamp] = grab;
    }
    const double cpu = ThreadCpu();
    const bool sent = track_->sendFrame(reinterpret_cast<const std::byte*>(buffer.payload.data()),
                                        buffer.payload.size(), rtc::FrameInfo(rtpTimestamp));
    std::lock_guard lock(mutex_);
    Moments& m = moments_[grab];
    m.sent = Now();
    m.sendCpu = ThreadCpu() - cpu;
    return sent;
  }

  // The receiver's transport thread: depacketized frames, queued for the
  // decode worker as the engine queues them.
  void OnReceived(rtc::binary data, rtc::FrameInfo info) {
    ShareScreen::ShareScreenFrameDecodeWorker::Frame frame;
    {
      std::lock_guard lock(mutex_);
      auto found = byRtpTimestamp_.find(info.timestamp);
      // Without an entry the capture time is unknown and the frame could not be matched with its
      // other stages, so it is dropped and not counted as received.
      if (found == byRtpTimestamp_.end()) return;
      frame.captureTimeUs = found->second;
      Moments& m = moments_[frame.captureTimeUs];
      m.received = Now();
      frame.keyFrame = m.keyFrame;
      ++receivedFrames_;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    frame.bytes.assign(bytes, bytes + data.size());
    size_t discarded = 0;
    using Admission = ShareScreen::ShareScreenFrameDecodeWorker::Admission;
    // The worker may refuse the frame or throw out waiting ones. The frame has been moved from, so
    // just the admission result and the count are used afterwards.
    const auto admission = decodeWorker_.Enqueue(std::move(frame), discarded);
    // The engine asks the sender for a key frame; here the encoder is at hand.
    if (admission == Admission::Overflow) {
      if (format_.hevc) {
        // Later frames refer to the ones that were lost, so decoding can resume properly with a
        // key frame.
        h265_.RequestKeyFrame();
      } else {
        h264_.RequestKeyFrame();
      }
    }
    std::lock_guard lock(mutex_);
    // The arriving frame is added to the discarded ones unless it was queued. An overflow that
    // discarded 3 waiting frames counts as 4 dropped and 1 overflow.
    decodeQueueDropped_ += discarded + (admission != Admission::Queued ? 1 : 0);
    decodeQueueOverflows_ += admission == Admission::Overflow ? 1 : 0;
  }

  // Decode worker.
  void Decode(const ShareScreen::ShareScreenFrameDecodeWorker::Frame& frame) {
    const uint64_t grab = frame.captureTimeUs;
    {
      std::lock_guard lock(mutex_);
      moments_[grab].decodeStart = Now();
    }
    const double cpu = ThreadCpu();
    if (format_.hevc) {
      h265Decoder_.Decode(frame.bytes.data(), frame.bytes.size(), width_, height_, grab);
    } else {
      h264Decoder_.Decode(frame.bytes.data(), frame.bytes.size(), width_, height_, grab);
    }
    std::lock_guard lock(mutex_);
    // Covers this worker's thread alone; work a decoder does on other threads would not show up
    // here.
    moments_[grab].receiveCpu = ThreadCpu() - cpu;
  }

  // Decoder output: on to the view through a one-frame mailbox and one hop,
  // as the render window does.
  void OnDecoded(const Platform::PixelBufferRef& image, uint64_t grab) {
    {
      std::lock_guard lock(mutex_);
      moments_[grab].decoded = Now();
      ++decodedFrames_;
    }
    if (Sampled(grab)) {
      auto luma = Luma(*image);
      std::lock_guard lock(mutex_);
      decodedLuma_[grab] = std::move(luma);
    }
    if (!draw_) return;
    bool schedule = false;
    // Declared outside the locked block so that an overtaken picture is released after slotMutex_
    // has been unlocked.
    std::optional<std::pair<Platform::PixelBufferRef, uint64_t>> replaced;
    {
      std::lock_guard lock(slotMutex_);
      replaced = slot_.Put({image, grab});
      // At most one draw is waiting on the main queue. If two pictures are decoded before the main
      // thread gets to it, the second takes the place of the first and the one posted draw shows
      // it.
      schedule = !drawScheduled_;
      drawScheduled_ = true;
    }
    if (!schedule) return;
    Platform::PostToMainQueue([this] {
      std::optional<std::pair<Platform::PixelBufferRef, uint64_t>> next;
      {
        std::lock_guard lock(slotMutex_);
        next = slot_.Take();
        // Cleared under the same lock as the take. A picture put in later then posts a new draw;
        // cleared outside the lock, it could be left in the slot with no draw to fetch it.
        drawScheduled_ = false;
      }
      if (!next || !view_) return;
      const double cpu = ThreadCpu();
      // Runs on the main thread without either lock, so a slow upload does not hold up the
      // capture, encode and decode threads.
      view_->DisplayImageBuffer(next->first);
      std::lock_guard lock(mutex_);
      Moments& m = moments_[next->second];
      m.drawn = Now();
      m.drawCpu = ThreadCpu() - cpu;
    });
  }

  void SaveRawFrame(const Platform::PixelBuffer& frame) {
    // Saves up to 120 frames. BGRA ones are skipped because the ffmpeg floor reads its input as
    // nv12 or nv24.
    if (rawFrames_ >= 120 || frame.Format() == Platform::PixelFormat::BGRA) return;
    std::ofstream out(rawPath_, std::ios::binary | std::ios::app);
    // Writes each row without its padding, since ffmpeg's rawvideo input expects packed planes. An
    // nv12 frame of 1920x1080 has to come to 3,110,400 bytes; any padding would shift the frames
    // after it.
    for (size_t p = 0; p < frame.PlaneCount(); ++p) {
      const size_t rowBytes = size_t(frame.PlaneWidth(p)) * frame.PlaneBytesPerSample(p);
      for (int y = 0; y < frame.PlaneHeight(p); ++y) {
        out.write(reinterpret_cast<const char*>(frame.PlaneData(p) + size_t(y) * frame.PlaneBytesPerRow(p)),
                  std::streamsize(rowBytes));
      }
    }
    ++rawFrames_;
  }

  // Full-range luma of a picture: plane 0 of a bi-planar one (video range
  // widened), or BT.709 of a 'BGRA' one.
  // The frames whose luma is kept; their copies lengthen their stages, so
  // the stage figures leave them out.
  bool Sampled(uint64_t grab) const {
    // Takes mutex_ itself, so callers must not hold it. Report already holds it and therefore
    // looks in sampled_ directly.
    std::lock_guard lock(mutex_);
    return sampled_.count(grab) != 0;
  }

  // Returns width times height bytes without row padding, so pictures with different strides or
  // formats can be compared byte by byte.
  static std::vector<uint8_t> Luma(const Platform::PixelBuffer& image) {
    const int width = image.Width(), height = image.Height();
    std::vector<uint8_t> luma(size_t(width) * size_t(height));
    const bool bgra = image.Format() == Platform::PixelFormat::BGRA;
    const bool full = bgra || Platform::IsFullRange(image.Format());
    for (int y = 0; y < height; ++y) {
      const uint8_t* row = image.PlaneData(0) + size_t(y) * image.PlaneBytesPerRow(0);
      uint8_t* out = luma.data() + size_t(y) * size_t(width);
      for (int x = 0; x < width; ++x) {
        // Weights for blue, green and red in 1/256 steps; adding 128 rounds the shift. A grey of
        // 100 gives (25500 + 128) >> 8 = 100.
        int v = bgra ? (18 * row[4 * x] + 183 * row[4 * x + 1] + 54 * row[4 * x + 2] + 128) >> 8 : row[x];
        // Stretches 16..235 to 0..255, with 109 added for rounding: 16 becomes 0 and 235 becomes
        // 255. Values outside the range land below 0 or above 255 and are clamped on the next
        // line.
        if (!full) v = ((v - 16) * 255 + 109) / 219;
        out[x] = uint8_t(std::clamp(v, 0, 255));
      }
    }
    return luma;
  }

  static constexpr uint64_t kQualityEvery = 10;
  // Bounds the memory: a 1920x1080 luma plane is about 2 MB, so 40 of them on each side come to
  // roughly 166 MB.
  static constexpr size_t kQualityFrames = 40;

  const Format format_;
  const int width_, height_, measured_;
  const bool draw_;
  const std::string content_;
  const std::filesystem::path scratch_;
  std::filesystem::path rawPath_, streamPath_;
  int rawFrames_ = 0;
  uint32_t bitrate_ = 0;

  std::unique_ptr<rtc::PeerConnection> sender_, receiver_;
  std::shared_ptr<rtc::Track> track_, remoteTrack_;
  std::unique_ptr<Platform::Window> window_;
  std::unique_ptr<ShareScreen::VXShareScreenView> view_;
  ShareScreen::MacScreenCapture capture_;
  ShareScreen::ShareScreenFrameEncodeWorker encodeWorker_;
  ShareScreen::ShareScreenFrameSendWorker sendWorker_;
  ShareScreen::ShareScreenFrameDecodeWorker decodeWorker_{ShareScreen::ShareScreenFrameDecodeWorker::kReceiverLimits};
  ShareScreen::MacH264Encoder h264_;
  ShareScreen::MacH265Encoder h265_;
  ShareScreen::MacH264Decoder h264Decoder_;
  ShareScreen::MacH265Decoder h265Decoder_;

  // Guards slot_ and drawScheduled_, which have to change together. It is not held at the same
  // time as mutex_, so the two need no locking order.
  std::mutex slotMutex_;
  ShareScreen::ShareScreenLatestFrameSlot<std::pair<Platform::PixelBufferRef, uint64_t>> slot_;
  bool drawScheduled_ = false;

  // Guards the figures declared below it, which several threads write. It is mutable because the
  // const methods Report and Sampled lock it as well.
  mutable std::mutex mutex_;
  std::map<uint64_t, Moments> moments_;
  // Leads from the RTP timestamp, which travels with the packets, back to the capture time, which
  // does not.
  std::map<uint32_t, uint64_t> byRtpTimestamp_;
  std::map<uint64_t, std::vector<uint8_t>> capturedLuma_, decodedLuma_;
  std::set<uint64_t> sampled_;
  uint64_t captured_ = 0, lastGrab_ = 0, firstMeasured_ = 0, lastMeasured_ = 0, capturedMeasured_ = 0;
  double lastCaptureCpu_ = 0;
  size_t replaced_ = 0, discarded_ = 0, keyFrames_ = 0, encodedFrames_ = 0, receivedFrames_ = 0, decodedFrames_ = 0,
         decodeQueueDropped_ = 0, decodeQueueOverflows_ = 0;
  Clock::time_point wallStart_;
  double wall_ = 1, processCpu_ = 0;
};

// Call it after Run, which sets the bitrate and writes the files read here. The chain is stopped
// by then and does not compete with ffmpeg for the processor.
Floors MeasureFloors(const Chain& chain, const Format& format, int width, int height) {
  Floors floors;
  // Four bytes per pixel, the size of a BGRA frame, whatever format was captured: 8,294,400 bytes
  // at 1920x1080.
  std::vector<uint8_t> a(size_t(width) * height * 4, 7), b(a.size());
  auto best = std::chrono::nanoseconds::max();
  for (int i = 0; i < 30; ++i) {
    const auto start = Clock::now();
    std::memcpy(b.data(), a.data(), a.size());
    // The best of 30 copies is kept, because a floor should not include interruptions by other
    // work.
    best = std::min<std::chrono::nanoseconds>(best, Clock::now() - start);
    // Feeds a copied byte back into the source so that the compiler cannot drop the copies as
    // having no effect.
    a[size_t(i)] = b[size_t(i) + 1];
  }
  floors.memcpyMs = std::chrono::duration<double, std::milli>(best).count();
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  const std::string rate = std::to_string(chain.Bitrate() / 1000) + "k";
  if (chain.RawFrameCount() > 0) {
    const bool is420 = std::string(format.chroma) == "420";
    // The options the codec layer gives the encoder.
    const std::string codec =
        format.hevc ? "-c:v libx265 -preset ultrafast -tune zerolatency -x265-params "
                      "rc-lookahead=0:bframes=0:frame-threads=1:repeat-headers=1:log-level=error"
                    : "-c:v libx264 -preset ultrafast -tune zerolatency -x264-params "
                      "vfr-input=0:rc-lookahead=0:sync-lookahead=0:bframes=0:repeat-headers=1:cabac=1:sliced-threads=1";
    const std::string out = (chain.RawFrames().parent_path() / "floor.out").string();
    floors.ffmpegEncodeMs = FfmpegMsPerFrame(
        "ffmpeg -hide_banner -benchmark -y -f rawvideo -pix_fmt " + std::string(is420 ? "nv12" : "nv24") + " -s " +
            size + " -r 60 -i " + chain.RawFrames().string() + " " + codec + " -b:v " + rate + " -f " +
            (format.hevc ? "hevc " : "h264 ") + out,
        chain.RawFrameCount());
  }
  if (!chain.EncodedStream().empty()) {
    floors.ffmpegDecodeMs = FfmpegMsPerFrame(
        "ffmpeg -hide_banner -benchmark -threads 0 -i " + chain.EncodedStream().string() + " -f null -", 120);
  }
  return floors;
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering makes each result appear as soon as it is printed, even when the output goes to
  // a pipe or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bool draw = true;
  int frames = 600;
  std::string only;
  std::string content = "pattern";
  std::vector<std::pair<int, int>> sizes = {{1920, 1080}, {1280, 720}};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--no-draw") draw = false;
    // At least 60 frames. Text that is not a number reads as 0 and so becomes 60 too.
    if (arg == "--frames" && i + 1 < argc) frames = std::max(60, std::atoi(argv[++i]));
    if (arg == "--only" && i + 1 < argc) only = argv[++i];
    if (arg == "--content" && i + 1 < argc) content = argv[++i];
    if (arg == "--size" && i + 1 < argc) {
      int w = 0, h = 0;
      // Replaces the two default sizes with the one given. A value that does not read as two
      // numbers leaves the defaults in place.
      if (std::sscanf(argv[++i], "%dx%d", &w, &h) == 2) sizes = {{w, h}};
    }
  }
  // Quiet log, scratch settings with the screen-recording grant, and a
  // private X server: nothing of the user's session is touched.
  Platform::SetSystemLogSinkForTesting([](std::string_view) {});
  char scratchTemplate[] = "/tmp/zmb_pipeline.XXXXXX";
  // mkdtemp writes the final name into the array, which is why it must not be a string literal.
  const std::filesystem::path scratch = mkdtemp(scratchTemplate);
  setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
  setenv("HOME", scratch.c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  Platform::SetAccessGranted(Platform::AccessRight::ScreenRecording, true);

  const Format formats[] = {{"h264-420", false, "420", "main"},
                            {"h264-444", false, "444", "high444"},
                            {"hevc-420", true, "420", "main"}};
  for (auto [width, height] : sizes) {
    // What the capability probe offers for this size on this machine: its
    // trials refuse formats whose encodes cannot keep 60 fps here.
    const auto offered = ShareScreen::ProbeLocalVideoCapabilities(
        ShareScreen::VideoCapabilityDirection::Encode, ShareScreen::VideoNegotiationOperation::Extend, uint32_t(width),
        uint32_t(height), 0, 0, 1.0f, 1, true, "444");
    // For information: the formats below are run whether or not the probe offers them.
    std::printf("probe at %dx%d offers:", width, height);
    for (const auto& f : offered.formats) std::printf(" %s (%ux%u)", f.capabilityId.c_str(), f.maxWidth, f.maxHeight);
    std::printf("%s\n", offered.formats.empty() ? " nothing" : "");
    // The server belongs to this pass of the loop and ends with it, after the chains that used it.
    PrivateXvfb xvfb(width, height);
    if (xvfb.Display().empty()) {
      std::printf("no Xvfb: nothing measured\n");
      return 1;
    }
    // Has to be set before the content program, the window system and capture start, as they find
    // the private server through it.
    setenv("DISPLAY", xvfb.Display().c_str(), 1);
    // The test pattern needs no preparation. The other contents are prepared in the common scratch
    // directory, which Run later passes to the same script as the parent of its own directory.
    if (content != "pattern" && std::system(("/usr/bin/python3 " + GlassScript() + " prepare " + content + " " +
                                             std::to_string(width) + " " + std::to_string(height) + " " +
                                             scratch.string())
                                                .c_str()) != 0) {
      std::printf("the content %s could not be made\n", content.c_str());
      return 1;
    }
    if (draw && !Platform::EnsureWindowSystem()) {
      std::printf("no window system on %s\n", xvfb.Display().c_str());
      return 1;
    }
    for (const Format& format : formats) {
      if (!only.empty() && only != format.name) continue;
      // A directory for each format and width. The stream and raw files are opened for appending,
      // so a shared directory could mix the frames of different runs.
      std::filesystem::path runScratch = scratch / (std::string(format.name) + std::to_string(width));
      std::filesystem::create_directories(runScratch);
      Chain chain(format, width, height, frames, draw, content, runScratch);
      // One format that fails does not end the benchmark; the next is tried with a new Chain.
      if (!chain.Run()) {
        std::printf("\n== %s %dx%d: the chain did not run\n", format.name, width, height);
        continue;
      }
      // The floors are measured first, as the argument, and then printed beside the stages they
      // belong to.
      chain.Report(MeasureFloors(chain, format, width, height));
    }
    // The window system stays on the first server: one size per run when drawing.
    if (draw) break;
  }
  std::filesystem::remove_all(scratch);
  return 0;
}
