// Glass to glass between two real instances on the private test link: the
// sender's display shows a frame code that changes 59.8 times a second (so a
// run passes every phase of a 60 Hz grab and fps reads at most 59.8), a reader on
// the receiver's screen notes when each code first appears. Prints latency
// percentiles, frames shown per second, the longest freeze and the CPU each
// side uses, per size, next to the baseline measured in the same run on the
// same displays: ffmpeg's x11grab into libx264 (ultrafast, zerolatency) as
// RTP over loopback into a GStreamer receiver showing it with ximagesink.
// While both measure, the sender's display shows one content or another
// around the strip (e2e_glass.py content): nothing else (still), random grey
// blocks over the lower half (blocks), a full-screen video in which every
// macroblock changes every frame (video), a page of text scrolling 6 px a
// frame (scroll), a window dragged 12 px a frame over text (drag). Each line
// carries the load average of the moment; a table of every content and size
// ends the run.
//
//   zmb_e2e_glass [--seconds N] [--sizes 1280x720,1920x1080,2560x1440]
//                 [--contents still,blocks,video,scroll,drag]
//                 [--performance]      (Prioritize Performance: 4:2:0)
//   zmb_e2e_glass --loss PERCENT [--seconds N] [--sizes ...]
//                                      that share of the UDP packets dropped
//                                      at random on the link (nftables), our
//                                      stream only: the longest freeze against
//                                      its bound of 250 ms
//   zmb_e2e_glass --soak SECONDS       an Extend at 1920x1080 with the code
//                                      running; RSS, descriptors and threads
//                                      of both sides every 10 seconds, and
//                                      their slope after the first minute
//
// Needs root (namespaces, Xorg); run from a Release build.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "tests/e2e/TwoInstances.h"

using namespace ZolmarenScreen::Testing;
using namespace std::chrono_literals;
using ZolmarenScreen::Bench::gBenchStop;

namespace {


std::string Script() {
  const char* root = std::getenv("ZM_SOURCE_DIR");
  return (root && *root ? std::filesystem::path(root) : std::filesystem::path(__FILE__).parent_path().parent_path()) /
         "bench" / "e2e_glass.py";
}

double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
    if (i == 15) break;
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Usage {
  long rssKiB = 0;
  long descriptors = 0;
  long threads = 0;
};

Usage Sample(pid_t pid) {
  Usage usage;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) usage.rssKiB = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) usage.threads = std::stol(line.substr(8));
  }
  std::error_code error;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    ++usage.descriptors;
  }
  return usage;
}

std::map<long, long long> ReadCodes(const std::filesystem::path& file) {
  std::map<long, long long> codes;
  std::ifstream in(file);
  long code;
  long long at;
  while (in >> code >> at) codes.emplace(code, at);
  return codes;
}

struct Figures {
  size_t shown = 0;
  double p50 = 0, p95 = 0, p99 = 0;  // ms
  double fps = 0;
  double freezeMs = 0;
  double cpuSender = 0, cpuReceiver = 0;  // cores
  std::string load;                        // the load average at the end
};

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

struct Size {
  int width, height;
  std::string Text() const { return std::to_string(width) + "x" + std::to_string(height); }
};

// What the sender's display shows around the strip, and where its clips are.
struct Content {
  std::string mode;
  Size size;
  std::filesystem::path clips;
};

