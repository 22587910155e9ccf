// ZM_TSAN: a running sender follows the viewer's Frame Size and Stream Config:
// a Mirror restarts at the fitted size, an Extend rebuilds its virtual display
// on the main thread, both with rollback; stale, invalid and concurrent
// requests are ignored; a stop that arrives during a rebuild waits for it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "sharescreen/ShareScreenManager.h"
#include "tests/sharescreen/ShareScreenEngineFakes.h"
#include "tests/support/DisplayTestSupport.h"
#include "tests/support/RenderTestSupport.h"

namespace ZolmarenScreen::ShareScreen {
namespace {

using namespace std::chrono_literals;
using namespace EngineTesting;
using ZolmarenScreen::Testing::LogCapture;
using ZolmarenScreen::Testing::ScopedEnv;
using ZolmarenScreen::Testing::TempDir;
using C = ShareScreenCommandType;

std::vector<uint8_t> StreamConfig(uint32_t width, uint32_t height, uint32_t fps, uint32_t requestId) {
  return MakeShareScreenCommandPayload(MakeShareScreenStreamConfigCommandHeader(width, height, fps, requestId));
}

std::vector<uint8_t> FrameSize(uint32_t width, uint32_t height, uint32_t requestId, uint32_t flags = 0) {
  return CommandPayload(C::FrameSize, width, height, flags, requestId);
}

// Fixture for a sending engine whose capture, encoder, display and cursor are fakes that write
// each call to one shared log. A test starts a Mirror or an Extend, clears that log, delivers a
// request and compares the calls, in order, with what the change needs.
class ReconfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.emplace(fakes_.Environment());
    sender_.Install(*engine_);
  }
  // Ends the engine while the fakes, the sender and the log it works with still exist.
  void TearDown() override { engine_.reset(); }

  // A Mirror is changed inside this call, so its effects can be checked right after it. An Extend
  // only posts its rebuild, which needs RunMainQueue.
  void Deliver(const std::vector<uint8_t>& payload) {
    engine_->HandleNetworkPacket(Network::kControlCommandPacketType, payload, false, {"peer-b", "Bravo"});
  }
  // A Mirror of the 2880x1800 main display that the peer asked for with
  // request id 7.
  void StartRequestedMirror() {
    Deliver(CommandPayload(C::RequestStartServer, 1920, 1080, kShareScreenStartClientFlagsRtp, 7));
    // The start requested by the peer is finished on the main queue, so the queue has to be pumped
    // before the engine sends.
    ASSERT_TRUE(Platform::PumpMainQueueUntil([&] { return engine_->IsSending(); }, 10s));
    fakes_.log->Clear();
  }
  void StartExtend(uint32_t width, uint32_t height) {
    ShareScreenConfig config;
    config.width = width;
    config.height = height;
    // Started locally, not on a peer's request, so the session has request id 0 and later requests
    // must carry 0 to match.
    ASSERT_TRUE(engine_->StartSender(config));
    fakes_.log->Clear();
  }
  // The main queue runs until a posted rebuild is over.
  void RunMainQueue() {
    // A rebuild is taken as over when two more matching log lines have appeared, or when sending
    // has ended because it failed for good. Counting from the last total lets a second call wait
    // for its own rebuild: up to 2 lines the first time, up to 4 the next.
    ASSERT_TRUE(Platform::PumpMainQueueUntil(
        [&] { return log_.Count("Extend StreamConfig rebuild") >= rebuildLines_ + 2 || !engine_->IsSending(); }, 10s));
    rebuildLines_ = log_.Count("Extend StreamConfig rebuild");
  }
  // Leaves out the lines of the decoders and the window, so that only the sending side's calls are
  // compared.
  std::vector<std::string> Steps() const {
    std::vector<std::string> steps;
    for (const auto& line : fakes_.log->Lines())
      if (line.rfind("decoder.", 0) != 0 && line.rfind("window.", 0) != 0) steps.push_back(line);
    return steps;
  }

