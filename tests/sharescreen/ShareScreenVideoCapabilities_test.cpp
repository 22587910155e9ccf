// ZM_TSAN: the launch probe runs on a thread of its own while requests ask on others.
#include "sharescreen/ShareScreenVideoCapabilities.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/Clock.h"
#include "platform/VideoCodec.h"
#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::ShareScreen {
namespace {

using Platform::VideoCodecPolicy;
using Platform::VideoCodecRequest;

TEST(VideoChromaWithinLimitTest, Ranks) {
  struct Case {
    const char* chroma;
    const char* limit;
    bool within;
  };
  const Case cases[] = {{"422", "444", true}, {"444", "422", false}, {"420", "", false}, {"420", "420", true},
                        {"444", "444", true}, {"", "444", false},     {"4444", "444", false}};
  for (const Case& c : cases) EXPECT_EQ(VideoChromaWithinLimit(c.chroma, c.limit), c.within) << c.chroma << c.limit;
}

// Records every session the probe asks the codec layer for and applies a
// refusal rule to it.
class RecordingPolicy {
 public:
  explicit RecordingPolicy(std::function<VideoCodecPolicy(const VideoCodecRequest&)> rule = nullptr)
      : rule_(std::move(rule)) {}
  std::vector<VideoCodecRequest> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  size_t EncodeRequests(uint32_t width, uint32_t height) {
    size_t n = 0;
    for (const auto& r : Requests()) n += r.encode && uint32_t(r.width) == width && uint32_t(r.height) == height;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<VideoCodecRequest> requests_;
  std::function<VideoCodecPolicy(const VideoCodecRequest&)> rule_;
  Platform::ScopedVideoCodecPolicy scope_{[this](const VideoCodecRequest& request) {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    return rule_ ? rule_(request) : VideoCodecPolicy{};
  }};
};

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { Detail::ClearProbeCacheForTesting(); }
  void TearDown() override { Detail::ClearProbeCacheForTesting(); }

