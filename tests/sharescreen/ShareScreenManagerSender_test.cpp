// ZM_TSAN: the sender: encoder fallbacks against the codec layer's test
// policy, Start Client, unwinding, the sends under the start/stop lock, the
// frame path with its key frames, queue bound and SEI, the display-sleep
// stop, and starts racing stops.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "platform/Clock.h"
#include "platform/VideoCodec.h"
#include "sharescreen/ShareScreenManager.h"
#include "tests/sharescreen/ShareScreenEngineFakes.h"
#include "tests/support/RenderTestSupport.h"
#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::ShareScreen {
namespace {

using namespace std::chrono_literals;
using namespace EngineTesting;
using ZolmarenScreen::Testing::LogCapture;
using ZolmarenScreen::Testing::ScopedEnv;
using ZolmarenScreen::Testing::TempDir;
using ZolmarenScreen::Testing::WaitFor;
using C = ShareScreenCommandType;

// The bitrate is derived from the size and the config's own default cap, as a caller of the engine
// would do it. At 1920x1080 this gives the 45000000 that the expected encoder.Start lines carry.
// virtualDisplay keeps its default, so a start with this config creates a display.
ShareScreenConfig Extend(uint32_t width, uint32_t height, bool hiDPI = false) {
  ShareScreenConfig config;
  config.width = width;
  config.height = height;
  config.hiDPI = hiDPI;
  config.bitrate = ShareScreenBitrateForSize(width, height, config.bitrateCap);
  return config;
}

// Leaves the size at its default, because a mirror start takes the size of the main display. The
// fakes report that one as 2880x1800.
ShareScreenConfig Mirror() {
  ShareScreenConfig config;
  config.virtualDisplay = false;
  return config;
}

// Runs one real engine on faked media objects, with a recording packet sender and a clock moved by
// hand. The order of the members matters: the clock, the log folder and the fakes are built before
// the engine that uses them, and the engine, declared last, would also be destroyed first.
class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(fakes_.Environment()); }
  // A test may end, or fail halfway, with a frame still held in its send. Letting it go first
  // keeps the send worker from being stuck while the engine is destroyed.
  void TearDown() override {
    sender_.HoldFrames(false);
    engine_.reset();
  }
  // Destroys the old engine before the new one is built, so that two engines never share the
  // fakes. The new engine has no packet sender until Install, so a test that needs another
  // environment must come through here.
  void Make(ShareScreenEnvironment environment) {
    engine_.reset();
    engine_.emplace(std::move(environment));
    sender_.Install(*engine_);
  }
  std::vector<std::string> Commands() const { return CommandTexts(sender_.Commands()); }
  // One captured frame through encode worker, encoder and send worker.
  void CaptureFrame(uint32_t width, uint32_t height, uint64_t timeUs) {
    // Counted before the delivery, so the wait below is for one more packet than there was: with
    // three frames sent, it waits for the fourth and can't be satisfied by an earlier one.
    const size_t before = sender_.Count(Network::kImageFramePacketType);
    DeliverCapturedFrame(*fakes_.capture, width, height, timeUs);
    ASSERT_TRUE(sender_.WaitForPackets(Network::kImageFramePacketType, before + 1));
  }

  // Time stands still until a test calls Advance, which makes cooldowns, idle times and rate
  // windows exact numbers.
  Platform::ManualClock clock_;
  Platform::ScopedClockOverride clockOverride_{clock_};
  TempDir logHome_;
  // Points the data folder at a temporary directory for the length of the test, so nothing lands
  // in the user's own.
  ScopedEnv logEnv_{"XDG_DATA_HOME", logHome_.Path().string()};
  LogCapture log_;
  EngineFakes fakes_;
  RecordingSender sender_;
  // Optional so that Make can replace the engine, and TearDown can end it while the fakes are
  // still there.
  std::optional<ShareScreenManager> engine_;
};

// --- Encoder fallbacks ------------------------------------------------------------------

struct Session {
  // One encoder start: the codec, the size and the frame rate the engine asked for.
  const char* codec;
  uint32_t width, height, fps;
  bool operator==(const Session&) const = default;
};

// The Start Client flag words and bits the tables expect.
constexpr uint32_t kRtp = kShareScreenStartClientFlagsRtp;
constexpr uint32_t kTcpMedia = kShareScreenStartClientFlagsTcpMedia;
constexpr uint32_t kLegacyTcp = kShareScreenStartClientFlagsLegacyTcpMedia;
constexpr uint32_t kH264 = kShareScreenCommandFlagH264;
constexpr uint32_t kInfo = kShareScreenCommandFlagVideoInfo;
constexpr uint32_t kNegotiated = kShareScreenCommandFlagNegotiated;

// Found by the test framework through argument lookup; a failed comparison then reads "H265
// 2400x1920@60" instead of raw bytes.
void PrintTo(const Session& s, std::ostream* os) { *os << s.codec << " " << s.width << "x" << s.height << "@" << s.fps; }

struct LadderCase {
  // Becomes part of the test's name, which has to be unique in its suite and made of letters and
  // digits.
  const char* name;
  ShareScreenConfig config;
  // Which sessions the codec layer allows.
  std::function<bool(bool hevc, int width, int height)> allows;
  // Refused starts are listed too. When the case expects success, the last entry is the session
  // that runs, and the Start Client must carry its size.
  std::vector<Session> tried;  // the encoder starts, in order
  bool started;
  ShareStartFailure lastStartFailure;
  // Holds a second line when the session that finally starts is smaller than the display first
  // created: the engine then makes a new display of the session's size.
  std::vector<std::string> displays;  // display.Create lines
  uint32_t startClientFlags;          // 0: none sent
};

void PrintTo(const LadderCase& c, std::ostream* os) { *os << c.name; }

// Takes and returns a copy, so that it can wrap another config right in the table, as in
// WithForceH264(Extend(...)).
ShareScreenConfig WithForceH264(ShareScreenConfig c) {
  c.forceH264 = true;
  return c;
}
// A config whose codec and transport were agreed with the peer. The engine may then not change
// them on its own, so its encoder gets a single try.
ShareScreenConfig Negotiated(ShareScreenConfig c) {
  c.negotiated = true;
  c.transport = "webrtc-rtp-v2";
  return c;
}

