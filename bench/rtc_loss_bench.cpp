// Whole pictures a standard receiver decodes under 3 % random loss: aiortc
// (python3-aiortc, at its defaults: 128-packet replay window and jitter
// buffer, the system's socket buffer) receiving from our RTP session's
// sender, against the same aiortc receiver taking the same access units from
// aiortc's own sender, in the same set-up: each sender a process of its own
// beside the receiver's, in one network namespace of its own on [::1], 3 % of
// its UDP datagrams dropped at random by nftables. Each run sends 300
// pictures of 1280x720 at 30 fps (a key picture every second, about 30
// packets a picture, key-frame requests left unanswered by both senders
// alike); the figure is the share of pictures decoded. Datagrams the kernel
// dropped because a socket's buffer was full (a receiver behind with its
// reading) are counted for each sender. Needs root (namespaces), nft and
// python3-aiortc.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "share/ShareScreenRtpSession.h"
#include "sharescreen/ShareScreenWireFormats.h"
#include "tests/support/RtcMediaTestSupport.h"
#include "tests/support/TestSupport.h"

using namespace ZolmarenScreen;
using namespace ZolmarenScreen::Testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr int kFrames = 300;
constexpr int kFps = 30;
constexpr int kRuns = 3;

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<int> WaitForReport(const std::filesystem::path& path, std::chrono::seconds deadline) {
  if (!WaitFor([&] { return std::filesystem::exists(path); }, deadline)) return std::nullopt;
  return std::atoi(ReadText(path).c_str());
}

// Datagrams the kernel dropped in the namespace for a full socket buffer.
long ReceiveBufferDrops(const std::string& netns) {
  std::string output;
  if (RunCommand("ip netns exec " + netns + " cat /proc/net/snmp6", &output) != 0) return 0;
  std::istringstream lines(output);
  std::string name;
  long value = 0;
  while (lines >> name >> value) {
    if (name == "Udp6RcvbufErrors") return value;
  }
  return 0;
}

struct Result {
  int decoded = 0;
  long bufferDrops = 0;
};

// Our sender: the RTP session of a share, answered by aiortc.
std::optional<int> RunOurs(const std::string& netns, const std::vector<Bytes>& clip, const std::filesystem::path& dir,
                           const std::filesystem::path& script) {
  ScopedNetns in(netns);
  if (!in.Entered()) return std::nullopt;
  Share::ShareScreenRtpSession sender(true, ShareScreen::ShareScreenCodec::H264, "::1", "::1", 0, "main", "420", 8);
  const auto offer = sender.CreateOffer();
  if (offer.empty()) return std::nullopt;
  std::ofstream(dir / "offer.sdp") << offer;
  const double seconds = double(kFrames) / kFps + 8;
  ChildProcess peer({kPython, script.string(), "receive", (dir / "offer.sdp").string(), (dir / "answer.sdp").string(),
                     (dir / "ours.txt").string(), std::to_string(seconds)},
                    {}, netns);
  if (!WaitFor([&] { return std::filesystem::exists(dir / "answer.sdp"); }, 30s)) return std::nullopt;
  if (!sender.AcceptAnswer(ReadText(dir / "answer.sdp")) || !sender.WaitUntilReady()) return std::nullopt;
  sender.Activate();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames; ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(i) * 1'000'000 / kFps));
    const auto& unit = clip[size_t(i)];
    const std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t*>(unit.data()),
                                     reinterpret_cast<const uint8_t*>(unit.data()) + unit.size());
    sender.SendVideoPacket(ShareScreen::MakeShareScreenFramePayload(
        ShareScreen::MakeShareScreenFrameHeader(1, uint32_t(i), 1280, 720, bytes.size(), false), bytes));
  }
  const auto decoded = WaitForReport(dir / "ours.txt", 60s);
  sender.Close();
  return decoded;
}

// aiortc's sender, a process of its own, answered by the same receiver.
std::optional<int> RunAiortc(const std::string& netns, const std::filesystem::path& units,
                             const std::filesystem::path& dir, const std::filesystem::path& script) {
  const auto offer = dir / "aiortc-offer.sdp";
  const auto answer = dir / "aiortc-answer.sdp";
  ChildProcess sender({kPython, script.string(), "send", units.string(), std::to_string(kFrames), std::to_string(kFps),
                       offer.string(), answer.string()},
                      {}, netns);
  if (!WaitFor([&] { return std::filesystem::exists(offer); }, 30s)) return std::nullopt;
  const double seconds = double(kFrames) / kFps + 8;
  ChildProcess receiver({kPython, script.string(), "receive", offer.string(), answer.string(),
                         (dir / "aiortc.txt").string(), std::to_string(seconds)},
                        {}, netns);
  return WaitForReport(dir / "aiortc.txt", 90s);
}