// Draws on `drawDisplay` over the content, reads on `readDisplay` for
// `seconds`, while the given processes carry the picture from one to the
// other.
Figures Measure(const std::string& drawDisplay, const std::string& readDisplay, const Content& shown, int seconds,
                pid_t senderPid, pid_t receiverPid) {
  TempDir dir;
  Figures figures;
  // The content first: the strip's window then lies above it.
  ChildProcess content({"/usr/bin/python3", Script(), "content", shown.mode, std::to_string(shown.size.width),
                        std::to_string(shown.size.height), shown.clips.string()},
                       {"DISPLAY=" + drawDisplay});
  std::this_thread::sleep_for(1500ms);
  ChildProcess draw({"/usr/bin/python3", Script(), "draw", "64", "64", (dir / "drawn").string()},
                    {"DISPLAY=" + drawDisplay});
  std::this_thread::sleep_for(1s);
  const double senderStart = CpuSeconds(senderPid);
  const double receiverStart = CpuSeconds(receiverPid);
  const auto start = std::chrono::steady_clock::now();
  ChildProcess read({"/usr/bin/python3", Script(), "read", std::to_string(seconds), (dir / "seen").string()},
                    {"DISPLAY=" + readDisplay});
  read.Wait(std::chrono::seconds(seconds + 30));
  figures.load = ZolmarenScreen::Bench::LoadAverage();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  figures.cpuSender = (CpuSeconds(senderPid) - senderStart) / wall;
  figures.cpuReceiver = (CpuSeconds(receiverPid) - receiverStart) / wall;

  const auto drawn = ReadCodes(dir / "drawn");
  std::vector<std::pair<long long, long>> seen;  // time, code
  for (const auto& [code, at] : ReadCodes(dir / "seen")) seen.emplace_back(at, code);
  std::sort(seen.begin(), seen.end());
  if (seen.size() < 2) return figures;
  // The first second settles the pipeline.
  const long long from = seen.front().first + 1'000'000'000LL;
  std::vector<double> latencies;
  long long previous = 0;
  for (const auto& [at, code] : seen) {
    if (at < from) continue;
    const auto found = drawn.find(code);
    if (found != drawn.end() && at >= found->second) latencies.push_back(static_cast<double>(at - found->second) / 1e6);
    if (previous != 0) figures.freezeMs = std::max(figures.freezeMs, static_cast<double>(at - previous) / 1e6);
    previous = at;
  }
  figures.shown = latencies.size();
  figures.p50 = Percentile(latencies, 0.50);
  figures.p95 = Percentile(latencies, 0.95);
  figures.p99 = Percentile(latencies, 0.99);
  const double span = static_cast<double>(seen.back().first - from) / 1e9;
  figures.fps = span > 0 ? static_cast<double>(latencies.size()) / span : 0;
  return figures;
}

void Print(const char* what, const std::string& size, const std::string& content, const Figures& f) {
  std::printf("%-9s %-10s %-7s shown=%5zu p50=%6.1fms p95=%6.1fms p99=%6.1fms fps=%5.1f freeze=%6.1fms cpu "
              "sender=%.2f receiver=%.2f load=%s\n",
              what, size.c_str(), content.c_str(), f.shown, f.p50, f.p95, f.p99, f.fps, f.freezeMs, f.cpuSender,
              f.cpuReceiver, f.load.c_str());
  std::fflush(stdout);
}

struct Pair {
  std::unique_ptr<AppInstance> sender;
  std::unique_ptr<AppInstance> receiver;
};

bool StartPair(const AvahiTestLan& lan, const Size& size, Pair& pair) {
  AppInstance::Options options;
  options.width = size.width;
  options.height = size.height;
  options.host = AvahiTestLan::Host::A;
  options.display = XServer::Kind::XorgDummy;
  pair.sender = std::make_unique<AppInstance>(lan, options);
  options.host = AvahiTestLan::Host::B;
  options.display = XServer::Kind::Xvfb;
  pair.receiver = std::make_unique<AppInstance>(lan, options);
  return pair.sender->Ready() && pair.receiver->Ready() && pair.sender->Launch() && pair.receiver->Launch() &&
         pair.sender->WaitForRow("Extend Screen to ") && pair.receiver->WaitForRow("Extend Screen to ");
}

std::string NegotiatedFormat(const AppInstance& sender, size_t from) {
  const std::string log = sender.Log();
  const size_t at = log.rfind("session format role=sender ");
  if (at == std::string::npos || at < from) return "unknown";
  return log.substr(at + 27, log.find('\n', at) - at - 27);
}

// The sender's encoder settings: size, rate, bit rate, profile.
std::string EncoderLine(const AppInstance& sender, size_t from) {
  const std::string log = sender.Log();
  const size_t at = log.rfind(" encoder started ");
  if (at == std::string::npos || at < from) return "unknown";
  const size_t begin = log.rfind("] ", at) + 2;
  return log.substr(begin, log.find('\n', at) - begin);
}