class EncoderLadder : public SenderTest, public ::testing::WithParamInterface<LadderCase> {};

// Starts a sender with real encoders whose sessions the policy grants or refuses, then compares
// each start the engine tried, the displays it made and the Start Client it sent with the table.
TEST_P(EncoderLadder, TriesSessionsInOrder) {
  const auto& c = GetParam();
  // Answers for the codec layer as long as this object lives. Decode requests and allowed encode
  // requests get the default answer; a refused one gets the status of a machine without such an
  // encoder, which makes the encoder's Start fail and sends the engine to its next choice.
  Platform::ScopedVideoCodecPolicy policy([&](const Platform::VideoCodecRequest& request) {
    Platform::VideoCodecPolicy answer;
    if (request.encode && !c.allows(request.codec == Platform::kVideoCodecHEVC, request.width, request.height)) {
      answer.createStatus = Platform::kVideoCouldNotFindEncoderErr;
    }
    return answer;
  });
  // The real encoders, behind a recorder of what the engine asks of them.
  auto tried = std::make_shared<CallLog>();
  auto environment = fakes_.Environment();
  // Takes only the encoder factory from the real environment. Display, capture, cursor and timers
  // stay the fakes, so no screen or permission is needed.
  auto real = MakeShareScreenEnvironment({}).makeEncoder;
  // Passes each call on to the real encoder unchanged and notes the arguments of Start, which the
  // engine doesn't otherwise show.
  class Recorder final : public EngineVideoEncoder {
   public:
    Recorder(std::unique_ptr<EngineVideoEncoder> inner, std::shared_ptr<CallLog> log, const char* name)
        : inner_(std::move(inner)), log_(std::move(log)), name_(name) {}
    void SetFrameHandler(FrameHandler h) override { inner_->SetFrameHandler(std::move(h)); }
    bool Start(uint32_t w, uint32_t h, uint32_t fps, uint32_t bitrate, float q, uint32_t maxQP, uint32_t baseQP,
               const std::string& profile, const std::string& chroma) override {
      // Logged before the call is passed on, so a start that fails is recorded as well. The test
      // reads this line back with sscanf, so the two formats must change together.
      log_->Add(Format("%s %u %u %u", name_, w, h, fps));
      return inner_->Start(w, h, fps, bitrate, q, maxQP, baseQP, profile, chroma);
    }
    bool Encode(const Platform::PixelBufferRef& s, uint64_t t) override { return inner_->Encode(s, t); }
    void RequestKeyFrame() override { inner_->RequestKeyFrame(); }
    void Stop() override { inner_->Stop(); }

   private:
    std::unique_ptr<EngineVideoEncoder> inner_;
    std::shared_ptr<CallLog> log_;
    const char* name_;
  };
  // Captures by value, because the engine keeps the factory and may call it for each codec and
  // each retry. The shared log collects the starts of all these encoders in one order.
  environment.makeEncoder = [=](ShareScreenCodec codec) -> std::unique_ptr<EngineVideoEncoder> {
    return std::make_unique<Recorder>(real(codec), tried, codec == ShareScreenCodec::H265 ? "H265" : "H264");
  };
  // The engine gets its environment when it is built, so the one from SetUp can't be changed and
  // is replaced.
  Make(std::move(environment));

  EXPECT_EQ(engine_->StartSender(c.config), c.started);
  std::vector<Session> sessions;
  for (const auto& line : tried->Lines()) {
    char codec[8] = {};
    Session s{};
    // Reads at most 7 characters and the closing zero into the 8-byte buffer. A result other than
    // 4 means the line did not have the recorder's format.
    ASSERT_EQ(std::sscanf(line.c_str(), "%7s %u %u %u", codec, &s.width, &s.height, &s.fps), 4);
    // The buffer ends with this round of the loop, so the session gets a literal, which lives on,
    // rather than a pointer into it.
    s.codec = std::string(codec) == "H265" ? "H265" : "H264";
    sessions.push_back(s);
  }
  EXPECT_EQ(sessions, c.tried);
  EXPECT_EQ(engine_->LastStartFailure(), c.lastStartFailure);
  EXPECT_EQ(fakes_.log->With("display.Create"), c.displays);
  const auto commands = sender_.Commands();
  // No encoder means no word to the viewer: the Start Client goes out after the encoder has
  // started, so a failed ladder must leave no command and no display behind.
  if (c.startClientFlags == 0) {
    EXPECT_TRUE(commands.empty());
    EXPECT_EQ(fakes_.display->current.load(), 0u) << "the display is removed again";
  } else {
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].command, C::StartClient);
    EXPECT_EQ(commands[0].flags, c.startClientFlags);
    // The viewer is told the size that runs, not the one asked for. ScaledRetryWorks asks for
    // 3000x2400 and announces 2400x1920.
    EXPECT_EQ(commands[0].width, c.tried.back().width);
    EXPECT_EQ(commands[0].height, c.tried.back().height);
  }
  // Stops the encoder while the codec policy still holds, since that ends with this function and
  // TearDown comes later.
  engine_->StopSender();
}

// Refuses both codecs at every size, so the case shows the whole ladder down to its last step.
const auto kNothing = [](bool, int, int) { return false; };