  // Trials are timed on the platform clock: standing still, every trial
  // keeps its frame rate however loaded the machine is.
  Platform::ManualClock clock_;
  Platform::ScopedClockOverride clockOverride_{clock_};
};

// A format whose trial frames cost more CPU time than a frame interval at 60
// fps is refused as if there were no encoder (or decoder) for it; a format
// whose frames only wait (a busy machine holds the trial back) is not, nor
// one that keeps up. A decode trial judges the decode, an encode trial the
// encode.
TEST(ProbeTrialTimingTest, AFormatIsJudgedByItsCostNotTheMomentsLoad) {
  struct Case {
    const char* name;
    bool decode;
    int64_t delayMicroseconds;
    int64_t encodeCostMicroseconds;
    int64_t decodeCostMicroseconds;
    bool supported;
  };
  for (const Case& c : {Case{"keeps up", false, 0, 0, 0, true}, Case{"busy moment", false, 40000, 0, 0, true},
                        Case{"costly", false, 0, 40000, 0, false}, Case{"decode keeps up", true, 0, 0, 0, true},
                        Case{"decode of a costly encode", true, 0, 40000, 0, true},
                        Case{"costly decode", true, 0, 0, 40000, false}}) {
    Detail::ClearProbeCacheForTesting();
    RecordingPolicy policy([&c](const VideoCodecRequest& r) {
      VideoCodecPolicy result;
      if (r.encode) {
        result.encodeDelayMicroseconds = c.delayMicroseconds;
        result.encodeCostMicroseconds = c.encodeCostMicroseconds;
      } else {
        result.decodeCostMicroseconds = c.decodeCostMicroseconds;
      }
      return result;
    });
    EXPECT_EQ(Detail::ProbeVideoFormat(ShareScreenCodec::H264, "main", "420", 64, 64, c.decode), c.supported)
        << c.name;
  }
  // Costly HEVC only: the probe settles on H.264.
  Detail::ClearProbeCacheForTesting();
  RecordingPolicy policy([](const VideoCodecRequest& r) {
    VideoCodecPolicy result;
    if (r.encode && r.codec == Platform::kVideoCodecHEVC) result.encodeCostMicroseconds = 40000;
    return result;
  });
  VideoCapabilities caps = ProbeLocalVideoCapabilities(VideoCapabilityDirection::Encode, VideoNegotiationOperation::Extend,
                                                       64, 64, 0, 0, 1.0f, 4, false, "420");
  ASSERT_EQ(caps.formats.size(), 1u);
  EXPECT_EQ(caps.formats[0].capabilityId, "enc-h264-main-420-8-hw");
  Detail::ClearProbeCacheForTesting();
}

// A machine too slow for any trial to keep 60 fps still offers H.264 4:2:0
// (both ways), so a share runs slower instead of not at all; a format whose
// encoder is refused outright is never kept.
TEST(ProbeTrialTimingTest, CostAloneNeverLeavesNoFormat) {
  for (auto direction : {VideoCapabilityDirection::Encode, VideoCapabilityDirection::Decode}) {
    Detail::ClearProbeCacheForTesting();
    RecordingPolicy slow([](const VideoCodecRequest&) {
      VideoCodecPolicy result;
      result.encodeCostMicroseconds = 40000;
      result.decodeCostMicroseconds = 40000;
      return result;
    });
    VideoCapabilities caps =
        ProbeLocalVideoCapabilities(direction, VideoNegotiationOperation::Extend, 64, 64, 0, 0, 1.0f, 4, false, "444");
    ASSERT_EQ(caps.formats.size(), 1u);
    EXPECT_EQ(caps.formats[0].capabilityId, direction == VideoCapabilityDirection::Encode ? "enc-h264-main-420-8-hw"
                                                                                          : "dec-h264-main-420-8-hw");
    EXPECT_EQ(caps.formats[0].maxWidth, 64u);
  }
  Detail::ClearProbeCacheForTesting();
  RecordingPolicy refused([](const VideoCodecRequest& r) {
    VideoCodecPolicy result;
    if (r.encode) result.createStatus = Platform::kVideoCouldNotFindEncoderErr;
    return result;
  });
  EXPECT_TRUE(ProbeLocalVideoCapabilities(VideoCapabilityDirection::Encode, VideoNegotiationOperation::Extend, 64, 64,
                                          0, 0, 1.0f, 4, false, "444")
                  .formats.empty());
  Detail::ClearProbeCacheForTesting();
}

TEST_F(ProbeTest, RecordFieldsAndNoFormatsWithoutAChromaLimit) {
  RecordingPolicy policy;
  VideoCapabilities caps = ProbeLocalVideoCapabilities(VideoCapabilityDirection::Encode, VideoNegotiationOperation::Mirror,
                                                       0, 1080, 0, 540, 0.5f, 77, true, "");
  EXPECT_EQ(caps.requestId, 77u);
  EXPECT_EQ(caps.operation, VideoNegotiationOperation::Mirror);
  EXPECT_EQ(caps.direction, VideoCapabilityDirection::Encode);
  EXPECT_EQ(caps.capabilitiesRevision, 1u);
  EXPECT_EQ(caps.pixelWidth, 2u);
  EXPECT_EQ(caps.pixelHeight, 1080u);
  EXPECT_EQ(caps.logicalWidth, 2u);
  EXPECT_EQ(caps.logicalHeight, 540u);
  EXPECT_FLOAT_EQ(caps.backingScale, 1.0f);
  EXPECT_TRUE(caps.rtpTransport);
  EXPECT_TRUE(caps.tcpMediaTransport);
  EXPECT_TRUE(caps.formats.empty());
  EXPECT_TRUE(policy.Requests().empty());
  EXPECT_TRUE(ProbeLocalVideoCapabilities(VideoCapabilityDirection::Decode, VideoNegotiationOperation::Extend, 640, 360,
                                          0, 0, 2, 1, false, "4444")
                  .formats.empty());
}

TEST_F(ProbeTest, EncodeAndDecodeAt420) {
  for (auto direction : {VideoCapabilityDirection::Encode, VideoCapabilityDirection::Decode}) {
    bool encode = direction == VideoCapabilityDirection::Encode;
    VideoCapabilities caps = ProbeLocalVideoCapabilities(direction, VideoNegotiationOperation::Extend, 640, 360, 320,
                                                         180, 2.0f, 5, false, "420");
    ASSERT_EQ(caps.formats.size(), 2u);
    const VideoFormatCapability& hevc = caps.formats[0];
    EXPECT_EQ(hevc.capabilityId, encode ? "enc-h265-main-420-8-hw" : "dec-h265-main-420-8-hw");
    EXPECT_EQ(hevc.codec, ShareScreenCodec::H265);
    EXPECT_EQ(caps.formats[1].capabilityId, encode ? "enc-h264-main-420-8-hw" : "dec-h264-main-420-8-hw");
    EXPECT_EQ(hevc.profile, "main");
    EXPECT_EQ(hevc.chroma, "420");
    EXPECT_EQ(hevc.backend, "hardware");
    EXPECT_EQ(hevc.verification, "bitstream-and-I-P-frames");
    EXPECT_EQ(hevc.maxWidth, 640u);
    EXPECT_EQ(hevc.maxHeight, 360u);
    EXPECT_EQ(hevc.maxFps, 60u);
    EXPECT_EQ(hevc.maxPixelsPerSecond, 640u * 360u * 60u);
    EXPECT_EQ(hevc.widthAlignment, 2u);
  }
}

TEST_F(ProbeTest, FullSizeRefusedReportsTheFittedSize) {
  // No session wider than 4096; no HEVC encoder at all.
  RecordingPolicy policy([](const VideoCodecRequest& r) {
    bool refuse = r.encode && (r.width > 4096 || r.codec == Platform::kVideoCodecHEVC);
    return VideoCodecPolicy{refuse ? -12908 : 0, true};
  });
  VideoCapabilities caps = ProbeLocalVideoCapabilities(VideoCapabilityDirection::Encode, VideoNegotiationOperation::Extend,
                                                       5120, 2880, 2560, 1440, 2.0f, 9, true, "420");
  ASSERT_EQ(caps.formats.size(), 1u);
  EXPECT_EQ(caps.formats[0].codec, ShareScreenCodec::H264);
  EXPECT_EQ(caps.formats[0].maxWidth, 4096u);
  EXPECT_EQ(caps.formats[0].maxHeight, 2304u);
  EXPECT_EQ(policy.EncodeRequests(5120, 2880), 2u);
  EXPECT_EQ(policy.EncodeRequests(4096, 2304), 2u);
}

TEST_F(ProbeTest, A1080pDisplayIsItsOwnFittedSize) {
  RecordingPolicy policy([](const VideoCodecRequest&) { return VideoCodecPolicy{-12908, true}; });
  VideoCapabilities caps = ProbeLocalVideoCapabilities(VideoCapabilityDirection::Encode, VideoNegotiationOperation::Extend,
                                                       1920, 1080, 0, 0, 1.0f, 2, false, "420");
  EXPECT_TRUE(caps.formats.empty());
  // Full size, then the fitted size, per codec: the same 1920 x 1080 trial
  // (the second answered by the cache).
  EXPECT_EQ(policy.EncodeRequests(1920, 1080), 2u);
  EXPECT_EQ(policy.Requests().size(), 2u);
}

TEST_F(ProbeTest, HighChromaTriesTheSmallSizeFirst) {
  // 4:4:4 sessions are refused; 4:2:2 ones only report software.
  RecordingPolicy policy([](const VideoCodecRequest& r) {
    if (r.pixelFormat == Platform::PixelFormat::YUV444BiPlanarVideoRange) return VideoCodecPolicy{-12908, true};
    return VideoCodecPolicy{0, r.pixelFormat != Platform::PixelFormat::YUV422BiPlanarVideoRange};
  });
  VideoCapabilities caps = ProbeLocalVideoCapabilities(VideoCapabilityDirection::Encode, VideoNegotiationOperation::Mirror,
                                                       640, 480, 0, 0, 1.0f, 3, false, "444");
  ASSERT_EQ(caps.formats.size(), 2u);
  EXPECT_EQ(caps.formats[0].capabilityId, "enc-h265-main-420-8-hw");
  EXPECT_EQ(caps.formats[1].capabilityId, "enc-h264-main-420-8-hw");
  // 4:4:4 and 4:2:2 stopped at 320 x 240; 4:2:0 went straight to full size.
  EXPECT_EQ(policy.EncodeRequests(320, 240), 4u);
  EXPECT_EQ(policy.EncodeRequests(640, 480), 2u);
}

TEST_F(ProbeTest, AllChromasOnThisMachine) {
  VideoCapabilities caps = ProbeLocalVideoCapabilities(VideoCapabilityDirection::Encode, VideoNegotiationOperation::Extend,
                                                       320, 240, 0, 0, 1.0f, 3, false, "444");
  std::vector<std::string> ids;
  for (const auto& f : caps.formats) ids.push_back(f.capabilityId);
  EXPECT_EQ(ids, std::vector<std::string>({"enc-h265-main444-444-8-hw", "enc-h265-main42210-422-8-hw",
                                           "enc-h265-main-420-8-hw", "enc-h264-high444-444-8-hw",
                                           "enc-h264-high422-422-8-hw", "enc-h264-main-420-8-hw"}));
}

TEST_F(ProbeTest, DecodeTrialNeedsTheHardwareDecoder) {
  EXPECT_TRUE(Detail::ProbeVideoFormat(ShareScreenCodec::H265, "main444", "444", 320, 240, true));
  Detail::ClearProbeCacheForTesting();
  RecordingPolicy policy([](const VideoCodecRequest& r) { return VideoCodecPolicy{0, r.encode}; });
  EXPECT_FALSE(Detail::ProbeVideoFormat(ShareScreenCodec::H265, "main444", "444", 320, 240, true));
  EXPECT_TRUE(Detail::ProbeVideoFormat(ShareScreenCodec::H265, "main444", "444", 320, 240, false));
}

TEST_F(ProbeTest, ResultsAreKeptForTheProcess) {
  Platform::ManualClock& clock = clock_;
  for (std::chrono::seconds apart : {std::chrono::seconds(29), std::chrono::seconds(31), std::chrono::seconds(std::chrono::hours(24))}) {
    Detail::ClearProbeCacheForTesting();
    RecordingPolicy policy;
    EXPECT_TRUE(Detail::ProbeVideoFormat(ShareScreenCodec::H264, "main", "420", 64, 64, false));
    clock.Advance(apart);
    EXPECT_TRUE(Detail::ProbeVideoFormat(ShareScreenCodec::H264, "main", "420", 64, 64, false));
    EXPECT_EQ(policy.Requests().size(), 1u) << apart.count();
  }
  // A failure is remembered as well.
  Detail::ClearProbeCacheForTesting();
  {
    RecordingPolicy refuse([](const VideoCodecRequest&) { return VideoCodecPolicy{-12908, true}; });
    EXPECT_FALSE(Detail::ProbeVideoFormat(ShareScreenCodec::H264, "main", "420", 64, 64, false));
  }
  clock.Advance(std::chrono::hours(1));
  RecordingPolicy policy;
  EXPECT_FALSE(Detail::ProbeVideoFormat(ShareScreenCodec::H264, "main", "420", 64, 64, false));
  EXPECT_TRUE(policy.Requests().empty());
}

// A trial asked for while the same trial runs (a peer's request while the
// launch's probe is at it) is not run a second time: the second asker waits
// for the first one's result.
TEST_F(ProbeTest, ATrialAskedForTwiceAtOnceRunsOnce) {
  std::mutex mutex;
  std::condition_variable changed;
  size_t sessions = 0;
  bool release = false;
  Platform::ScopedVideoCodecPolicy policy([&](const VideoCodecRequest&) {
    std::unique_lock lock(mutex);
    ++sessions;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    return VideoCodecPolicy{};
  });
  auto ask = [] { return Detail::ProbeVideoFormat(ShareScreenCodec::H264, "main", "420", 64, 64, false); };
  std::atomic<bool> first{false}, second{false};
  std::thread a([&] { first = ask(); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return sessions == 1; }));
  }
  std::thread b([&] { second = ask(); });
  {
    // The second asker has time to reach the codecs if it were to run its own trial.
    std::unique_lock lock(mutex);
    EXPECT_FALSE(changed.wait_for(lock, std::chrono::milliseconds(300), [&] { return sessions > 1; }));
    release = true;
    changed.notify_all();
  }
  a.join();
  b.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  std::lock_guard lock(mutex);
  EXPECT_EQ(sessions, 1u);
}