// One side's run, with the buffer drops it caused.
template <typename Run>
std::optional<Result> Measure(const std::string& netns, Run run) {
  const long before = ReceiveBufferDrops(netns);
  const std::optional<int> decoded = run();
  if (!decoded) return std::nullopt;
  return Result{*decoded, ReceiveBufferDrops(netns) - before};
}

}  // namespace

int main() {
  std::printf("rtc_loss: whole pictures decoded by aiortc under 3%% random loss, our sender vs aiortc's\n");
  if (geteuid() != 0 || RunCommand("command -v nft >/dev/null && command -v ip >/dev/null") != 0 ||
      RunCommand(std::string(kPython) + " -c 'import aiortc, av' >/dev/null 2>&1") != 0) {
    std::printf("  skipped: needs root, nft, ip and python3-aiortc\n");
    return 0;
  }
  TempDir dir;
  TestClipOptions options;
  options.width = 1280;
  options.height = 720;
  options.frames = kFrames;
  options.keyInterval = kFps;
  options.qp = 18;
  const auto clip = EncodeTestClip(dir.Path(), TestVideoCodec::H264, options);
  if (!clip || clip->size() != size_t(kFrames)) {
    std::printf("  failed: no test clip\n");
    return 1;
  }
  size_t bytes = 0;
  const auto units = dir / "units";
  std::filesystem::create_directories(units);
  for (size_t i = 0; i < clip->size(); ++i) {
    bytes += (*clip)[i].size();
    WriteFileBytes(units / (std::to_string(i) + ".h264"), (*clip)[i]);
  }
  std::printf("  %d pictures of 1280x720 at %d fps, %.1f KiB a picture on average\n", kFrames, kFps,
              double(bytes) / kFrames / 1024);

  const std::string netns = "zmb_loss_" + std::to_string(getpid());
  const std::string lossRule =
      "nft add table inet zm_loss && nft add chain inet zm_loss input '{ type filter hook input priority 0; }' && "
      "nft add rule inet zm_loss input meta l4proto udp numgen random mod 100 '<' 3 drop";
  if (RunCommand("ip netns add " + netns + " && ip netns exec " + netns + " ip link set lo up && ip netns exec " +
                 netns + " sh -c \"" + lossRule + "\"") != 0) {
    RunCommand("ip netns del " + netns + " 2>/dev/null");
    std::printf("  failed: no namespace with loss\n");
    return 1;
  }
  const auto script = SourcePath("bench/rtc_loss_peer.py");
  double oursTotal = 0, aiortcTotal = 0;
  int oursRuns = 0, aiortcRuns = 0;
  for (int run = 0; run < kRuns; ++run) {
    const auto runDir = dir / ("run" + std::to_string(run));
    std::filesystem::create_directories(runDir);
    const auto ours = Measure(netns, [&] { return RunOurs(netns, *clip, runDir, script); });
    const auto theirs = Measure(netns, [&] { return RunAiortc(netns, units, runDir, script); });
    auto text = [](const std::optional<Result>& result) {
      if (!result) return std::string("failed");
      return std::to_string(result->decoded) + "/" + std::to_string(kFrames) + " (" +
             std::to_string(result->bufferDrops) + " datagrams dropped for a full socket buffer)";
    };
    std::printf("  run %d: our sender %s, aiortc's sender %s\n", run + 1, text(ours).c_str(), text(theirs).c_str());
    if (ours) oursTotal += double(ours->decoded) / kFrames, ++oursRuns;
    if (theirs) aiortcTotal += double(theirs->decoded) / kFrames, ++aiortcRuns;
  }
  RunCommand("ip netns del " + netns);
  if (oursRuns == 0 || aiortcRuns == 0) {
    std::printf("  failed: a sender never got through\n");
    return 1;
  }
  const double ours = oursTotal / oursRuns, theirs = aiortcTotal / aiortcRuns;
  std::printf("  pictures decoded: our sender %.3f, aiortc's sender %.3f (baseline); ratio %.3f\n", ours, theirs,
              ours / theirs);
  return 0;
}