// The retry sizes are 0.9 and 0.8 of the request: 3000x2400 gives 2700x2160 and 2400x1920.
// Fractions are cut off, so 3841x2161 gives 3456x1944 and 3072x1728. HiDPI at 5120x2880 first
// tries 4096x2304, which therefore comes up again as its own 0.8 step, and its H264 steps end at
// the point size, half of each side. A mirror uses 0.8 and 0.6: 2880x1800 becomes 2304x1440, then
// 1728x1080.
INSTANTIATE_TEST_SUITE_P(
    Sender, EncoderLadder,
    ::testing::Values(
        LadderCase{"HiDPI5KNothingStarts", Extend(5120, 2880, true), kNothing,
                   {{"H265", 5120, 2880, 60}, {"H265", 4096, 2304, 60}, {"H265", 4608, 2592, 60},
                    {"H265", 4096, 2304, 60}, {"H264", 5120, 2880, 60}, {"H264", 4096, 2304, 60},
                    {"H264", 3840, 2160, 60}, {"H264", 2560, 1440, 60}},
                   false, ShareStartFailure::NoEncoder, {"display.Create 5120x2880 hiDPI=YES placement=1"}, 0},
        LadderCase{"HiDPI5KPointSizeH264", Extend(5120, 2880, true),
                   [](bool hevc, int w, int h) { return !hevc && w * h <= 2560 * 1440; },
                   {{"H265", 5120, 2880, 60}, {"H265", 4096, 2304, 60}, {"H265", 4608, 2592, 60},
                    {"H265", 4096, 2304, 60}, {"H264", 5120, 2880, 60}, {"H264", 4096, 2304, 60},
                    {"H264", 3840, 2160, 60}, {"H264", 2560, 1440, 60}},
                   true, ShareStartFailure::None,
                   {"display.Create 5120x2880 hiDPI=YES placement=1", "display.Create 2560x1440 hiDPI=YES placement=1"},
                   kRtp | kH264},
        LadderCase{"Tall3000x2400NoWide4KRetry", Extend(3000, 2400),
                   [](bool hevc, int, int) { return !hevc; },
                   {{"H265", 3000, 2400, 60}, {"H265", 2700, 2160, 60}, {"H265", 2400, 1920, 60},
                    {"H264", 3000, 2400, 60}},
                   true, ShareStartFailure::None, {"display.Create 3000x2400 hiDPI=NO placement=1"}, kRtp | kH264},
        LadderCase{"ScaledRetryWorks", Extend(3000, 2400),
                   [](bool hevc, int w, int) { return hevc && w <= 2400; },
                   {{"H265", 3000, 2400, 60}, {"H265", 2700, 2160, 60}, {"H265", 2400, 1920, 60}},
                   true, ShareStartFailure::None,
                   {"display.Create 3000x2400 hiDPI=NO placement=1", "display.Create 2400x1920 hiDPI=NO placement=1"},
                   kRtp},
        LadderCase{"Odd3841x2161", Extend(3841, 2161), kNothing,
                   {{"H265", 3841, 2161, 60}, {"H265", 3456, 1944, 60}, {"H265", 3072, 1728, 60},
                    {"H264", 3841, 2161, 60}},
                   false, ShareStartFailure::NoEncoder, {"display.Create 3841x2161 hiDPI=NO placement=1"}, 0},
        LadderCase{"ForcedH264NeverTriesHiDPIFallbacks", WithForceH264(Extend(5120, 2880, true)), kNothing,
                   {{"H264", 5120, 2880, 60}}, false, ShareStartFailure::NoEncoder, {"display.Create 5120x2880 hiDPI=YES placement=1"}, 0},
        LadderCase{"NegotiatedTriesNoFallback", Negotiated(Extend(3840, 2160)), kNothing,
                   {{"H265", 3840, 2160, 60}}, false, ShareStartFailure::NoEncoder, {"display.Create 3840x2160 hiDPI=NO placement=1"}, 0},
        // The main display is 2880x1800; HEVC only up to 1080 lines.
        LadderCase{"MirrorSmallerSizes", Mirror(), [](bool hevc, int, int h) { return hevc && h <= 1080; },
                   {{"H265", 2880, 1800, 60}, {"H265", 2304, 1440, 60}, {"H265", 1728, 1080, 60}}, true, ShareStartFailure::None, {},
                   kRtp}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Start Client, unwinding, access ------------------------------------------------------

struct FlagsCase {
  const char* name;
  ShareScreenConfig config;
  uint32_t startClient;
  // The flags of the second Start Client, sent when the engine falls back to the legacy TCP media.
  uint32_t legacyRetry;
};

void PrintTo(const FlagsCase& c, std::ostream* os) { *os << c.name; }

// Sets the size first and applies the change afterwards, so a case names only what differs from a
// plain 1920x1080 start.
ShareScreenConfig Configured(std::function<void(ShareScreenConfig&)> change) {
  ShareScreenConfig c;
  c.width = 1920;
  c.height = 1080;
  change(c);
  return c;
}

class StartClientFlags : public SenderTest, public ::testing::WithParamInterface<FlagsCase> {};

// Two Start Clients are expected from one sender: the one of the start and the one of the retry.
// Only the transport part of the flags may differ between them; codec, video info and negotiated
// bits describe the running stream and stay.
TEST_P(StartClientFlags, AnnounceCodecTransportAndOverlay) {
  const auto& c = GetParam();
  ASSERT_TRUE(engine_->StartSender(c.config));
  ASSERT_TRUE(engine_->RetryStartClientForLegacyTcpMedia());
  const auto commands = sender_.Commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].flags, c.startClient);
  EXPECT_EQ(commands[1].flags, c.legacyRetry);
  // The retry has no config of its own, so its size must come from the running session.
  EXPECT_EQ(commands[1].width, 1920u);
}

// HEVC has no bit of its own: HevcOverRtp announces kRtp alone, and kH264 is added only for the
// other codec. In each case the retry swaps kRtp or kTcpMedia for kLegacyTcp and keeps the rest.
INSTANTIATE_TEST_SUITE_P(
    Sender, StartClientFlags,
    ::testing::Values(FlagsCase{"HevcOverRtp", Configured([](auto&) {}), kRtp, kLegacyTcp},
                      FlagsCase{"H264WithVideoInfo", Configured([](auto& c) { c.forceH264 = c.videoInfo = true; }),
                                kRtp | kH264 | kInfo, kLegacyTcp | kH264 | kInfo},
                      FlagsCase{"NegotiatedHevcOverTcpMedia",
                                Configured([](auto& c) { c.negotiated = true, c.transport = "tcp-media-v1"; }),
                                kTcpMedia | kNegotiated, kLegacyTcp | kNegotiated},
                      FlagsCase{"NegotiatedH264OverRtp",
                                Configured([](auto& c) {
                                  c.negotiated = c.forceH264 = true;
                                  c.transport = "webrtc-rtp-v2";
                                }),
                                kRtp | kNegotiated | kH264, kLegacyTcp | kNegotiated | kH264}),
    [](const auto& info) { return std::string(info.param.name); });