  // Order matters here: the clock override and the log directory are in place before the engine is
  // made, and logHome_ precedes logEnv_, which takes its path.
  Platform::ManualClock clock_;
  Platform::ScopedClockOverride clockOverride_{clock_};
  TempDir logHome_;
  ScopedEnv logEnv_{"XDG_DATA_HOME", logHome_.Path().string()};
  LogCapture log_;
  EngineFakes fakes_;
  RecordingSender sender_;
  std::optional<ShareScreenManager> engine_;
  size_t rebuildLines_ = 0;
};

TEST_F(ReconfigurationTest, MirrorRestartsAtTheSizeFittedToItsDisplay) {
  StartRequestedMirror();
  Deliver(StreamConfig(1920, 1080, 30, 7));
  // The display is 2880x1800, so at a height of 1080 the width is 1080 * 2880 / 1800 = 1728, which
  // fits within 1920. Capture stops first and starts last, so no captured frame meets an encoder
  // that is being changed.
  EXPECT_EQ(Steps(), (std::vector<std::string>{
                         "capture.Stop",
                         "encoder.H265.Stop",
                         "encoder.H265.Start 1728x1080@30 bitrate=40500000 profile=main chroma=420",
                         "capture.Start display=1 1728x1080@30 cursor=NO format=420f"}));
  EXPECT_EQ(fakes_.encoder->handlerChangesWhileRunning.load(), 0);
  EXPECT_EQ(log_.Count("mirror StreamConfig active size=1728x1080 fps=30"), 1u);
  // The same request again changes nothing after its Accepted line.
  fakes_.log->Clear();
  Deliver(StreamConfig(1920, 1080, 30, 7));
  EXPECT_TRUE(Steps().empty());
  // Two in total, one for each delivery, as this log is not cleared along with the fakes' log.
  EXPECT_EQ(log_.Count("result=Accepted"), 2u);
  // Frames of the new size flow.
  DeliverCapturedFrame(*fakes_.capture, 1728, 1080, 1);
  ASSERT_TRUE(sender_.WaitForPackets(Network::kImageFramePacketType, 1));
  EXPECT_EQ(sender_.Frames().back().width, 1728u);
}

// A request that must change nothing, with the text its refusal has to leave in the log exactly
// once.
struct IgnoredCase {
  const char* name;
  std::vector<uint8_t> payload;
  const char* reason;
};

// GoogleTest finds this through the argument's namespace; without it a failure would print the
// struct as raw bytes.
void PrintTo(const IgnoredCase& c, std::ostream* os) { *os << c.name; }

class IgnoredRequests : public ReconfigurationTest, public ::testing::WithParamInterface<IgnoredCase> {};

TEST_P(IgnoredRequests, LeaveTheMirrorAlone) {
  StartRequestedMirror();
  Deliver(GetParam().payload);
  EXPECT_TRUE(Steps().empty());
  EXPECT_EQ(log_.Count(GetParam().reason), 1u);
  EXPECT_TRUE(engine_->IsSending());
}

ShareScreenCommandHeader Version2StreamConfig() {
  // Made with the general header function instead of the one for Stream Config, but with the
  // session's id 7, so that it is not refused as stale.
  auto header = MakeShareScreenCommandHeader(C::StreamConfig, 1920, 1080, 0, 0, 7);
  return header;
}

