// Starts between two real instances on the private test link: the sender's
// user clicks Mirror or Extend in the tray menu, and the bench notes when the
// receiver's screen first shows the sender's picture (the sender's root
// window is one flat colour, the receiver's black, so the picture is that
// colour over most of the receiver's screen). Each start is then stopped from
// the sender and the next waits until both list each other again.
//
// Cold: a fresh pair of instances for each start (the receiver's user
// answers its question, as the first share between two instances asks it).
// Warm: one pair, one start and stop first that is not counted, then start
// after start. Each at 0, 4, 8 and 12 busy processes on the machine.
//
// For each cell: starts that showed the picture, starts that fell back to
// the start without negotiation ("legacy"), starts the sender gave up
// (Mirror without an answer), the click-to-picture p50 and p95, and the load
// average of the moment, next to the targets: every start shows the picture
// with no legacy fallback; cold p50 at most 2.5 s with no added load and at
// most 5 s at 12 busy processes.
//
// The click time is taken when the panel clicks: the panel's reading of the
// menu before it (a program of its own) is measured and left out.
//
//   zmb_e2e_start [--runs N] [--busy 0,4,8,12] [--ops mirror,extend] [--modes cold,warm]
//                 [--size 1280x720]
//
// Needs root (namespaces, Xorg); run from a Release build.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "tests/e2e/TwoInstances.h"
#include "tests/support/TestSupport.h"

using namespace ZolmarenScreen::Testing;
using namespace std::chrono_literals;
using ZolmarenScreen::Bench::gBenchStop;
using Steady = std::chrono::steady_clock;

namespace {


// The sender's screen; the receiver shows the picture when most of its
// screen is this colour.
constexpr int kR = 0x2a, kG = 0x9d, kB = 0xd8;
constexpr const char* kColour = "#2a9dd8";
constexpr int kTolerance = 24;
constexpr double kShownShare = 0.5;
constexpr int kPictureSeconds = 30;

constexpr double kColdTargetIdle = 2.5;
constexpr double kColdTargetBusy = 5.0;

std::string Script() { return SourcePath("tests/e2e/e2e_screen.py").string(); }

struct Size {
  int width = 1280, height = 720;
};

struct Pair {
  std::unique_ptr<AvahiTestLan> lan;
  std::unique_ptr<AppInstance> sender;
  std::unique_ptr<AppInstance> receiver;
};

bool StartPairOnce(const Size& size, Pair& pair) {
  pair = Pair{};
  pair.lan = std::make_unique<AvahiTestLan>();
  if (!pair.lan->Available()) return false;
  AppInstance::Options options;
  options.width = size.width;
  options.height = size.height;
  options.host = AvahiTestLan::Host::A;
  options.display = XServer::Kind::XorgDummy;
  pair.sender = std::make_unique<AppInstance>(*pair.lan, options);
  options.host = AvahiTestLan::Host::B;
  options.display = XServer::Kind::Xvfb;
  pair.receiver = std::make_unique<AppInstance>(*pair.lan, options);
  if (!pair.sender->Ready() || !pair.receiver->Ready()) return false;
  RunCommand("DISPLAY=" + pair.sender->Display() + " xsetroot -solid '" + kColour + "'");
  RunCommand("DISPLAY=" + pair.receiver->Display() + " xsetroot -solid black");
  return pair.sender->Launch() && pair.receiver->Launch() && pair.sender->WaitForRow("Extend Screen to ") &&
         pair.receiver->WaitForRow("Extend Screen to ");
}

// A pair that lists each other; the private link of the pair before may
// still be going away: three tries.
bool StartPair(const Size& size, Pair& pair) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (StartPairOnce(size, pair)) return true;
    pair = Pair{};
    std::this_thread::sleep_for(2s);
  }
  return false;
}