// The last rate line of a side during the measurement: where frames are lost
// (capture, encode, send; receive, decode, render).
std::string LastRateLine(const AppInstance& side, const char* which, size_t from) {
  const std::string log = side.Log();
  const std::string key = std::string("[Rate] ") + which + " window=";
  const size_t at = log.rfind(key);
  if (at == std::string::npos || at < from) return "none";
  return log.substr(at + 7, log.find('\n', at) - at - 7);
}

// Drops `percent` of the UDP packets in and out of the sender's namespace,
// whose only link is the one to the receiver; gone with the namespace.
bool DropOnTheLink(const AppInstance& sender, int percent) {
  const std::string rule = "    meta l4proto udp numgen random mod 100 < " + std::to_string(percent) + " drop\n";
  const std::string table = "table inet zmbloss {\n  chain out { type filter hook output priority 0; policy accept;\n" +
                            rule + "  }\n  chain in { type filter hook input priority 0; policy accept;\n" + rule +
                            "  }\n}\n";
  return RunCommand("printf '%s' '" + table + "' | ip netns exec " + sender.Namespace() + " nft -f -") == 0;
}

constexpr double kLossFreezeBoundMs = 250;

struct Row {
  std::string size, content;
  Figures ours, base;
};

void PrintTable(const std::vector<Row>& rows) {
  if (rows.empty()) return;
  std::printf("\n%-10s %-7s %18s %18s %11s %6s %6s %7s %7s %13s %5s\n", "size", "content", "ours p50/p95/p99",
              "base p50/p95/p99", "ratio p50/99", "fps", "base", "freeze", "base", "cpu snd/rcv", "load");
  for (const Row& r : rows) {
    std::printf("%-10s %-7s %6.1f/%5.1f/%5.1f %6.1f/%5.1f/%5.1f %5.2f/%5.2f %6.1f %6.1f %7.1f %7.1f %6.2f/%5.2f %5s\n",
                r.size.c_str(), r.content.c_str(), r.ours.p50, r.ours.p95, r.ours.p99, r.base.p50, r.base.p95,
                r.base.p99, r.ours.p50 / r.base.p50, r.ours.p99 / r.base.p99, r.ours.fps, r.base.fps, r.ours.freezeMs,
                r.base.freezeMs, r.ours.cpuSender, r.ours.cpuReceiver, r.ours.load.c_str());
  }
  std::fflush(stdout);
}