// The launch's probe learns every decode format and every encode format at
// the main display's size: a peer's request for any display size, and a
// share started from here, run no trial of their own afterwards.
// A request while the launch's probe is at its last, costliest trials (the
// H.265 encodes) is answered at once from what it has learned: the decode
// formats, and H.264 for the encoder.
TEST_F(ProbeTest, ARequestDuringTheLaunchProbeTakesWhatItKnows) {
  std::mutex mutex;
  std::condition_variable changed;
  bool hevcEncodeReached = false, release = false;
  Platform::ScopedVideoCodecPolicy policy([&](const VideoCodecRequest& r) {
    if (r.encode && r.codec == Platform::kVideoCodecHEVC && r.width == 640) {
      std::unique_lock lock(mutex);
      hevcEncodeReached = true;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
    }
    return VideoCodecPolicy{};
  });
  VideoCapabilityWarmUp warmUp(640, 360);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::minutes(5), [&] { return hevcEncodeReached; }));
  }
  std::atomic<bool> answered{false};
  VideoCapabilities encode, decode;
  std::thread request([&] {
    encode = ProbeLocalVideoCapabilities(VideoCapabilityDirection::Encode, VideoNegotiationOperation::Extend, 640, 360,
                                         0, 0, 1.0f, 9, true, "444");
    decode = ProbeLocalVideoCapabilities(VideoCapabilityDirection::Decode, VideoNegotiationOperation::Extend, 1920,
                                         1080, 0, 0, 1.0f, 9, true, "444");
    answered = true;
  });
  // The answer does not wait for the trial the probe is held in.
  EXPECT_TRUE(Testing::WaitFor([&] { return answered.load(); }, std::chrono::seconds(60)));
  {
    std::lock_guard lock(mutex);
    release = true;
    changed.notify_all();
  }
  request.join();
  std::vector<std::string> ids;
  for (const auto& f : encode.formats) ids.push_back(f.capabilityId);
  EXPECT_EQ(ids, std::vector<std::string>({"enc-h264-high444-444-8-hw", "enc-h264-high422-422-8-hw",
                                           "enc-h264-main-420-8-hw"}));
  EXPECT_EQ(decode.formats.size(), 6u);
  EXPECT_TRUE(warmUp.WaitUntilDone(std::chrono::minutes(5)));
}