// What the launch's codec trials measured on the sender (cost and wall time
// of a frame), once per load level.
void PrintTrials(const AppInstance& sender) {
  const std::string log = sender.Log();
  for (size_t at = log.find("capability trial "); at != std::string::npos; at = log.find("capability trial ", at + 1)) {
    std::printf("      %s\n", log.substr(at, log.find('\n', at) - at).c_str());
  }
  const size_t done = log.find("capability probe finished");
  if (done != std::string::npos) std::printf("      %s\n", log.substr(done, log.find('\n', done) - done).c_str());
}

struct Start {
  bool shown = false;
  bool legacy = false;
  bool gaveUp = false;
  double seconds = NAN;  // click to picture
};

const char* ClickLabel(bool mirror) { return mirror ? "Mirror Screen to " : "Place Virtual Display on Right"; }

// One start from the sender's click to the picture on the receiver's
// screen, then its stop.
Start StartOnce(Pair& pair, bool mirror, bool answerQuestion) {
  Start start;
  TempDir dir;
  const std::string out = (dir.Path() / "seen").string();
  ChildProcess watcher({"/usr/bin/python3", Script(), "watch", std::to_string(kR), std::to_string(kG),
                        std::to_string(kB), std::to_string(kTolerance), std::to_string(kShownShare),
                        std::to_string(kPictureSeconds), out},
                       {"DISPLAY=" + pair.receiver->Display()});
  WaitFor([&] { return std::filesystem::exists(out + ".ready"); }, 30s);
  const size_t senderMark = pair.sender->Log().size();
  // The panel reads the menu before it clicks: that program's time is left out.
  const auto readStart = Steady::now();
  pair.sender->FindRow(ClickLabel(mirror));
  const auto menuRead = Steady::now() - readStart;
  const auto clicked = Steady::now() + menuRead;
  if (!pair.sender->Click(ClickLabel(mirror))) {
    std::printf("  the click did not reach the menu\n");
    return start;
  }
  std::thread answer;
  if (answerQuestion) answer = std::thread([&] { pair.receiver->AnswerQuestion("Zolmaren Screen", true); });
  watcher.Wait(std::chrono::seconds(kPictureSeconds + 10));
  if (answer.joinable()) answer.join();
  std::ifstream in(out);
  std::string seen;
  in >> seen;
  if (!seen.empty() && seen != "none") {
    const double at = std::stod(seen);
    const double from = std::chrono::duration<double>(clicked.time_since_epoch()).count();
    start.shown = true;
    start.seconds = at - from;
  }
  const std::string log = pair.sender->Log().substr(std::min(senderMark, pair.sender->Log().size()));
  start.legacy = log.find("starting legacy Extend") != std::string::npos ||
                 log.find("using legacy fallback") != std::string::npos;
  start.gaveUp = log.find("Mirror ends") != std::string::npos;
  // The stop, and both list each other again before the next start.
  if (WaitFor([&] { return pair.sender->FindRow("Stop Share Screen").has_value(); }, 10s)) {
    pair.sender->Click("Stop Share Screen");
    pair.sender->WaitForLog("service state changed running=NO", senderMark, 30s);
  }
  pair.sender->WaitForRow("Extend Screen to ", 60s);
  pair.receiver->WaitForRow("Extend Screen to ", 60s);
  return start;
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

struct Cell {
  int busy = 0;
  std::string op, mode;
  int runs = 0, shown = 0, legacy = 0, gaveUp = 0;
  std::vector<double> seconds;
  std::string load;
};

void PrintCell(const Cell& c) {
  const double p50 = Percentile(c.seconds, 0.5), p95 = Percentile(c.seconds, 0.95);
  std::string target = "shown " + std::to_string(c.runs) + "/" + std::to_string(c.runs) + ", legacy 0";
  std::string verdict = c.shown == c.runs && c.legacy == 0 ? "met" : "MISSED";
  if (c.mode == "cold" && (c.busy == 0 || c.busy == 12)) {
    const double bound = c.busy == 0 ? kColdTargetIdle : kColdTargetBusy;
    char text[64];
    std::snprintf(text, sizeof text, ", p50 <= %.1f s (ratio %.2f)", bound, p50 / bound);
    target += text;
    if (!(p50 <= bound)) verdict = "MISSED";
  }
  std::printf("busy=%-2d %-6s %-4s shown=%2d/%-2d legacy=%d gaveUp=%d click-to-picture p50=%5.2fs p95=%5.2fs "
              "load=%-5s target: %s: %s\n",
              c.busy, c.op.c_str(), c.mode.c_str(), c.shown, c.runs, c.legacy, c.gaveUp, p50, p95, c.load.c_str(),
              target.c_str(), verdict.c_str());
  std::fflush(stdout);
}

void Count(Cell& cell, const Start& s) {
  ++cell.runs;
  cell.shown += s.shown ? 1 : 0;
  cell.legacy += s.legacy ? 1 : 0;
  cell.gaveUp += s.gaveUp ? 1 : 0;
  if (s.shown) cell.seconds.push_back(s.seconds);
  std::printf("    %s %s run %d: %s%s%s %.2fs load=%s\n", cell.op.c_str(), cell.mode.c_str(), cell.runs,
              s.shown ? "shown" : "NOT SHOWN", s.legacy ? " legacy" : "", s.gaveUp ? " gave-up" : "", s.seconds,
              ZolmarenScreen::Bench::LoadAverage().c_str());
  std::fflush(stdout);
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream list(text);
  for (std::string item; std::getline(list, item, ',');) out.push_back(item);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (!ZolmarenScreen::Bench::EnterTwoInstanceBench()) return 1;
  int runs = 10;
  std::vector<int> busyLevels = {0, 4, 8, 12};
  std::vector<std::string> ops = {"mirror", "extend"};
  std::vector<std::string> modes = {"cold", "warm"};
  Size size;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--busy" && i + 1 < argc) {
      busyLevels.clear();
      for (const auto& item : Split(argv[++i])) busyLevels.push_back(std::atoi(item.c_str()));
    } else if (arg == "--ops" && i + 1 < argc) {
      ops = Split(argv[++i]);
    } else if (arg == "--modes" && i + 1 < argc) {
      modes = Split(argv[++i]);
    } else if (arg == "--size" && i + 1 < argc) {
      const std::string item = argv[++i];
      const auto x = item.find('x');
      if (x != std::string::npos) size = {std::stoi(item.substr(0, x)), std::stoi(item.substr(x + 1))};
    }
  }
  std::printf("starts between two instances at %dx%d, %d of each; load before: %s\n", size.width, size.height, runs,
              ZolmarenScreen::Bench::LoadAverage(true).c_str());
  std::vector<Cell> cells;
  for (int busy : busyLevels) {
    if (gBenchStop) break;
    ZolmarenScreen::Bench::BusyLoad load(busy);
    if (busy > 0) std::this_thread::sleep_for(5s);
    for (const std::string& mode : modes) {
      for (const std::string& op : ops) {
        const bool mirror = op == "mirror";
        Cell cell{busy, op, mode, 0, 0, 0, 0, {}, ""};
        if (mode == "cold") {
          for (int run = 0; run < runs && !gBenchStop; ++run) {
            Pair pair;
            if (!StartPair(size, pair)) {
              std::printf("    the instances did not find each other\n");
              Count(cell, Start{});
              continue;
            }
            Count(cell, StartOnce(pair, mirror, true));
            if (run == 0 && op == ops.front()) PrintTrials(*pair.sender);
          }
        } else {
          Pair pair;
          if (!StartPair(size, pair)) {
            std::printf("    the instances did not find each other\n");
            continue;
          }
          // The first start asks the receiver's user and learns the peer: not counted.
          StartOnce(pair, mirror, true);
          for (int run = 0; run < runs && !gBenchStop; ++run) Count(cell, StartOnce(pair, mirror, false));
        }
        cell.load = ZolmarenScreen::Bench::LoadAverage();
        PrintCell(cell);
        cells.push_back(cell);
      }
    }
  }
  std::printf("\n");
  for (const Cell& c : cells) PrintCell(c);
  return 0;
}