int Glass(int seconds, const std::vector<Size>& sizes, const std::vector<std::string>& contents, bool performance,
          int lossPercent) {
  TempDir clips;
  std::vector<Row> rows;
  for (const Size& size : sizes) {
    for (const std::string& mode : contents) {
      const Content shown{mode, size, clips.Path()};
      if (RunCommand("/usr/bin/python3 " + Script() + " prepare " + mode + " " + std::to_string(size.width) + " " +
                     std::to_string(size.height) + " " + clips.Path().string()) != 0) {
        std::printf("%s %s: the content could not be made\n", size.Text().c_str(), mode.c_str());
        continue;
      }
      // On a busy machine a share now and then does not come up: a second
      // pair of instances gets one more chance.
      std::unique_ptr<AvahiTestLan> lan;
      Pair pair;
      size_t mark = 0;
      bool started = false;
      for (int attempt = 0; attempt < 2 && !started; ++attempt) {
        pair = Pair{};
        lan = std::make_unique<AvahiTestLan>();
        if (!lan->Available()) {
          std::printf("no private link here\n");
          return 1;
        }
        if (!StartPair(*lan, size, pair)) {
          std::printf("%s %s: the instances did not find each other\n", size.Text().c_str(), mode.c_str());
          continue;
        }
        if (performance) pair.sender->Click("Prioritize Performance");
        mark = pair.sender->Log().size();
        // The receiver's user lets the sender's screen show there.
        started = pair.sender->Click("Mirror Screen to ") && pair.receiver->AnswerQuestion("Zolmaren Screen", true) &&
                  pair.sender->WaitForLog("service state changed running=YES", mark) != std::string::npos &&
                  pair.sender->WaitForLog("[RTP] transport ready role=sender", mark) != std::string::npos;
        if (!started) {
          const std::string log = pair.sender->Log().substr(mark);
          std::printf("%s %s: the share did not start; the end of the sender's log:\n%s\n", size.Text().c_str(),
                      mode.c_str(), log.substr(log.size() - std::min<size_t>(log.size(), 2000)).c_str());
        }
      }
      if (!started) continue;
      const size_t receiverMark = pair.receiver->Log().size();
      if (lossPercent > 0 && !DropOnTheLink(*pair.sender, lossPercent)) {
        std::printf("%s: no loss rule could be set\n", size.Text().c_str());
        continue;
      }
      Row row{size.Text(), mode, {}, {}};
      row.ours = Measure(pair.sender->Display(), pair.receiver->Display(), shown, seconds, pair.sender->Pid(),
                         pair.receiver->Pid());
      Print("ours", size.Text(), mode, row.ours);
      std::printf("          format %s\n", NegotiatedFormat(*pair.sender, mark).c_str());
      std::printf("          %s\n", EncoderLine(*pair.sender, mark).c_str());
      std::printf("          %s\n          %s\n", LastRateLine(*pair.sender, "sender", mark).c_str(),
                  LastRateLine(*pair.receiver, "receiver", receiverMark).c_str());
      if (lossPercent > 0) {
        const bool ended = pair.sender->Log().find("service state changed running=NO", mark) != std::string::npos;
        std::printf("          %d%% loss over %d s: longest freeze %.1f ms, bound %.0f ms (ratio %.2f)%s\n",
                    lossPercent, seconds, row.ours.freezeMs, kLossFreezeBoundMs,
                    row.ours.freezeMs / kLossFreezeBoundMs, ended ? "; the share ENDED" : "");
        continue;  // the baseline's loopback path has no such link
      }
      pair.sender->Click("Stop Share Screen");
      pair.sender->WaitForLog("service state changed running=NO", mark);

      // The baseline on the same displays and content, over loopback.
      // ximagesink: the sink autovideosink picks may draw where the reader
      // cannot read it. A receive buffer of 16 MB: ffmpeg sends each frame's
      // packets at once, and a frame of scrolling text (several hundred kB)
      // overflowed the default 208 kB, so no picture was ever whole.
      const std::string port = "5" + std::to_string(4000 + getpid() % 1000);
      ChildProcess gst({"gst-launch-1.0", "-q", "udpsrc", "address=127.0.0.1", "port=" + port, "buffer-size=16777216",
                        "caps=application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000", "!",
                        "rtph264depay", "!", "avdec_h264", "!", "videoconvert", "!", "ximagesink", "sync=false"},
                       {"DISPLAY=" + pair.receiver->Display()});
      std::this_thread::sleep_for(1s);
      ChildProcess ffmpeg({"ffmpeg", "-loglevel", "error", "-f", "x11grab", "-framerate", "60", "-video_size",
                           size.Text(), "-i", pair.sender->Display(), "-c:v", "libx264", "-preset", "ultrafast",
                           "-tune", "zerolatency", "-pix_fmt", "yuv420p", "-f", "rtp", "rtp://127.0.0.1:" + port},
                          {});
      row.base = Measure(pair.sender->Display(), pair.receiver->Display(), shown, seconds, ffmpeg.Pid(), gst.Pid());
      Print("baseline", size.Text(), mode, row.base);
      std::printf("          ratio p50=%.2f p99=%.2f (ours / baseline; below 1 is better)\n",
                  row.ours.p50 / row.base.p50, row.ours.p99 / row.base.p99);
      rows.push_back(row);
    }
  }
  PrintTable(rows);
  return 0;
}