TEST_F(ProbeTest, AfterTheLaunchProbeRequestsRunNoTrial) {
  RecordingPolicy policy;
  {
    VideoCapabilityWarmUp warmUp(640, 360);
    ASSERT_TRUE(warmUp.WaitUntilDone(std::chrono::minutes(5)));
  }
  const size_t trials = policy.Requests().size();
  EXPECT_GT(trials, 0u);
  const VideoCapabilities decode = ProbeLocalVideoCapabilities(
      VideoCapabilityDirection::Decode, VideoNegotiationOperation::Extend, 2560, 1440, 0, 0, 1.0f, 7, true, "444");
  EXPECT_EQ(decode.formats.size(), 6u);
  EXPECT_EQ(decode.formats[0].maxWidth, 2560u);
  for (const char* chroma : {"444", "420"}) {
    EXPECT_EQ(ProbeLocalVideoCapabilities(VideoCapabilityDirection::Encode, VideoNegotiationOperation::Mirror, 640, 360,
                                          0, 0, 1.0f, 8, true, chroma)
                  .formats.empty(),
              false);
  }
  EXPECT_EQ(policy.Requests().size(), trials);
}

// Encode trials at a size besides the main display's, as an Extend to a
// listed device asks for: one Extend's worth per chroma and codec.
constexpr size_t kExtendTrialsPerSize = 6;

