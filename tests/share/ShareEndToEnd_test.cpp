// Two processes, each with its own X server, share a screen over [::1] with
// the real engine, capture, codecs and render window: this process sends
// from an Xorg server with the dummy driver, a second copy of this program
// receives on Xvfb. The receiver's screen must show what the sender shows;
// stops on either side and the receiver's death must end the share cleanly.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "platform/MainQueue.h"
#include "share/ShareManager.h"
#include "sharescreen/mac/MacRenderWindow.h"
#include "tests/network/BonjourTestSupport.h"
#include "tests/support/DisplayTestSupport.h"
#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::Share {
namespace {

using namespace std::chrono_literals;
using ZolmarenScreen::Testing::ChildProcess;
using ZolmarenScreen::Testing::TempDir;
using ZolmarenScreen::Testing::XServer;

constexpr const char* kRoleDirectory = "ZM_SHARE_END_TO_END_DIR";

void WriteFileAtomically(const std::filesystem::path& path, const std::string& text) {
  const auto temporary = path.string() + ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << text;
  }
  std::filesystem::rename(temporary, path);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Keeps the service state in a file the other process reads.
class StateFileListener : public ShareManagerListener {
 public:
  explicit StateFileListener(std::filesystem::path path) : path_(std::move(path)) {}
  void OnShareScreenServiceChanged(bool active) override {
    active_ = active;
    if (!path_.empty()) WriteFileAtomically(path_, active ? "active" : "idle");
  }
  void OnShareScreenPeerDisconnected(const NetworkEndpoint&) override { peerGone_ = true; }
  bool Active() const { return active_; }
  bool PeerGone() const { return peerGone_; }