double Slope(const std::vector<std::pair<double, double>>& points) {
  if (points.size() < 2) return 0;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& [x, y] : points) {
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  const double n = static_cast<double>(points.size());
  const double d = n * sxx - sx * sx;
  return d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

int Soak(int seconds) {
  AvahiTestLan lan;
  Pair pair;
  if (!lan.Available() || !StartPair(lan, {1920, 1080}, pair)) {
    std::printf("the instances did not find each other\n");
    return 1;
  }
  const size_t mark = pair.sender->Log().size();
  if (!pair.sender->Click("Place Virtual Display on Right") ||
      !pair.receiver->AnswerQuestion("Zolmaren Screen", true) ||
      pair.sender->WaitForLog("service state changed running=YES", mark) == std::string::npos) {
    std::printf("the share did not start\n");
    return 1;
  }
  TempDir dir;
  ChildProcess draw({"/usr/bin/python3", Script(), "draw", "1984", "64", (dir / "drawn").string()},
                    {"DISPLAY=" + pair.sender->Display()});
  std::map<std::string, std::vector<std::pair<double, double>>> series;
  const auto start = std::chrono::steady_clock::now();
  std::printf("%8s %12s %6s %7s %12s %6s %7s\n", "seconds", "sender RSS", "fds", "threads", "receiver RSS", "fds",
              "threads");
  while (true) {
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const Usage s = Sample(pair.sender->Pid());
    const Usage r = Sample(pair.receiver->Pid());
    std::printf("%8.0f %9ld KiB %6ld %7ld %9ld KiB %6ld %7ld\n", t, s.rssKiB, s.descriptors, s.threads, r.rssKiB,
                r.descriptors, r.threads);
    std::fflush(stdout);
    if (t >= 60) {
      const double minutes = t / 60;
      series["sender RSS KiB"].emplace_back(minutes, s.rssKiB);
      series["sender fds"].emplace_back(minutes, s.descriptors);
      series["sender threads"].emplace_back(minutes, s.threads);
      series["receiver RSS KiB"].emplace_back(minutes, r.rssKiB);
      series["receiver fds"].emplace_back(minutes, r.descriptors);
      series["receiver threads"].emplace_back(minutes, r.threads);
    }
    if (t >= seconds || gBenchStop || !pair.sender->Running() || !pair.receiver->Running()) break;
    for (int i = 0; i < 10 && !gBenchStop; ++i) std::this_thread::sleep_for(1s);
  }
  const bool ended = pair.sender->Log().find("service state changed running=NO", mark) != std::string::npos;
  std::printf("share %s\n", ended ? "ENDED during the soak" : "still running");
  for (const auto& [name, points] : series) std::printf("slope %-17s %+.2f per minute\n", name.c_str(), Slope(points));
  return ended ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!ZolmarenScreen::Bench::EnterTwoInstanceBench()) return 1;
  int seconds = 20;
  int soak = 0;
  bool performance = false;
  int loss = 0;
  std::vector<Size> sizes = {{1280, 720}, {1920, 1080}, {2560, 1440}};
  std::vector<std::string> contents = {"still", "blocks", "video", "scroll", "drag"};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else if (arg == "--soak" && i + 1 < argc) {
      soak = std::atoi(argv[++i]);
    } else if (arg == "--loss" && i + 1 < argc) {
      loss = std::clamp(std::atoi(argv[++i]), 0, 100);
    } else if (arg == "--contents" && i + 1 < argc) {
      contents.clear();
      std::stringstream list(argv[++i]);
      for (std::string item; std::getline(list, item, ',');) contents.push_back(item);
    } else if (arg == "--performance") {
      performance = true;
    } else if (arg == "--sizes" && i + 1 < argc) {
      sizes.clear();
      std::stringstream list(argv[++i]);
      for (std::string item; std::getline(list, item, ',');) {
        const auto x = item.find('x');
        if (x != std::string::npos) sizes.push_back({std::stoi(item.substr(0, x)), std::stoi(item.substr(x + 1))});
      }
    }
  }
  return soak > 0 ? Soak(soak) : Glass(seconds, sizes, loss > 0 ? std::vector<std::string>{"still"} : contents, performance, loss);
}