// The requests with id 7 belong to the session and fail on their fields; those with id 0 and 8
// have valid fields and fail on the session. The names become parts of test names, so they hold
// only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Mirror, IgnoredRequests,
    ::testing::Values(IgnoredCase{"RequestIdZero", StreamConfig(1920, 1080, 30, 0), "inactive-or-stale-session"},
                      IgnoredCase{"OtherRequestId", StreamConfig(1920, 1080, 30, 8), "inactive-or-stale-session"},
                      IgnoredCase{"FlagsSet", FrameSize(1920, 1080, 7, 0x1), "reason=invalid-fields"},
                      IgnoredCase{"BitrateCapSet", CommandPayload(C::FrameSize, 1920, 1080, 0, 7, 5), "reason=invalid-fields"},
                      IgnoredCase{"StreamConfigVersion2", MakeShareScreenCommandPayload(Version2StreamConfig()),
                                  "reason=invalid-fields"},
                      IgnoredCase{"TooSmall", StreamConfig(1, 1080, 30, 7), "reason=invalid-fields"},
                      IgnoredCase{"FrameRateZero", StreamConfig(1920, 1080, 0, 7), "reason=invalid-fields"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReconfigurationTest, FrameSizeWhileIdleIsInvalid) {
  Deliver(FrameSize(1920, 1080, 0));
  EXPECT_EQ(log_.Count("command=Frame Size result=Rejected reason=invalid-fields"), 1u);
}

TEST_F(ReconfigurationTest, MirrorRollsBackAndStopsWhenTheRollbackFailsToo) {
  StartRequestedMirror();
  // The fitted size is 1728 wide and is refused, while the 2880 of the running Mirror is accepted,
  // so the change fails and the way back works. The capture then returns to 60 fps as well as to
  // its old size.
  fakes_.encoder->accepts = [](ShareScreenCodec, uint32_t w, uint32_t, uint32_t) { return w == 2880; };
  Deliver(StreamConfig(1920, 1080, 30, 7));
  EXPECT_EQ(log_.Count("mirror StreamConfig failed requested=1728x1080 fps=30 rollback=YES"), 1u);
  EXPECT_TRUE(engine_->IsSending());
  EXPECT_EQ(fakes_.log->With("capture.Start").back(), "capture.Start display=1 2880x1800@60 cursor=NO format=420f");

  // Now neither the new size nor the old one can start, so the sender ends and tells the peer,
  // with the id the peer had asked under.
  fakes_.encoder->accepts = [](ShareScreenCodec, uint32_t, uint32_t, uint32_t) { return false; };
  Deliver(StreamConfig(1280, 720, 30, 7));
  EXPECT_EQ(log_.Count("rollback=NO"), 1u);
  EXPECT_FALSE(engine_->IsSending());
  EXPECT_EQ(CommandText(sender_.Commands().back()), "Stop Client id=7");
}

TEST_F(ReconfigurationTest, ExtendIsRebuiltAtExactlyTheRequestedSizeOnTheMainQueue) {
  StartExtend(2560, 1440);
  Deliver(StreamConfig(1920, 1080, 30, 0));
  // Refused rather than queued: only one rebuild may wait at a time, and this size is not made up
  // for later.
  Deliver(FrameSize(1280, 720, 0));  // while the first one waits in the queue
  EXPECT_EQ(log_.Count("reason=extend-rebuild-in-flight"), 1u);
  EXPECT_TRUE(Steps().empty()) << "nothing happens before the main queue runs";
  RunMainQueue();
  // Unlike a Mirror, the size is taken as asked, not fitted. The old display is removed before the
  // new one is created, and the capture starts last, on display 101, once the encoder runs.
  EXPECT_EQ(Steps(), (std::vector<std::string>{
                         "capture.Stop", "cursor.Stop", "encoder.H265.Stop", "display.Remove",
                         "display.Create 1920x1080 hiDPI=NO placement=1",
                         "encoder.H265.Start 1920x1080@30 bitrate=45000000 profile=main chroma=420",
                         "cursor.Start display=101", "cursor.RequestImageResend",
                         "capture.Start display=101 1920x1080@30 cursor=NO format=420f"}));
  EXPECT_TRUE(engine_->IsSending());
  // A later request is taken again.
  Deliver(FrameSize(1280, 720, 0));
  EXPECT_EQ(log_.Count("reason=extend-rebuild-in-flight"), 1u);
  RunMainQueue();
  EXPECT_EQ(fakes_.log->With("display.Create").back(), "display.Create 1280x720 hiDPI=NO placement=1");
  // The sender's record is not cleared by StartExtend, so the one command is left from the start
  // and the two rebuilds added none.
  EXPECT_TRUE(sender_.Commands().size() == 1u) << "the viewer learns the size from the frames";
}

// A viewer asks for another size and stops reading its media: the rebuild
// on the main thread goes on while the frame send it holds is still held.
TEST_F(ReconfigurationTest, TheExtendRebuildDoesNotWaitForAViewerThatStoppedReading) {
  StartExtend(2560, 1440);
  sender_.HoldFrames(true);
  DeliverCapturedFrame(*fakes_.capture, 2560, 1440, 1);
  // Makes sure the send is really stuck before the rebuild is asked for; otherwise the test could
  // pass without testing anything.
  ASSERT_TRUE(sender_.WaitForHeldFrame());
  // Lets the held send go only should the rebuild wait for it, so that the
  // test fails instead of hanging.
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    // Returns false only if the test has not reported done within 30 s, which happens when the
    // main thread is stuck in the rebuild.
    if (!changed.wait_for(lock, 30s, [&] { return done; })) sender_.HoldFrames(false);
  });
  Deliver(StreamConfig(1920, 1080, 30, 0));
  // A failed ASSERT in this helper returns only from the helper, so the watchdog below is still
  // told to end and joined.
  RunMainQueue();
  // Asked without waiting and before the watchdog is dismissed. If the watchdog had to let the
  // frame go, this is false and the test fails.
  const bool stillHeld = sender_.WaitForHeldFrame(0ms);
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  changed.notify_all();
  watchdog.join();
  EXPECT_TRUE(stillHeld) << "the rebuild waited for the viewer";
  EXPECT_EQ(log_.Count("Extend StreamConfig rebuild active size=1920x1080 fps=30"), 1u);
  // Once the viewer reads again, the held frame goes, then the new size.
  sender_.HoldFrames(false);
  DeliverCapturedFrame(*fakes_.capture, 1920, 1080, 2);
  ASSERT_TRUE(sender_.WaitForPackets(Network::kImageFramePacketType, 2));
  const auto frames = sender_.Frames();
  EXPECT_EQ(frames.front().width, 2560u);
  EXPECT_EQ(frames.back().width, 1920u);
  // The viewer cannot decode the new size from the old frames, so the first frame after the
  // rebuild has to be a key frame.
  EXPECT_TRUE(frames.back().keyFrame);
  EXPECT_TRUE(engine_->IsSending());
}