struct UnwindCase {
  const char* name;
  // Changes state that the fakes share with the engine, so it takes effect although the engine was
  // already built in SetUp.
  std::function<void(EngineFakes&)> fail;
  std::vector<std::string> steps;  // the media objects' calls, in order
};

void PrintTo(const UnwindCase& c, std::ostream* os) { *os << c.name; }

class StartUnwinding : public SenderTest, public ::testing::WithParamInterface<UnwindCase> {};

// Makes one step of the start fail and checks that the steps before it are undone, last one first,
// and that the step that failed is not itself stopped.
TEST_P(StartUnwinding, UndoesWhatStartedInReverse) {
  GetParam().fail(fakes_);
  EXPECT_FALSE(engine_->StartSender(Extend(1920, 1080)));
  std::vector<std::string> steps;
  // Calls on the decoder and the window are left out, so only the sender's own steps are compared.
  for (const auto& line : fakes_.log->Lines())
    if (line.rfind("decoder.", 0) != 0 && line.rfind("window.", 0) != 0) steps.push_back(line);
  EXPECT_EQ(steps, GetParam().steps);
  // The Start Client had gone out before the failing step, so the viewer has to be told that the
  // stream is over.
  EXPECT_EQ(Commands(), (std::vector<std::string>{"Start Client id=0", "Stop Client id=0"}));
  // This value tells why no encoder could be had. A failed capture or cursor tracker comes after
  // that point and leaves it at None.
  EXPECT_EQ(engine_->LastStartFailure(), ShareStartFailure::None);
  EXPECT_FALSE(engine_->IsSending());
  EXPECT_EQ(fakes_.encoder->running.load(), 0);
}