 private:
  std::filesystem::path path_;
  std::atomic<bool> active_{false};
  std::atomic<bool> peerGone_{false};
};

// The receiving process: runs only when started by the sending test.
TEST(ShareEndToEndRole, Receiver) {
  const char* directory = getenv(kRoleDirectory);
  if (!directory) GTEST_SKIP() << "started by the end-to-end test only";
  const std::filesystem::path dir(directory);
  XServer server(XServer::Kind::Xvfb, 1920, 1080);
  ASSERT_TRUE(server.Started());
  ZolmarenScreen::Testing::UseScratchUserDefaults();
  {
    // The first window of a process sets up GTK and OpenGL, which under the
    // sanitizers takes longer than the sender waits for its Pong: done here,
    // before this side announces itself.
    ShareScreen::MacRenderWindow warmUp;
    warmUp.ShowFullscreen(1920, 1080);
    Platform::PumpMainQueueFor(200ms);
    warmUp.Close();
    Platform::PumpMainQueueFor(200ms);
  }
  ShareManager manager;
  auto listener = std::make_shared<StateFileListener>(dir / "receiver.state");
  manager.SetListener(listener);
  NetworkStartupConfig config;
  config.localId = "end-to-end-receiver";
  config.includeLoopback = true;
  ASSERT_TRUE(manager.InitializeNetwork(config));
  WriteFileAtomically(dir / "receiver.display", server.Display());
  WriteFileAtomically(dir / "receiver.port", std::to_string(manager.LocalTcpPort()));
  // A "receiver.stop" file asks this side to stop the share it receives.
  bool stopped = false;
  Platform::PumpMainQueueUntil(
      [&] {
        if (!stopped && std::filesystem::exists(dir / "receiver.stop")) {
          stopped = true;
          manager.StopShareScreen();
        }
        return std::filesystem::exists(dir / "receiver.quit");
      },
      240s);
}

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// One pixel of another X server's screen, read with the ffmpeg command line.
std::optional<Rgb> ScreenPixel(const std::string& display, int x, int y) {
  TempDir dir;
  const auto file = dir / "pixel.rgb";
  const std::string command = "ffmpeg -loglevel error -y -f x11grab -video_size 2x2 -i " + display + "+" +
                              std::to_string(x) + "," + std::to_string(y) +
                              " -frames:v 1 -f rawvideo -pix_fmt rgb24 " + file.string();
  if (ZolmarenScreen::Testing::RunCommand(command) != 0) return std::nullopt;
  const auto bytes = ReadFile(file);
  if (bytes.size() < 3) return std::nullopt;
  return Rgb{uint8_t(bytes[0]), uint8_t(bytes[1]), uint8_t(bytes[2])};
}

bool IsColour(const std::optional<Rgb>& pixel, const Rgb& colour) {
  return pixel && std::abs(pixel->r - colour.r) < 60 && std::abs(pixel->g - colour.g) < 60 &&
         std::abs(pixel->b - colour.b) < 60;
}

int MonitorCount(const std::string& display) {
  std::string output;
  if (ZolmarenScreen::Testing::RunCommand("xrandr -display " + display + " --listmonitors", &output) != 0) return -1;
  const auto at = output.find("Monitors: ");
  return at == std::string::npos ? -1 : std::atoi(output.c_str() + at + 10);
}

class ShareEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getenv(kRoleDirectory)) GTEST_SKIP() << "inside the receiving process";
    Prepare(false);
  }

  // With namespaces, this process works in the first of a veth pair and the
  // receiver in the second, where UDP is dropped.
  void Prepare(bool namespaces) {
    ASSERT_TRUE(server.Started());
    ZolmarenScreen::Testing::GrantDisplayAccess(true, false);
    baseMonitors = MonitorCount(server.Display());
    std::optional<std::string> receiverNamespace;
    if (namespaces) {
      veth.emplace();
      if (!veth->Available()) GTEST_SKIP() << "no network namespaces here";
      ASSERT_EQ(ZolmarenScreen::Testing::RunCommand(
                    "ip netns exec " + veth->NamespaceB() +
                    " sh -c \"nft add table inet zm_block_udp && nft add chain inet zm_block_udp input "
                    "'{ type filter hook input priority 0; }' && nft add rule inet zm_block_udp input meta l4proto "
                    "udp drop\""),
                0);
      inside.emplace(veth->NamespaceA());
      ASSERT_TRUE(inside->Entered());
      receiverNamespace = veth->NamespaceB();
    }
    StartReceiver(receiverNamespace);
    // Made here, so that its threads and sockets belong to this side's namespace.
    manager = std::make_unique<ShareManager>();
    NetworkStartupConfig config;
    config.localId = "end-to-end-sender";
    config.includeLoopback = true;
    ASSERT_TRUE(manager->InitializeNetwork(config));
    manager->SetListener(listener);
  }

  void TearDown() override {
    if (receiver) {
      WriteFileAtomically(dir / "receiver.quit", "");
      receiver->Wait(20s);
    }
    manager.reset();
  }

  void StartReceiver(const std::optional<std::string>& netns) {
    std::error_code ignored;
    std::filesystem::remove(dir / "receiver.port", ignored);
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    receiver.emplace(std::vector<std::string>{self, "--gtest_filter=ShareEndToEndRole.Receiver"},
                     std::vector<std::string>{std::string(kRoleDirectory) + "=" + dir.Path().string(),
                                              "XDG_DATA_HOME=" + (dir / "receiver-data").string()},
                     netns);
    ASSERT_TRUE(ZolmarenScreen::Testing::WaitFor([&] { return std::filesystem::exists(dir / "receiver.port"); }, 60s));
    receiverPort = uint16_t(std::stoi(ReadFile(dir / "receiver.port")));
    receiverDisplay = ReadFile(dir / "receiver.display");
  }

  std::string ReceiverState() { return ReadFile(dir / "receiver.state"); }

  // The receiver's user lets this side's screen show there, through the
  // question on the receiver's screen, as a user does. The answer is
  // remembered there for this host until the receiver quits.
  bool AllowOnReceiver() {
    const auto out = dir / ("answer" + std::to_string(++answers));
    ChildProcess answerer({"/usr/bin/python3", ZolmarenScreen::Testing::SourcePath("tests/e2e/e2e_screen.py").string(),
                           "answer", "Zolmaren Screen", "allow", out.string()},
                          {"DISPLAY=" + receiverDisplay});
    const bool done = PumpUntil([&] { return std::filesystem::exists(out); });
    return done && ReadFile(out).rfind("answered", 0) == 0;
  }
  int answers = 0;

  // The end of this process's log, for a failure's message.
  std::string RecentLog() {
    std::string lines;
    for (const auto& line : log.Lines()) lines += line.substr(0, 240) + "\n";
    return lines.substr(lines.size() > 16000 ? lines.size() - 16000 : 0);
  }

  bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    return Platform::PumpMainQueueUntil(done, limit);
  }

  // Pumps the main queue while the receiver's screen is looked at.
  bool ReceiverShows(int x, int y, const Rgb& colour, std::chrono::milliseconds limit = 30s) {
    const bool shown = PumpUntil(
        [&] {
          Platform::PumpMainQueueFor(50ms);
          return IsColour(ScreenPixel(receiverDisplay, x, y), colour);
        },
        limit);
    if (!shown) {
      const auto pixel = ScreenPixel(receiverDisplay, x, y);
      if (pixel) ADD_FAILURE() << "the receiver shows " << pixel->r << "," << pixel->g << "," << pixel->b;
    }
    return shown;
  }

  // This process's log lines, as they are written.
  ZolmarenScreen::Testing::LogCapture log;
  TempDir dir;
  // Each process writes its log into the scratch folder.
  ZolmarenScreen::Testing::ScopedEnv dataHome{"XDG_DATA_HOME", (dir / "sender-data").string()};
  XServer server{XServer::Kind::XorgDummy, 1920, 1080};
  std::optional<ChildProcess> receiver;
  uint16_t receiverPort = 0;
  std::string receiverDisplay;
  int baseMonitors = 0;
  std::optional<ZolmarenScreen::Testing::VethPair> veth;
  std::optional<ZolmarenScreen::Testing::ScopedNetns> inside;
  std::unique_ptr<ShareManager> manager;
  std::shared_ptr<StateFileListener> listener = std::make_shared<StateFileListener>("");
};