TEST_F(ReconfigurationTest, ExtendRollsBackWhenTheNewDisplayHasAnotherSize) {
  StartExtend(2560, 1440);
  // Only the requested width of 1920 comes out different, as 1600x900. Other sizes are exact, so
  // the way back to 2560x1440 succeeds.
  fakes_.display->geometryFor = [](uint32_t w, uint32_t h, bool hiDPI) -> std::optional<MacVirtualDisplayGeometry> {
    if (w == 1920) return ExactGeometry(1600, 900, hiDPI);
    return ExactGeometry(w, h, hiDPI);
  };
  Deliver(StreamConfig(1920, 1080, 30, 0));
  RunMainQueue();
  EXPECT_EQ(log_.Count("Extend FrameSize virtual display mismatch requested=1920x1080 actual=1600x900"), 1u);
  EXPECT_EQ(log_.Count("rebuild failed requested=1920x1080 fps=30 rollback=YES"), 1u);
  EXPECT_TRUE(engine_->IsSending());
  // Display 102, where a plain rebuild ends on 101, shows that a further display was created for
  // the rollback.
  EXPECT_EQ(fakes_.log->With("capture.Start").back(), "capture.Start display=102 2560x1440@60 cursor=NO format=420f");
  DeliverCapturedFrame(*fakes_.capture, 2560, 1440, 1);
  ASSERT_TRUE(sender_.WaitForPackets(Network::kImageFramePacketType, 1));
}

TEST_F(ReconfigurationTest, ExtendStopsWhenTheRollbackFailsToo) {
  StartExtend(2560, 1440);
  // No display can be created at all, so both the new size and the return to the old one fail.
  fakes_.display->geometryFor = [](uint32_t, uint32_t, bool) -> std::optional<MacVirtualDisplayGeometry> {
    return std::nullopt;
  };
  Deliver(StreamConfig(1920, 1080, 30, 0));
  RunMainQueue();
  EXPECT_EQ(log_.Count("rollback=NO"), 1u);
  EXPECT_FALSE(engine_->IsSending());
  EXPECT_EQ(CommandText(sender_.Commands().back()), "Stop Client id=0");
  // The failed attempts must not leave a virtual display behind.
  EXPECT_EQ(fakes_.display->current.load(), 0u);
}