// In CaptureFails the tracker already runs, so cursor.Stop comes first in the undo. In
// CursorTrackerFails it never ran and the capture was never asked, so the undo begins at the
// encoder.
INSTANTIATE_TEST_SUITE_P(
    Sender, StartUnwinding,
    ::testing::Values(
        UnwindCase{"CaptureFails", [](EngineFakes& f) { f.capture->failStart = true; },
                   {"display.Create 1920x1080 hiDPI=NO placement=1", "encoder.H265.Start 1920x1080@60 bitrate=45000000 profile=main chroma=420",
                    "cursor.Start display=100", "cursor.RequestImageResend",
                    "capture.Start display=100 1920x1080@60 cursor=NO format=420f", "cursor.Stop", "encoder.H265.Stop",
                    "display.Remove"}},
        UnwindCase{"CursorTrackerFails", [](EngineFakes& f) { f.cursor->failStart = true; },
                   {"display.Create 1920x1080 hiDPI=NO placement=1", "encoder.H265.Start 1920x1080@60 bitrate=45000000 profile=main chroma=420",
                    "cursor.Start display=100", "encoder.H265.Stop", "display.Remove"}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Sends under the start/stop lock ------------------------------------------------------

// With a share layer that binds senders to its connection, what the engine
// says under its start/stop lock goes out once the lock is let go ("held",
// through a bound sender), but the sender start's Start Client goes at once
// ("sent"): the share layer decides the transport as it is sent, before the
// capture's first frame. So does the Stop Client of the start's undo; and what
// was held before them goes first. Each send is logged among the media
// objects' calls.
struct LockedSendCase {
  const char* name;
  // Gets the fakes as well as the engine, to make a step fail or to clear the log between two
  // starts.
  std::function<void(EngineFakes&, ShareScreenManager&)> act;
  std::vector<std::string> steps;  // the media objects' calls and the sends, in order
};

void PrintTo(const LockedSendCase& c, std::ostream* os) { *os << c.name; }

class SendsUnderTheLock : public SenderTest, public ::testing::WithParamInterface<LockedSendCase> {};

// Puts the sends and the media calls into one log, which is what makes their order comparable. The
// prefix of a send tells which way it took.
TEST_P(SendsUnderTheLock, GoOutInOrderTheStartsOwnAtOnce) {
  // Builds a packet sender that logs under the given prefix and reports success. Both lambdas hold
  // the log by shared pointer, so a sender the engine keeps stays usable after this function has
  // returned.
  const auto logged = [log = fakes_.log](const char* how) {
    return [log, how](uint32_t type, std::vector<uint8_t> payload) {
      ShareScreenCommandHeader header;
      // The parse runs only for control packets and fills the header. Any other packet is logged
      // as "packet" and its header is never read.
      const bool command = type == Network::kControlCommandPacketType && ParseShareScreenCommandPayload(payload, header);
      log->Add(std::string(how) + " " + (command ? CommandText(header) : "packet"));
      return true;
    };
  };
  // From here on the sends go to the log, in place of the recorder the fixture installed.
  engine_->SetPacketSender(logged("sent"));
  // The engine asks the binder for a sender when it has something to hold back. Whatever goes
  // through that one shows up as "held".
  engine_->SetPacketSenderBinder([logged] { return ShareScreenManager::PacketSender(logged("held")); });
  GetParam().act(fakes_, *engine_);
  std::vector<std::string> steps;
  for (const auto& line : fakes_.log->Lines())
    if (line.rfind("decoder.", 0) != 0 && line.rfind("window.", 0) != 0) steps.push_back(line);
  EXPECT_EQ(steps, GetParam().steps);
}

// The last case is one StartSender call on a running sender. The old pipeline is taken down, the
// new display and encoder come up, and only then does the held Stop Client go out, right before
// the new Start Client. The other way round, the viewer would end the stream it had just been
// offered. Display 100 has become 101 because the fake numbers each new display.
INSTANTIATE_TEST_SUITE_P(
    Sender, SendsUnderTheLock,
    ::testing::Values(
        LockedSendCase{"StartClientBeforeTheCapture",
                       [](EngineFakes&, ShareScreenManager& engine) {
                         ASSERT_TRUE(engine.StartSender(Extend(1920, 1080)));
                       },
                       {"display.Create 1920x1080 hiDPI=NO placement=1",
                        "encoder.H265.Start 1920x1080@60 bitrate=45000000 profile=main chroma=420",
                        "sent Start Client id=0", "cursor.Start display=100", "cursor.RequestImageResend",
                        "capture.Start display=100 1920x1080@60 cursor=NO format=420f"}},
        LockedSendCase{"UndoStopClientInItsPlace",
                       [](EngineFakes& f, ShareScreenManager& engine) {
                         // The encoder and the Start Client succeed before the capture fails, so
                         // there is something to tell the viewer in the undo.
                         f.capture->failStart = true;
                         ASSERT_FALSE(engine.StartSender(Extend(1920, 1080)));
                       },
                       {"display.Create 1920x1080 hiDPI=NO placement=1",
                        "encoder.H265.Start 1920x1080@60 bitrate=45000000 profile=main chroma=420",
                        "sent Start Client id=0", "cursor.Start display=100", "cursor.RequestImageResend",
                        "capture.Start display=100 1920x1080@60 cursor=NO format=420f", "cursor.Stop",
                        "sent Stop Client id=0", "encoder.H265.Stop", "display.Remove"}},
        LockedSendCase{"StopClientOfAStopAfterTheLock",
                       [](EngineFakes& f, ShareScreenManager& engine) {
                         ASSERT_TRUE(engine.StartSender(Extend(1920, 1080)));
                         // Drops the calls of the start, so the steps show the stop alone.
                         f.log->Clear();
                         engine.StopSender();
                       },
                       {"cursor.Stop", "capture.Stop", "encoder.H265.Stop", "display.Remove", "held Stop Client id=0"}},
        LockedSendCase{"ReplacedSendersStopClientBeforeTheStartClient",
                       [](EngineFakes& f, ShareScreenManager& engine) {
                         ASSERT_TRUE(engine.StartSender(Extend(1920, 1080)));
                         f.log->Clear();
                         ASSERT_TRUE(engine.StartSender(Extend(1920, 1080)));
                       },
                       {"cursor.Stop", "capture.Stop", "encoder.H265.Stop", "display.Remove",
                        "display.Create 1920x1080 hiDPI=NO placement=1",
                        "encoder.H265.Start 1920x1080@60 bitrate=45000000 profile=main chroma=420",
                        "held Stop Client id=0", "sent Start Client id=0", "cursor.Start display=101",
                        "cursor.RequestImageResend", "capture.Start display=101 1920x1080@60 cursor=NO format=420f"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The permission is checked before the old sender is stopped. Otherwise a start that can't succeed
// would cost the user the share that is running; the empty log shows that nothing was stopped or
// created.
TEST_F(SenderTest, WithoutScreenRecordingTheStartFailsBeforeTheRunningSenderIsTouched) {
  ASSERT_TRUE(engine_->StartSender(Mirror()));
  fakes_.machine->screenRecording = false;
  fakes_.log->Clear();
  EXPECT_FALSE(engine_->StartSender(Extend(1920, 1080)));
  EXPECT_TRUE(engine_->IsSending());
  EXPECT_TRUE(fakes_.log->Lines().empty());
}

TEST_F(SenderTest, StopWhenIdleSendsNothingButRemovesTheDisplay) {
  // A second fake on the same shared state stands for a display that exists while no sender runs.
  // The engine didn't create it through a start, yet its stop has to remove it.
  FakeVirtualDisplay(fakes_.log, fakes_.display).Create(800, 600, false, VirtualDisplayPlacement::Right);
  engine_->StopSender();
  EXPECT_TRUE(sender_.Packets().empty());
  EXPECT_EQ(fakes_.display->current.load(), 0u);
}

// The 1024x768 of the config must have no effect: the capture runs at the 2880x1800 of display 1,
// the main one, and no virtual display is made.
TEST_F(SenderTest, MirrorCapturesTheMainDisplayAtItsPhysicalSize) {
  ShareScreenConfig mirror = Mirror();
  mirror.width = 1024;
  mirror.height = 768;
  ASSERT_TRUE(engine_->StartSender(mirror));
  EXPECT_EQ(fakes_.log->With("capture.Start"),
            (std::vector<std::string>{"capture.Start display=1 2880x1800@60 cursor=NO format=420f"}));
  EXPECT_EQ(fakes_.log->Count("display.Create"), 0u);
}

TEST_F(SenderTest, DisplaySleepStopsTheSender) {
  ASSERT_TRUE(engine_->StartSender(Extend(1920, 1080)));
  // There is no wait after this call, so the stop has to be complete, display included, by the
  // time the notification returns.
  fakes_.sleep->Sleep();
  EXPECT_FALSE(engine_->IsSending());
  EXPECT_EQ(Commands().back(), "Stop Client id=0");
  EXPECT_EQ(fakes_.display->current.load(), 0u);
}

// Fire(1.0) runs the ping timer and Fire(2.0) would run the rate log; the fakes tell timers apart
// by their interval. The stop starts inside the ping timer's own callback and must still end both
// timers.
TEST_F(SenderTest, PingThatCannotBeSentStopsTheSender) {
  ASSERT_TRUE(engine_->StartSender(Extend(1920, 1080)));
  sender_.SetUp(false);
  // Nothing else has moved the clock since the start, which is why the log line has to say
  // idleMs=1000.
  clock_.Advance(1000ms);
  fakes_.timers->Fire(1.0);
  EXPECT_FALSE(engine_->IsSending());
  EXPECT_EQ(log_.Count("command=Ping result=Failed idleMs=1000 action=Stop Sender"), 1u);
  EXPECT_EQ(fakes_.timers->Running(1.0), 0);
  EXPECT_EQ(fakes_.timers->Running(2.0), 0) << "the rate log stops with the last stream";
}

// Five frames captured and encoded in 2 s make 2.5 per second, and four counted sends make 2.0;
// the totals read 5/5/4.
TEST_F(SenderTest, RateLogReportsTheWindowsCounts) {
  ASSERT_TRUE(engine_->StartSender(Extend(1920, 1080)));
  for (int i = 0; i < 4; ++i) CaptureFrame(1920, 1080, 10 + i);
  // A fifth frame held in its send: the fourth's result has been counted, the
  // fifth is captured and encoded but not sent.
  sender_.HoldFrames(true);
  DeliverCapturedFrame(*fakes_.capture, 1920, 1080, 14);
  ASSERT_TRUE(sender_.WaitForHeldFrame());
  clock_.Advance(2000ms);
  fakes_.timers->Fire(2.0);
  EXPECT_EQ(log_.Count("[Rate] sender window=2.00s captureFPS=2.5 encodeFPS=2.5 sendFPS=2.0 captureDropFPS=0.0 "
                       "totals=5/5/4 captureDrops=0"),
            1u);
  // The next window begins at the last report, so it is 4 s long, and its counts start from zero.
  // The frame still held adds nothing to the sends.
  clock_.Advance(4000ms);
  fakes_.timers->Fire(2.0);
  EXPECT_EQ(log_.Count("[Rate] sender window=4.00s captureFPS=0.0 encodeFPS=0.0 sendFPS=0.0"), 1u);
  sender_.HoldFrames(false);
}

TEST_F(SenderTest, CursorFromTheTrackerGoesToThePeer) {
  ASSERT_TRUE(engine_->StartSender(Extend(1920, 1080)));
  EngineCursorTracker::StateHandler onState;
  EngineCursorTracker::ImageHandler onImage;
  {
    // The tracker fake stores its handlers under this mutex. They are copied out and called after
    // it is released, so a handler never runs with the fake locked.
    std::lock_guard lock(fakes_.cursor->mutex);
    onState = fakes_.cursor->onState;
    onImage = fakes_.cursor->onImage;
  }
  ASSERT_TRUE(onState && onImage);
  ShareScreenCursorState state;
  state.sequence = 1;
  state.x = 0.5f;
  state.visible = true;
  onState(state);
  ShareScreenCursorImage image;
  image.revision = 2;
  image.pixelWidth = image.pixelHeight = 1;
  image.pointWidth = image.pointHeight = 1;
  image.pngData = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0};
  // The result tells the tracker whether the image went out. On false it has to offer the same
  // image again.
  EXPECT_TRUE(onImage(image));
  image.pngData.clear();  // not a valid image: nothing sent, the tracker tries again
  EXPECT_FALSE(onImage(image));
  std::vector<std::vector<uint8_t>> cursor;
  for (const auto& [type, payload] : sender_.Packets())
    if (type == Network::kCursorDataPacketType) cursor.push_back(payload);
  // The state and the first image; the empty image adds no packet. Both kinds share one packet
  // type, so each is read with its own parser, in the order sent.
  ASSERT_EQ(cursor.size(), 2u);
  ShareScreenCursorState sentState;
  ASSERT_TRUE(ParseShareScreenCursorPayload(cursor[0], sentState));
  EXPECT_EQ(sentState.sequence, 1u);
  ShareScreenCursorImage sentImage;
  ASSERT_TRUE(ParseShareScreenCursorImagePayload(cursor[1], sentImage));
  EXPECT_EQ(sentImage.revision, 2u);
}

// Of the five calls, four change the value: to 4:2:0, to 4:4:4, to 4:2:2 and, through the unknown
// name, back to 4:4:4. The repeated 444 changes nothing and must not be logged, which leaves two
// lines for 4:4:4.
TEST_F(SenderTest, MaximumChromaChangesAreLoggedOnce) {
  // The engine starts at 4:4:4; an unknown name counts as 4:4:4.
  for (const char* chroma : {"420", "444", "444", "422", "bogus"}) engine_->SetMaximumNegotiatedChroma(chroma);
  EXPECT_EQ(log_.Count("maximum chroma changed maximum=4:2:0"), 1u);
  EXPECT_EQ(log_.Count("maximum chroma changed maximum=4:4:4"), 2u);
  EXPECT_EQ(log_.Count("maximum chroma changed maximum=4:2:2"), 1u);
}

// A machine can ask its peer to share and then begin to share itself. The late answer must not
// start a receiver; the engine drops its pending request and tells the peer to stop, while its own
// sender goes on.
TEST_F(SenderTest, NoReceiverStartsBesideTheRunningSender) {
  ShareScreenConfig request = Mirror();
  ASSERT_TRUE(engine_->RequestRemoteSenderStart(request, 0));
  ASSERT_TRUE(engine_->StartSender(Extend(1920, 1080)));
  // Removes the request and this sender's Start Client, so the only command left to see is the
  // reply to the packet below.
  sender_.Clear();
  // The answer to this machine's own request arrives while it sends.
  engine_->HandleNetworkPacket(Network::kControlCommandPacketType, CommandPayload(C::StartClient, 1920, 1080, kRtp, 1),
                               false, {});
  EXPECT_FALSE(engine_->IsReceiving());
  EXPECT_FALSE(engine_->IsRemoteSenderStartPending());
  // Carries the id of the Start Client just received, so the peer can tell which request is being
  // ended.
  EXPECT_EQ(Commands(), (std::vector<std::string>{"Request Stop Server id=1"}));
  EXPECT_TRUE(engine_->IsSending());
}

// Cursor and capture stop before the encoder they feed or accompany, and the display goes last,
// when nothing captures it any more. The second StopSender finds nothing running and must add no
// call, no command and no service change.
TEST_F(SenderTest, StopUnwindsThePipelineInOrderAndTellsTheViewerOnce) {
  std::vector<bool> services;
  engine_->SetServiceStateHandler([&](bool active) { services.push_back(active); });
  ASSERT_TRUE(engine_->StartSender(Extend(1920, 1080)));
  fakes_.log->Clear();
  sender_.Clear();
  engine_->StopSender();
  engine_->StopSender();
  EXPECT_EQ(fakes_.log->Lines(),
            (std::vector<std::string>{"cursor.Stop", "capture.Stop", "encoder.H265.Stop", "display.Remove"}));
  EXPECT_EQ(Commands(), (std::vector<std::string>{"Stop Client id=0"}));
  EXPECT_EQ(services, (std::vector<bool>{true, false}));
  EXPECT_EQ(fakes_.timers->Running(1.0) + fakes_.timers->Running(2.0), 0);
}

// --- Frame path ----------------------------------------------------------------------------

TEST_F(SenderTest, KeyFrameRequestsAreLimitedToOnePerSecondUnlessTheTransportStarts) {
  ASSERT_TRUE(engine_->StartSender(Extend(1920, 1080)));
  // The send worker notes a key frame as sent after handing it on, then logs
  // it: the cooldown counts from there.
  const auto keyFramesSent = [&](size_t count) {
    // The log is written on the send worker, so the test has to wait for it. Moving the clock
    // earlier could place the start of the cooldown after the step.
    return WaitFor([&] { return log_.Count("frameType=I Frame") >= count; }, 10s);
  };
  CaptureFrame(1920, 1080, 1);  // the first frame is a key frame
  ASSERT_TRUE(sender_.Frames().back().keyFrame);
  ASSERT_TRUE(keyFramesSent(1));
  // One request and what it must lead to. The count runs on from step to step, so a suppressed
  // request repeats the number before it.
  struct Step {
    const char* name;
    std::chrono::milliseconds advance;
    bool transportStart;
    bool sendFrameAfter;
    int requests;  // encoder key-frame requests so far
  };
  const Step steps[] = {
      {"300 ms after a key frame: suppressed", 300ms, false, false, 0},
      {"again: still suppressed", 100ms, false, false, 0},
      {"a transport start is never suppressed", 0ms, true, true, 1},
      {"right after that key frame: suppressed", 0ms, false, false, 1},
      {"a second after it: accepted", 1000ms, false, false, 2},
      {"while that one is pending: suppressed", 2000ms, false, false, 2},
  };
  // Traced from the first key frame at 0: the request at 300 ms is suppressed with 700 ms left,
  // the one at 400 ms with 600. The transport start at 400 ms goes through, and its key frame
  // starts a new cooldown. The request at 1400 ms is accepted. The last one comes at 3400 ms, long
  // past the cooldown, but no frame has answered the one before it.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    clock_.Advance(step.advance);
    engine_->RequestSenderKeyFrame(step.transportStart);
    EXPECT_EQ(fakes_.encoder->keyFrameRequests.load(), step.requests);
    if (step.sendFrameAfter) {
      // Delivers the key frame that was just asked for. This clears the pending request and
      // restarts the cooldown, on which the next two steps depend.
      CaptureFrame(1920, 1080, 2);
      EXPECT_TRUE(sender_.Frames().back().keyFrame);
      ASSERT_TRUE(keyFramesSent(2));
    }
  }
  // Only the first step has 700 ms left, so the count is one.
  EXPECT_EQ(log_.Count("key frame request suppressed reason=cooldown remainingCooldownMs=700"), 1u);
  EXPECT_EQ(log_.Count("key frame request suppressed reason=pending remainingCooldownMs=0"), 1u);
}

// The cooldown counts from a key frame that was sent. Here the first frame, a key frame, fails in
// its send and the clock never moves, so a request at the same instant must still reach the
// encoder. If the failure counted as sent, the viewer would wait a second for a picture.
TEST_F(SenderTest, KeyFrameWhoseSendFailedDoesNotHoldBackTheNextRequest) {
  ASSERT_TRUE(engine_->StartSender(Extend(1920, 1080)));
  sender_.SetMediaUp(false);
  DeliverCapturedFrame(*fakes_.capture, 1920, 1080, 1);
  ASSERT_TRUE(WaitFor([&] { return log_.Count("send packetType=Image Frame failed sequence=0") == 1; }, 10s));
  engine_->RequestSenderKeyFrame(false);
  EXPECT_EQ(fakes_.encoder->keyFrameRequests.load(), 1);
}

TEST_F(SenderTest, FramesOfAnotherSizeAreIgnoredAndSeiCarriesTheCaptureTimeOnlyWithVideoInfo) {
  for (bool videoInfo : {false, true}) {
    SCOPED_TRACE(videoInfo ? "video info" : "no video info");
    ShareScreenConfig config = Extend(1920, 1080);
    config.videoInfo = videoInfo;
    ASSERT_TRUE(engine_->StartSender(config));
    // Must leave no packet. If it were encoded, it could satisfy the wait in CaptureFrame, and the
    // width check below would see 1280.
    DeliverCapturedFrame(*fakes_.capture, 1280, 720, 5);  // not the stream's size
    CaptureFrame(1920, 1080, 777'000);
    const auto frames = sender_.Frames();
    ASSERT_FALSE(frames.empty());
    const auto& frame = frames.back();
    EXPECT_EQ(frame.width, 1920u);
    // The parser returns 0 when the frame has no timestamp, so the same call covers both rounds.
    EXPECT_EQ(ExtractCaptureTimestampSEI(ShareScreenCodec::H265, frame.bytes.data(), frame.bytes.size()),
              videoInfo ? 777'000u : 0u);
    // Ends this round's sender and forgets its packets, so the second round looks at its own
    // frames.
    engine_->StopSender();
    sender_.Clear();
  }
}

TEST_F(SenderTest, NewestCapturedFrameWinsWhileTheEncoderIsBusy) {
  std::mutex mutex;
  std::condition_variable changed;
  bool busy = false, release = false;
  std::vector<uint64_t> encoded;
  // Runs on the encode worker. It notes each frame that reaches the encoder and blocks on the one
  // with time 1, which keeps the encoder busy for as long as the test needs.
  fakes_.encoder->onEncode = [&](uint64_t time) {
    std::unique_lock lock(mutex);
    encoded.push_back(time);
    busy = true;
    changed.notify_all();
    // Any frame but the first passes at once, so the newest one isn't held up by the same gate.
    changed.wait(lock, [&] { return release || time != 1; });
  };
  ASSERT_TRUE(engine_->StartSender(Extend(1920, 1080)));
  DeliverCapturedFrame(*fakes_.capture, 1920, 1080, 1);
  {
    std::unique_lock lock(mutex);
    // Frame 1 must be inside the encoder before more arrive. Otherwise it would itself be replaced
    // by a newer frame.
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return busy; }));
  }
  // Four frames arrive while the encoder is busy. Each replaces the one waiting, so 2, 3 and 4 are
  // never encoded and 5 remains.
  for (uint64_t t = 2; t <= 5; ++t) DeliverCapturedFrame(*fakes_.capture, 1920, 1080, t);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  ASSERT_TRUE(sender_.WaitForPackets(Network::kImageFramePacketType, 2));
  // The encode worker writes the list under this mutex, so it is read under it too.
  std::lock_guard lock(mutex);
  EXPECT_EQ(encoded, (std::vector<uint64_t>{1, 5}));
}

// Once a newer key frame is there, the deltas waiting before it are of no use to the viewer;
// sending them would only add delay on a slow connection.
TEST_F(SenderTest, KeyFrameReplacesFramesQueuedBehindASlowPeer) {
  ASSERT_TRUE(engine_->StartSender(Extend(1920, 1080)));
  sender_.HoldFrames(true);
  DeliverCapturedFrame(*fakes_.capture, 1920, 1080, 1);  // key frame 0, held in the send
  ASSERT_TRUE(sender_.WaitForHeldFrame());
  for (int t = 2; t <= 4; ++t) {
    DeliverCapturedFrame(*fakes_.capture, 1920, 1080, t);  // deltas 1 to 3 queue up
    // Waits for each frame to be encoded before the next is delivered. Without this, a newer frame
    // could replace one still waiting for the encoder, and fewer than three deltas would queue.
    ASSERT_TRUE(WaitFor([&] { return fakes_.encoder->encodes.load() == t; }, 10s));
  }
  // Asked for as a transport start, which no cooldown or pending request can hold back.
  engine_->RequestSenderKeyFrame(true);
  DeliverCapturedFrame(*fakes_.capture, 1920, 1080, 5);
  // The sends stay held until the queue has been replaced. Released earlier, the worker could send
  // some of the deltas first.
  ASSERT_TRUE(WaitFor([&] { return log_.Count("buffer replaced by latest key frame") == 1; }, 10s));
  sender_.HoldFrames(false);
  ASSERT_TRUE(sender_.WaitForPackets(Network::kImageFramePacketType, 2));
  std::vector<std::pair<uint32_t, bool>> sent;
  for (const auto& f : sender_.Frames()) sent.emplace_back(f.sequence, f.keyFrame);
  // Stops here if frames are missing, since front and back need a list that isn't empty.
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent.front(), (std::pair<uint32_t, bool>{0, true}));
  EXPECT_TRUE(sent.back().second);
  EXPECT_EQ(sent.size(), 2u) << "the queued deltas went with the key frame";
}

// The held key frame has already left the queue, so only the deltas count: three take 51 MiB, and
// a fourth would make 68, over the 64 MiB limit.
TEST_F(SenderTest, SendQueueIsBoundedInBytes) {
  fakes_.encoder->outputBytes = 17u << 20;  // 17 MiB access units
  ASSERT_TRUE(engine_->StartSender(Extend(1920, 1080)));
  sender_.HoldFrames(true);
  DeliverCapturedFrame(*fakes_.capture, 1920, 1080, 1);  // key frame, held in the send
  ASSERT_TRUE(sender_.WaitForHeldFrame());
  clock_.Advance(2s);  // past the key frame cooldown
  // Read after the first frame, so the check below counts only the request caused by the drop.
  const int requestsBefore = fakes_.encoder->keyFrameRequests.load();
  // Three deltas fit in 64 MiB; the fourth does not and asks for a key frame.
  for (int t = 2; t <= 5; ++t) {
    DeliverCapturedFrame(*fakes_.capture, 1920, 1080, t);
    // As each frame has to reach the send queue, the test waits for its encoding before it
    // delivers the next; otherwise waiting frames would be replaced and the queue never filled.
    ASSERT_TRUE(WaitFor([&] { return fakes_.encoder->encodes.load() == t; }, 10s));
  }
  ASSERT_TRUE(WaitFor([&] { return log_.Count("dropped reason=send-queue-full") == 1; }, 10s));
  // The deltas after the dropped one would refer to a frame the viewer never got, so the drop has
  // to ask for exactly one new key frame.
  EXPECT_EQ(fakes_.encoder->keyFrameRequests.load(), requestsBefore + 1);
  sender_.HoldFrames(false);
  ASSERT_TRUE(sender_.WaitForPackets(Network::kImageFramePacketType, 4));
  std::vector<uint32_t> sequences;
  for (const auto& f : sender_.Frames()) sequences.push_back(f.sequence);
  // The held key frame and the three deltas that fitted arrive in order and without a gap; the
  // frame that was dropped is the newest one.
  EXPECT_EQ(sequences, (std::vector<uint32_t>{0, 1, 2, 3}));
}

// --- Starts racing stops ---------------------------------------------------------------------

TEST_F(SenderTest, StartsRacingStopsLeakNoDisplayOrEncoder) {
  // Read by the stopper thread while this one writes it, so it has to be atomic.
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    while (!done) engine_->StopSender();
  });
  // The results are ignored on purpose: a stop may come at any moment of a start, so either result
  // is right. What counts is what is left at the end.
  for (int i = 0; i < 40; ++i) engine_->StartSender(Extend(1920, 1080));
  done = true;
  // After the join no stop can be under way, and the StopSender that follows ends a sender that
  // the last start may have left running.
  stopper.join();
  engine_->StopSender();
  EXPECT_FALSE(engine_->IsSending());
  EXPECT_EQ(fakes_.display->current.load(), 0u);
  // The current count alone could hide a display removed twice or replaced without removal, so the
  // totals must match as well.
  EXPECT_EQ(fakes_.display->created.load(), fakes_.display->removed.load());
  EXPECT_EQ(fakes_.encoder->running.load(), 0);
}

}  // namespace
}  // namespace ZolmarenScreen::ShareScreen