VideoCapabilities ExtendEncode(uint32_t width, uint32_t height) {
  return ProbeLocalVideoCapabilities(VideoCapabilityDirection::Encode, VideoNegotiationOperation::Extend, width,
                                     height, 0, 0, 1.0f, 11, true, "444");
}

// A listed device's size is taken once and its trials run in the background
// after the launch's: the Extend's probe then runs none. The display's own
// size and a size already taken are not taken again.
TEST_F(ProbeTest, AnExtendSizeIsWarmedUpOnce) {
  RecordingPolicy policy;
  VideoCapabilityWarmUp warmUp(640, 360);
  EXPECT_TRUE(warmUp.PrepareExtendSize(1024, 768));
  EXPECT_FALSE(warmUp.PrepareExtendSize(1024, 768));
  EXPECT_FALSE(warmUp.PrepareExtendSize(640, 360));
  ASSERT_TRUE(warmUp.WaitUntilDone(std::chrono::minutes(5)));
  EXPECT_FALSE(warmUp.PrepareExtendSize(1024, 768));
  EXPECT_EQ(policy.EncodeRequests(1024, 768), kExtendTrialsPerSize);
  const size_t trials = policy.Requests().size();
  EXPECT_EQ(ExtendEncode(1024, 768).formats.size(), 6u);
  EXPECT_EQ(policy.Requests().size(), trials);
}

// A LAN announcing many devices, sizes made up, gets at most a few sizes
// warmed up, each a valid frame size; the others are not queued at all.
TEST_F(ProbeTest, TheExtendSizesWarmedUpAreBounded) {
  RecordingPolicy policy;
  VideoCapabilityWarmUp warmUp(640, 360);
  struct Case {
    uint32_t width, height;
  };
  for (const Case& c : {Case{0, 768}, Case{1024, 0}, Case{1, 2}, Case{16385, 1000}, Case{1000, 16385}}) {
    EXPECT_FALSE(warmUp.PrepareExtendSize(c.width, c.height)) << c.width << "x" << c.height;
  }
  size_t taken = 0;
  for (uint32_t i = 0; i < 300; ++i) taken += warmUp.PrepareExtendSize(800 + 2 * i, 600) ? 1 : 0;
  EXPECT_EQ(taken, VideoCapabilityWarmUp::kMaxExtendSizes);
  ASSERT_TRUE(warmUp.WaitUntilDone(std::chrono::minutes(5)));
  size_t extendTrials = 0;
  for (uint32_t i = 0; i < 300; ++i) extendTrials += policy.EncodeRequests(800 + 2 * i, 600);
  EXPECT_EQ(extendTrials, VideoCapabilityWarmUp::kMaxExtendSizes * kExtendTrialsPerSize);
  EXPECT_EQ(policy.EncodeRequests(800, 600), kExtendTrialsPerSize) << "the first ones are taken";
}

// Holds every encode trial of one width until released.
class HeldTrials {
 public:
  explicit HeldTrials(uint32_t width) : width_(width) {}
  void Pass(const VideoCodecRequest& r) {
    if (!r.encode || uint32_t(r.width) != width_) return;
    std::unique_lock lock(mutex_);
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return release_; });
  }
  bool WaitHeld() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(5), [&] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    release_ = true;
    changed_.notify_all();
  }

 private:
  const uint32_t width_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false, release_ = false;
};