// The virtual display of the machine, whose creation lets the main loop run
// for a moment (as a display server's registration may): main-queue work
// runs in the middle of the rebuild.
class MainLoopDuringCreate final : public EngineVirtualDisplay {
 public:
  explicit MainLoopDuringCreate(std::unique_ptr<EngineVirtualDisplay> inner) : inner_(std::move(inner)) {}
  bool Create(uint32_t w, uint32_t h, bool hiDPI, VirtualDisplayPlacement placement) override {
    // The display is created first, so the queued work runs when it already exists but the rebuild
    // has not yet got it back.
    const bool created = inner_->Create(w, h, hiDPI, placement);
    bool ran = false;
    // The marker goes to the end of the main queue, so once it has run, work posted before it has
    // run too. That is how the test's timer call gets inside the rebuild.
    Platform::PostToMainQueue([&] { ran = true; });
    Platform::PumpMainQueueUntil([&] { return ran; }, 10s);
    return created;
  }
  void Remove() override { inner_->Remove(); }
  uint32_t DisplayId() const override { return inner_->DisplayId(); }
  MacVirtualDisplayGeometry Geometry() const override { return inner_->Geometry(); }

 private:
  std::unique_ptr<EngineVirtualDisplay> inner_;
};

TEST(ReconfigurationXorgTest, HeartbeatStopDuringTheExtendRebuildWaitsForIt) {
  ZolmarenScreen::Testing::XServer server(ZolmarenScreen::Testing::XServer::Kind::XorgDummy, 1920, 1080);
  ASSERT_TRUE(server.Started());
  Platform::ManualClock clock;
  Platform::ScopedClockOverride clockOverride(clock);
  EngineFakes fakes;
  auto environment = fakes.Environment(false);
  auto real = MakeShareScreenEnvironment({}).makeVirtualDisplay;
  // Wraps what the real factory makes. The factory is captured by value, since the environment it
  // came from is a temporary.
  environment.makeVirtualDisplay = [real] { return std::make_unique<MainLoopDuringCreate>(real()); };
  ShareScreenManager engine(std::move(environment));
  RecordingSender sender;
  sender.Install(engine);
  ShareScreenConfig config;
  config.width = 1280;
  config.height = 720;
  ASSERT_TRUE(engine.StartSender(config));

  // The viewer has stopped answering: a Ping is out and overdue.
  clock.Advance(1000ms);
  fakes.timers->Fire(1.0);
  ASSERT_EQ(CommandText(sender.Commands().back()), "Ping id=0");
  // The Ping is now 5000 ms old, but nothing happens until the timer fires again, and the test
  // does that only inside the rebuild.
  clock.Advance(5000ms);

  // Has to come before the timer call is posted: the rebuild is then first in the queue, and the
  // timer call runs when the rebuild pumps the queue during Create.
  engine.HandleNetworkPacket(Network::kControlCommandPacketType, StreamConfig(1600, 900, 30, 0), false, {});
  // Runs inside the rebuild, while it holds the configuration lock.
  Platform::PostToMainQueue([&] { fakes.timers->Fire(1.0); });
  ASSERT_TRUE(Platform::PumpMainQueueUntil([&] { return !engine.IsSending(); }, 30s));
  const auto commands = CommandTexts(sender.Commands());
  EXPECT_EQ(commands.back(), "Stop Client id=0");
  // The stop found during the rebuild is carried out once, after it, and not a second time when
  // the queue goes on.
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "Stop Client id=0"), 1);
  EXPECT_EQ(fakes.log->With("encoder.H265.Start").back(),
            "encoder.H265.Start 1600x900@30 bitrate=31250000 profile=main chroma=420")
      << "the rebuild finished before the stop";
  EXPECT_EQ(fakes.encoder->running.load(), 0);
  // The one display left is the X server's own screen.
  EXPECT_TRUE(Platform::ActiveDisplays().size() == 1u) << "the virtual display is gone";
}

}  // namespace
}  // namespace ZolmarenScreen::ShareScreen