TEST_F(ShareEndToEndTest, ExtendAndMirrorStreamBetweenTwoProcesses) {
  const Rgb red{255, 0, 0};
  const Rgb green{0, 255, 0};
  ShareScreen::ShareScreenConfig config;
  config.width = 1920;
  config.height = 1080;
  config.fps = 30;
  config.forceH264 = true;

  // Extend: a window on the virtual display right of the main one shows on the receiver.
  ASSERT_TRUE(manager->StartShareScreenTo({"::1", receiverPort, 0, ""}, 0, config));
  ASSERT_TRUE(PumpUntil([&] { return manager->IsShareScreenSending(); }));
  ASSERT_TRUE(AllowOnReceiver());
  ASSERT_TRUE(PumpUntil([&] { return ReceiverState() == "active"; }));
  EXPECT_EQ(MonitorCount(server.Display()), baseMonitors + 1);
  ZolmarenScreen::Testing::TestWindow extendWindow(1920 + 200, 200, 1200, 700, "#ff0000");
  ASSERT_TRUE(extendWindow.Shown());
  EXPECT_TRUE(ReceiverShows(600, 400, red));
  // Both sides offer RTP: the pictures came over it, not the media connection.
  EXPECT_TRUE(log.Has("[RTP] transport ready role=sender"));
  EXPECT_FALSE(log.Has("tcpFallbackSelected=YES"));

  // A stop on the sender ends the receiver's share too; the virtual display goes.
  manager->StopShareScreen();
  ASSERT_TRUE(PumpUntil([&] { return ReceiverState() == "idle"; }));
  EXPECT_FALSE(manager->IsShareScreenSending());
  EXPECT_EQ(MonitorCount(server.Display()), baseMonitors);

  // Mirror: the main display itself.
  ZolmarenScreen::Testing::TestWindow mirrorWindow(300, 200, 1300, 700, "#00ff00");
  ASSERT_TRUE(mirrorWindow.Shown());
  ASSERT_TRUE(PumpUntil([&] { return !manager->IsShareScreenSending(); }));
  ASSERT_TRUE(manager->StartMirrorScreenTo({"::1", receiverPort, 0, ""}, 0, config));
  ASSERT_TRUE(PumpUntil([&] { return manager->IsShareScreenSending(); }));
  EXPECT_TRUE(ReceiverShows(600, 400, green));
  EXPECT_EQ(MonitorCount(server.Display()), baseMonitors);

  // A stop on the receiver ends the sender's share too (to the end of its report).
  WriteFileAtomically(dir / "receiver.stop", "");
  EXPECT_TRUE(PumpUntil(
      [&] { return !manager->IsShareScreenSending() && ReceiverState() == "idle" && !listener->Active(); }));

  // Once more, for the receiver to die in the middle of it.
  ASSERT_TRUE(manager->StartMirrorScreenTo({"::1", receiverPort, 0, ""}, 0, config));
  ASSERT_TRUE(PumpUntil([&] { return manager->IsShareScreenSending(); })) << RecentLog();
  ASSERT_TRUE(PumpUntil([&] { return ReceiverState() == "active"; }));

  // The receiver dies mid-share: the sender's share ends by itself.
  receiver->Terminate();
  receiver.reset();
  EXPECT_TRUE(PumpUntil(
      [&] { return !manager->IsShareScreenSending() && listener->PeerGone() && !listener->Active(); }, 30s))
      << "sending=" << manager->IsShareScreenSending() << " peerGone=" << listener->PeerGone()
      << " active=" << listener->Active();
  EXPECT_EQ(MonitorCount(server.Display()), baseMonitors);
}