// A start that asks for a size still queued behind another's trial takes the
// trials the warm-up runs and runs the others itself: none runs twice. A
// share that runs holds the queue back until it ends.
TEST_F(ProbeTest, AQueuedExtendSizeAskedByAStartRunsEachTrialOnce) {
  HeldTrials gate(800);
  RecordingPolicy policy([&](const VideoCodecRequest& r) {
    gate.Pass(r);
    return VideoCodecPolicy{};
  });
  VideoCapabilityWarmUp warmUp(640, 360);
  ASSERT_TRUE(warmUp.PrepareExtendSize(800, 600));
  ASSERT_TRUE(warmUp.PrepareExtendSize(1024, 768));
  ASSERT_TRUE(gate.WaitHeld());
  VideoCapabilities started;
  std::thread start([&] { started = ExtendEncode(1024, 768); });
  gate.Release();
  start.join();
  ASSERT_TRUE(warmUp.WaitUntilDone(std::chrono::minutes(5)));
  EXPECT_EQ(started.formats.size(), 6u);
  EXPECT_EQ(policy.EncodeRequests(1024, 768), kExtendTrialsPerSize);
  EXPECT_EQ(policy.EncodeRequests(800, 600), kExtendTrialsPerSize);

  warmUp.SetShareActive(true);
  ASSERT_TRUE(warmUp.PrepareExtendSize(1280, 800));
  EXPECT_FALSE(warmUp.WaitUntilDone(std::chrono::milliseconds(300)));
  EXPECT_EQ(policy.EncodeRequests(1280, 800), 0u);
  warmUp.SetShareActive(false);
  ASSERT_TRUE(warmUp.WaitUntilDone(std::chrono::minutes(5)));
  EXPECT_EQ(policy.EncodeRequests(1280, 800), kExtendTrialsPerSize);
}

// Quit does not wait for queued sizes: told to stop, the warm-up ends after
// the trial in hand and starts no other.
TEST_F(ProbeTest, StoppingLeavesTheQueuedSizes) {
  HeldTrials gate(800);
  RecordingPolicy policy([&](const VideoCodecRequest& r) {
    gate.Pass(r);
    return VideoCodecPolicy{};
  });
  auto warmUp = std::make_unique<VideoCapabilityWarmUp>(640, 360);
  ASSERT_TRUE(warmUp->PrepareExtendSize(800, 600));
  ASSERT_TRUE(warmUp->PrepareExtendSize(1024, 768));
  ASSERT_TRUE(warmUp->PrepareExtendSize(1280, 800));
  ASSERT_TRUE(gate.WaitHeld());
  warmUp->Stop();
  gate.Release();
  warmUp.reset();
  EXPECT_EQ(policy.EncodeRequests(800, 600), 1u);
  EXPECT_EQ(policy.EncodeRequests(1024, 768), 0u);
  EXPECT_EQ(policy.EncodeRequests(1280, 800), 0u);
}


// ---------------------------------------------------------------------------
// Selection

VideoFormatCapability Format(ShareScreenCodec codec, const std::string& chroma, uint32_t maxWidth, uint32_t maxHeight,
                             uint32_t maxFps = 60, uint32_t alignment = 2) {
  VideoFormatCapability f;
  std::string codecName = codec == ShareScreenCodec::H265 ? "h265" : "h264";
  f.codec = codec;
  f.chroma = chroma;
  f.profile = chroma == "420" ? "main"
              : codecName == "h265" ? (chroma == "444" ? "main444" : "main42210")
                                    : (chroma == "444" ? "high444" : "high422");
  f.capabilityId = codecName + "-" + f.profile + "-" + chroma;
  f.bitDepth = 8;
  f.backend = "hardware";
  f.maxWidth = maxWidth;
  f.maxHeight = maxHeight;
  f.maxFps = maxFps;
  f.maxPixelsPerSecond = uint64_t(maxWidth) * maxHeight * maxFps;
  f.widthAlignment = f.heightAlignment = alignment;
  return f;
}

VideoCapabilities Caps(VideoCapabilityDirection direction, std::vector<VideoFormatCapability> formats,
                       uint32_t requestId = 4, bool rtp = true) {
  VideoCapabilities caps;
  caps.requestId = requestId;
  caps.direction = direction;
  caps.operation = VideoNegotiationOperation::Extend;
  caps.pixelWidth = 2560;
  caps.pixelHeight = 1440;
  caps.logicalWidth = 1280;
  caps.logicalHeight = 720;
  caps.backingScale = 2.0f;
  caps.rtpTransport = rtp;
  caps.formats = std::move(formats);
  return caps;
}

std::vector<VideoFormatCapability> AllFormats(uint32_t w, uint32_t h, uint32_t alignment = 2) {
  std::vector<VideoFormatCapability> formats;
  for (auto codec : {ShareScreenCodec::H265, ShareScreenCodec::H264}) {
    for (const char* chroma : {"444", "422", "420"}) formats.push_back(Format(codec, chroma, w, h, 60, alignment));
  }
  return formats;
}

