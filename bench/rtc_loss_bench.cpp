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
// reading) are counted for each sender, and so are the NACKs the receiver
// sent and those that reached the sender, the resends sent, those that came
// too late (behind what the receiver's jitter buffer still holds) and those
// that were needless (the packet had arrived), counted by nftables before and
// after the loss and by the receiver.
//
//   zmb_rtc_loss [--runs N] [--busy N]
// --runs: runs of each sender, alternating (3); --busy: that many busy
// processes (each a shell loop) load the machine for the whole benchmark, the
// same for both senders (0). The load average is printed with each run.
// Needs root (namespaces), nft and python3-aiortc.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bench/BenchSupport.h"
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
constexpr int kDefaultRuns = 3;
// Payload types of the retransmission streams: ours, and those aiortc's
// sender offers (one for each H.264 profile it offers).
constexpr const char* kRetransmissionTypes = "{ 97, 100, 102 }";

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The receiver's report: pictures decoded, resends that arrived, those of
// them that came too late and those of a packet that had arrived already.
struct Report {
  int decoded = 0;
  long resendsArrived = 0;
  long resendsLate = 0;
  long resendsNeedless = 0;
};

std::optional<Report> WaitForReport(const std::filesystem::path& path, std::chrono::seconds deadline) {
  if (!WaitFor([&] { return std::filesystem::exists(path); }, deadline)) return std::nullopt;
  Report report;
  std::istringstream(ReadText(path)) >> report.decoded >> report.resendsArrived >> report.resendsLate >>
      report.resendsNeedless;
  return report;
}

// The nftables counters of the namespace, by name.
long Counter(const std::string& netns, const std::string& name) {
  std::string output;
  if (RunCommand("ip netns exec " + netns + " nft list counter inet zm_loss " + name, &output) != 0) return 0;
  const auto at = output.find("packets ");
  return at == std::string::npos ? 0 : std::atol(output.c_str() + at + 8);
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
  Report report;
  long bufferDrops = 0;
  long nacksSent = 0;
  long nacksReceived = 0;
  long resendsSent = 0;
};

// Our sender: the RTP session of a share, answered by aiortc.
std::optional<Report> RunOurs(const std::string& netns, const std::vector<Bytes>& clip, const std::filesystem::path& dir,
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
std::optional<Report> RunAiortc(const std::string& netns, const std::filesystem::path& units,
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

// One side's run, with the buffer drops it caused and the NACKs and resends
// the counters saw.
template <typename Run>
std::optional<Result> Measure(const std::string& netns, Run run) {
  RunCommand("ip netns exec " + netns + " nft reset counters table inet zm_loss >/dev/null");
  const long before = ReceiveBufferDrops(netns);
  const std::optional<Report> report = run();
  if (!report) return std::nullopt;
  return Result{*report, ReceiveBufferDrops(netns) - before, Counter(netns, "nacks_sent"),
                Counter(netns, "nacks_received"), Counter(netns, "resends_sent")};
}

std::string Describe(const std::optional<Result>& result) {
  if (!result) return "failed";
  char text[256];
  std::snprintf(text, sizeof text,
                "%d/%d (NACKs %ld sent, %ld received; resends %ld sent, %ld arrived, %ld too late, %ld needless; "
                "%ld datagrams dropped for a full socket buffer)",
                result->report.decoded, kFrames, result->nacksSent, result->nacksReceived, result->resendsSent,
                result->report.resendsArrived, result->report.resendsLate, result->report.resendsNeedless,
                result->bufferDrops);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = kDefaultRuns, busy = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--busy") == 0 && i + 1 < argc) {
      busy = std::max(0, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--runs N] [--busy N]\n", argv[0]);
      return 2;
    }
  }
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
  // RTP and RTCP are told apart by their first two bytes (SRTP and SRTCP
  // leave the header clear): a generic NACK begins 0x81 205, a resend carries
  // a retransmission payload type.
  const std::string rtp = "meta l4proto udp @th,64,2 == 2 ";
  const std::string lossRule =
      "nft add table inet zm_loss && nft add chain inet zm_loss input '{ type filter hook input priority 0; }' && "
      "nft add counter inet zm_loss nacks_sent && nft add counter inet zm_loss nacks_received && "
      "nft add counter inet zm_loss resends_sent && "
      "nft add rule inet zm_loss input " + rtp + "@th,64,16 == 0x81cd counter name nacks_sent && "
      "nft add rule inet zm_loss input " + rtp + "@th,73,7 '" + kRetransmissionTypes +
      "' counter name resends_sent && "
      "nft add rule inet zm_loss input meta l4proto udp numgen random mod 100 '<' 3 drop && "
      "nft add rule inet zm_loss input " + rtp + "@th,64,16 == 0x81cd counter name nacks_received";
  if (RunCommand("ip netns add " + netns + " && ip netns exec " + netns + " ip link set lo up && ip netns exec " +
                 netns + " sh -c \"" + lossRule + "\"") != 0) {
    RunCommand("ip netns del " + netns + " 2>/dev/null");
    std::printf("  failed: no namespace with loss\n");
    return 1;
  }
  const auto script = SourcePath("bench/rtc_loss_peer.py");
  const Bench::BusyLoad load(busy);
  std::printf("  %d runs of each sender, alternating; %d busy processes; load %s\n", runs, busy,
              Bench::LoadAverage(true).c_str());
  double oursTotal = 0, aiortcTotal = 0;
  int oursRuns = 0, aiortcRuns = 0;
  for (int run = 0; run < runs; ++run) {
    const auto runDir = dir / ("run" + std::to_string(run));
    std::filesystem::create_directories(runDir);
    const auto ours = Measure(netns, [&] { return RunOurs(netns, *clip, runDir, script); });
    const auto theirs = Measure(netns, [&] { return RunAiortc(netns, units, runDir, script); });
    std::printf("  run %d (load %s):\n    our sender %s\n    aiortc's sender %s\n", run + 1, Bench::LoadAverage(true).c_str(),
                Describe(ours).c_str(), Describe(theirs).c_str());
    std::fflush(stdout);
    if (ours) oursTotal += double(ours->report.decoded) / kFrames, ++oursRuns;
    if (theirs) aiortcTotal += double(theirs->report.decoded) / kFrames, ++aiortcRuns;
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