class ShareEndToEndBlockedUdpTest : public ShareEndToEndTest {
 protected:
  void SetUp() override {
    if (getenv(kRoleDirectory)) GTEST_SKIP() << "inside the receiving process";
    Prepare(true);
  }
};

TEST_F(ShareEndToEndBlockedUdpTest, WithUdpBlockedAnExtendFallsBackToTheMediaConnection) {
  ShareScreen::ShareScreenConfig config;
  config.width = 1920;
  config.height = 1080;
  config.fps = 30;
  ASSERT_TRUE(manager->StartShareScreenTo({veth->LinkLocalB(), receiverPort, 0, veth->InterfaceA()}, 0, config));
  ASSERT_TRUE(PumpUntil([&] { return manager->IsShareScreenSending(); })) << RecentLog();
  ASSERT_TRUE(AllowOnReceiver());
  ZolmarenScreen::Testing::TestWindow window(1920 + 200, 200, 1200, 700, "#ff0000");
  ASSERT_TRUE(window.Shown());
  // Both offers fail while the control connection keeps the share alive; then TCP media carries it.
  // Two offers wait up to 5 s each before the fallback; then the viewer restarts on the media connection.
  const auto transportLines = [&] {
    std::string lines;
    for (const auto& line : log.Lines()) {
      if (line.find("[RTP]") != std::string::npos || line.find("Pong") != std::string::npos ||
          line.find("[ShareManager]") != std::string::npos || line.find("stopped") != std::string::npos) {
        lines += line + "\n";
      }
    }
    return lines;
  };
  EXPECT_TRUE(ReceiverShows(600, 400, {255, 0, 0}, 90s)) << transportLines();
  // A negotiated start requires RTP, which is offered once more before the
  // fallback; a start that went ahead without the peer's capabilities (they
  // came too late on a busy machine) is not negotiated and falls back at once.
  if (log.Has("reason=StartClient rtpRequested=YES rtpRequired=YES")) {
    EXPECT_TRUE(log.Has("offering once more")) << transportLines();
  } else {
    EXPECT_TRUE(log.Has("rtpRequired=NO tcpFallbackSelected=YES")) << transportLines();
  }
  EXPECT_TRUE(log.Has("tcpFallbackSelected=YES"));
  EXPECT_FALSE(log.Has("command=Pong result=Timeout"));
  EXPECT_TRUE(manager->IsShareScreenSending());
  manager->StopShareScreen();
  EXPECT_TRUE(PumpUntil([&] { return ReceiverState() == "idle"; }));
}

}  // namespace
}  // namespace ZolmarenScreen::Share