std::string Describe(const VideoCandidate& c) {
  return std::string(c.codec == ShareScreenCodec::H265 ? "h265" : "h264") + "/" + c.chroma + "/" +
         std::to_string(c.width) + "x" + std::to_string(c.height) + "@" + std::to_string(c.fps) + "#" +
         std::to_string(c.streamEpoch);
}

std::vector<std::string> Describe(const std::vector<VideoCandidate>& candidates) {
  std::vector<std::string> out;
  for (const auto& c : candidates) out.push_back(Describe(c));
  return out;
}

TEST(SelectVideoCandidatesTest, OrderOfTheOffer) {
  auto encode = Caps(VideoCapabilityDirection::Encode, AllFormats(3840, 2160));
  auto decode = Caps(VideoCapabilityDirection::Decode, AllFormats(3840, 2160));
  EXPECT_EQ(Describe(SelectVideoCandidates(encode, decode, 1920, 1080, 0, 3)),
            std::vector<std::string>({"h265/444/1920x1080@60#1", "h265/422/1920x1080@60#2", "h265/420/1920x1080@60#3"}));

  auto only420 = [](VideoCapabilityDirection direction) {
    return Caps(direction, {Format(ShareScreenCodec::H265, "420", 3840, 2160),
                            Format(ShareScreenCodec::H264, "420", 3840, 2160)});
  };
  auto candidates =
      SelectVideoCandidates(only420(VideoCapabilityDirection::Encode), only420(VideoCapabilityDirection::Decode), 1920,
                            1080, 0, 3);
  EXPECT_EQ(Describe(candidates),
            std::vector<std::string>({"h265/420/1920x1080@60#1", "h264/420/1920x1080@60#2", "h265/420/1920x1080@30#3"}));
  EXPECT_NE(candidates[0].negotiationId, candidates[1].negotiationId);
  EXPECT_EQ(candidates[0].negotiationId.size(), 36u);
  EXPECT_EQ(candidates[0].requestId, 4u);
  EXPECT_EQ(candidates[0].transport, "webrtc-rtp-v2");
  EXPECT_EQ(candidates[0].logicalWidth, 1280u);
  EXPECT_TRUE(candidates[0].hiDPI);

  // Formats that differ in profile or backend never pair.
  auto softwareDecode = only420(VideoCapabilityDirection::Decode);
  for (auto& f : softwareDecode.formats) f.backend = "software";
  EXPECT_TRUE(SelectVideoCandidates(only420(VideoCapabilityDirection::Encode), softwareDecode, 1920, 1080, 0, 3).empty());
}

TEST(SelectVideoCandidatesTest, SizesBitratesAndTransport) {
  struct Case {
    const char* name;
    uint32_t encodeMax[2], decodeMax[2], decodeAlignment;
    uint32_t request[2];
    uint32_t bitrateCap;
    uint32_t width, height, maximum, initial;
  };
  const Case cases[] = {
      {"viewer's maximum", {3840, 2160}, {1920, 1080}, 2, {3840, 2160}, 0, 1920, 1080, 400000000, 45000000},
      {"odd size kept at alignment 2", {3840, 2160}, {3840, 2160}, 2, {1366, 768}, 0, 1366, 768, 400000000, 22766666},
      {"peer alignment 16", {3840, 2160}, {3840, 2160}, 16, {1366, 768}, 0, 1360, 768, 400000000, 22666666},
      {"small cap raised to the minimum", {3840, 2160}, {3840, 2160}, 2, {1280, 720}, 10000000, 1280, 720, 20000000,
       20000000},
      {"720p starts at the minimum", {3840, 2160}, {3840, 2160}, 2, {1280, 720}, 0, 1280, 720, 400000000, 20000000},
      {"1440p starts at four times it", {3840, 2160}, {3840, 2160}, 2, {2560, 1440}, 0, 2560, 1440, 400000000,
       80000000},
      {"initial bitrate capped by the maximum", {3840, 2160}, {3840, 2160}, 2, {2560, 1440}, 50000000, 2560, 1440,
       50000000, 50000000},
      {"4K in 64-bit arithmetic", {8192, 8192}, {8192, 8192}, 2, {7680, 4320}, 0, 7680, 4320, 400000000, 400000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto encode = Caps(VideoCapabilityDirection::Encode,
                       {Format(ShareScreenCodec::H265, "420", c.encodeMax[0], c.encodeMax[1])});
    auto decode = Caps(VideoCapabilityDirection::Decode,
                       {Format(ShareScreenCodec::H265, "420", c.decodeMax[0], c.decodeMax[1], 60, c.decodeAlignment)},
                       4, false);
    auto candidates = SelectVideoCandidates(encode, decode, c.request[0], c.request[1], c.bitrateCap, 3);
    ASSERT_FALSE(candidates.empty());
    EXPECT_EQ(candidates[0].width, c.width);
    EXPECT_EQ(candidates[0].height, c.height);
    EXPECT_EQ(candidates[0].maximumBitrate, c.maximum);
    EXPECT_EQ(candidates[0].initialBitrate, c.initial);
    EXPECT_EQ(candidates[0].minimumBitrate, 20000000u);
    EXPECT_EQ(candidates[0].transport, "tcp-media-v1");
  }
}

TEST(SelectVideoCandidatesTest, NothingToOffer) {
  auto decode = Caps(VideoCapabilityDirection::Decode, AllFormats(1920, 1080));
  EXPECT_TRUE(SelectVideoCandidates(Caps(VideoCapabilityDirection::Encode, {}), decode, 1920, 1080, 0, 3).empty());
  EXPECT_TRUE(
      SelectVideoCandidates(Caps(VideoCapabilityDirection::Encode, AllFormats(1920, 1080), 0), decode, 1920, 1080, 0, 3)
          .empty());
  auto mirror = Caps(VideoCapabilityDirection::Encode, AllFormats(1920, 1080));
  mirror.operation = VideoNegotiationOperation::Mirror;
  EXPECT_TRUE(SelectVideoCandidates(mirror, decode, 1920, 1080, 0, 3).empty());  // operations differ
  decode.operation = VideoNegotiationOperation::Mirror;
  auto mirrored = SelectVideoCandidates(mirror, decode, 1920, 1080, 0, 3);
  ASSERT_EQ(mirrored.size(), 3u);
  EXPECT_EQ(mirrored[0].logicalWidth, 0u);
  EXPECT_FALSE(mirrored[0].hiDPI);
}

TEST(VideoCandidateSupportedTest, ViewerChecks) {
  auto encode = Caps(VideoCapabilityDirection::Encode, {Format(ShareScreenCodec::H265, "444", 1920, 1080, 30)});
  auto decode = Caps(VideoCapabilityDirection::Decode, {Format(ShareScreenCodec::H265, "444", 1920, 1080, 60, 8)});
  VideoCandidate base;
  base.requestId = 4;
  base.operation = VideoNegotiationOperation::Extend;
  base.codec = ShareScreenCodec::H265;
  base.profile = "main444";
  base.chroma = "444";
  base.transport = "webrtc-rtp-v2";
  base.width = 1920;
  base.height = 1080;
  base.fps = 30;
  ASSERT_TRUE(VideoCandidateSupported(base, encode, decode));
  struct Case {
    const char* name;
    std::function<void(VideoCandidate&, VideoCapabilities&, VideoCapabilities&)> change;
    bool supported;
  };
  const Case cases[] = {
      {"request id 0", [](auto& c, auto&, auto&) { c.requestId = 0; }, false},
      {"directions swapped", [](auto&, auto& e, auto& d) { std::swap(e.direction, d.direction); }, false},
      {"zero width", [](auto& c, auto&, auto&) { c.width = 0; }, false},
      {"above encode fps", [](auto& c, auto&, auto&) { c.fps = 60; }, false},
      {"wider than the formats", [](auto& c, auto&, auto&) { c.width = 1928; }, false},
      {"width off the viewer's alignment", [](auto& c, auto&, auto&) { c.width = 1916; }, false},
      {"profile differs", [](auto& c, auto&, auto&) { c.profile = "main"; }, false},
      {"rtp without the viewer's rtp", [](auto&, auto&, auto& d) { d.rtpTransport = false; }, false},
      {"tcp needs both", [](auto& c, auto& e, auto&) { c.transport = "tcp-media-v1"; e.tcpMediaTransport = false; },
       false},
      {"unknown transport adds nothing", [](auto& c, auto& e, auto& d) {
         c.transport = "other";
         e.rtpTransport = d.rtpTransport = false;
       }, true},
      {"pixel rate over the limit",
       [](auto&, auto& e, auto&) { e.formats[0].maxPixelsPerSecond = uint64_t(1920) * 1080 * 30 - 1; }, false},
      {"pixel rate 0 is no limit", [](auto&, auto& e, auto&) { e.formats[0].maxPixelsPerSecond = 0; }, true},
      {"zero alignment supports nothing", [](auto&, auto&, auto& d) { d.formats[0].widthAlignment = 0; }, false},
  };
  for (const Case& c : cases) {
    VideoCandidate candidate = base;
    VideoCapabilities e = encode, d = decode;
    c.change(candidate, e, d);
    EXPECT_EQ(VideoCandidateSupported(candidate, e, d), c.supported) << c.name;
  }
}

}  // namespace
}  // namespace ZolmarenScreen::ShareScreen
