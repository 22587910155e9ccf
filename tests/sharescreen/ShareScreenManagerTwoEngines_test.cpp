// Two engines back to back in one process with the machine's own codecs,
// virtual display, capture and render window on a private Xorg with the dummy
// driver: Extend and Mirror negotiate, stream and commit in every codec and
// chroma this machine can both encode and decode. The commit means the viewer
// decoded four frames of the accepted format with its real decoder and handed
// them to its window.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/MainQueue.h"
#include "platform/Window.h"
#include "sharescreen/ShareScreenEnvironment.h"
#include "sharescreen/ShareScreenManager.h"
#include "sharescreen/ShareScreenVideoCapabilities.h"
#include "tests/sharescreen/ShareScreenEngineFakes.h"
#include "tests/support/DisplayTestSupport.h"
#include "tests/support/RenderTestSupport.h"
#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::ShareScreen {
namespace {

using namespace std::chrono_literals;
using Testing::ScopedEnv;
using Testing::XServer;

constexpr uint32_t kScreenWidth = 1024;
constexpr uint32_t kScreenHeight = 768;
// The Extend display, right of the main one.
constexpr uint32_t kExtendWidth = 800;
constexpr uint32_t kExtendHeight = 600;

struct Pair {
  ShareScreenCodec codec;
  std::string profile;
  std::string chroma;
};

std::string PairName(const Pair& p) {
  return std::string(p.codec == ShareScreenCodec::H264 ? "H264 " : "HEVC ") + p.profile + " " + p.chroma;
}

class TwoEngineStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cache_ = new ScopedEnv("MESA_SHADER_CACHE_DISABLE", "true");
    threads_ = new ScopedEnv("LP_NUM_THREADS", "2");
    server_ = new XServer(XServer::Kind::XorgDummy, int(kScreenWidth), int(kScreenHeight));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete threads_;
    delete cache_;
  }
  void SetUp() override {
    if (!server_->Started()) GTEST_SKIP() << "no Xorg with the dummy driver";
    ASSERT_TRUE(Platform::EnsureWindowSystem());
    Testing::GrantDisplayAccess(true, false);
  }

  // What this machine can both encode and decode at these sizes (the probe's
  // trials are cached, so the viewer answers well within the deadline).
  static std::vector<Pair> CommonPairs(VideoNegotiationOperation operation, uint32_t width, uint32_t height) {
    const auto encode = ProbeLocalVideoCapabilities(VideoCapabilityDirection::Encode, operation, width, height, width,
                                                    height, 1.0f, 1, true, "444");
    const auto decode = ProbeLocalVideoCapabilities(VideoCapabilityDirection::Decode, operation, width, height,
                                                    kScreenWidth, kScreenHeight, 1.0f, 1, true, "444");
    std::vector<Pair> pairs;
    for (const auto& e : encode.formats) {
      for (const auto& d : decode.formats) {
        if (e.codec == d.codec && e.profile == d.profile && e.chroma == d.chroma) {
          pairs.push_back({e.codec, e.profile, e.chroma});
        }
      }
    }
    return pairs;
  }

  // Streams from a sender engine to a viewer engine with only `pair` on
  // offer, until both sides committed, then stops.
  void Stream(VideoNegotiationOperation operation, const Pair& pair) {
    SCOPED_TRACE(PairName(pair));
    Testing::LogCapture log;
    ShareScreenEnvironment senderEnvironment;
    senderEnvironment.probeCapabilities = [pair](VideoCapabilityDirection direction,
                                                 VideoNegotiationOperation op, uint32_t pw, uint32_t ph, uint32_t lw,
                                                 uint32_t lh, float scale, uint32_t id, bool rtp,
                                                 const std::string& maxChroma,
                                                 const std::function<bool()>& stopped) {
      auto c = ProbeLocalVideoCapabilities(direction, op, pw, ph, lw, lh, scale, id, rtp, maxChroma, stopped);
      std::erase_if(c.formats, [&](const VideoFormatCapability& f) {
        return f.codec != pair.codec || f.profile != pair.profile || f.chroma != pair.chroma;
      });
      return c;
    };
    ShareScreenManager sender(MakeShareScreenEnvironment(std::move(senderEnvironment)));
    // The viewer's user lets the sender's screen show.
    ShareScreenEnvironment viewerEnvironment;
    viewerEnvironment.askViewConsent = [](const std::string&, std::chrono::milliseconds,
                                          std::function<void(Platform::ConsentAnswer)> answer) {
      answer(Platform::ConsentAnswer::Allow);
    };
    ShareScreenManager viewer(MakeShareScreenEnvironment(std::move(viewerEnvironment)));
    EngineTesting::EngineLink link;
    link.Connect(sender, viewer);
    // However the test ends: the link's thread may be waiting for the main
    // thread, so the main queue runs until the link has nothing left.
    struct LinkCloser {
      EngineTesting::EngineLink& link;
      ~LinkCloser() {
        Platform::PumpMainQueueUntil([&] { return link.WaitIdle(0ms); }, 30s);
        link.Stop();
      }
    } closer{link};

    ShareScreenConfig config;
    config.width = kExtendWidth;
    config.height = kExtendHeight;
    config.cursor = false;
    const bool begun = operation == VideoNegotiationOperation::Extend ? sender.BeginExtendVideoNegotiation(config)
                                                                      : sender.BeginMirrorVideoNegotiation(config);
    ASSERT_TRUE(begun);
    ASSERT_TRUE(Platform::PumpMainQueueUntil([&] { return sender.IsSending() && viewer.IsReceiving(); }, 60s));

    // The negotiated format is the one on offer, on both sides.
    for (ShareScreenManager* engine : {&sender, &viewer}) {
      ShareScreenCodec codec{};
      std::string profile, chroma;
      uint32_t bitDepth = 0;
      ASSERT_TRUE(engine->CurrentNegotiatedVideoFormat(codec, profile, chroma, bitDepth));
      EXPECT_EQ(codec, pair.codec);
      EXPECT_EQ(profile, pair.profile);
      EXPECT_EQ(chroma, pair.chroma);
    }

    // Committed: the viewer decoded four frames of the candidate and handed
    // them to its window.
    EXPECT_TRUE(Platform::PumpMainQueueUntil(
        [&] {
          link.ClearSent();  // frames are not kept
          return log.Count("[Video Negotiation] committed requestId=") >= 1;
        },
        60s));
    // The viewer decoded the stream's first frames: both sides committed,
    // and the stream still runs.
    EXPECT_TRUE(sender.IsSending());
    EXPECT_TRUE(viewer.IsReceiving());

    sender.StopSender();
    EXPECT_TRUE(Platform::PumpMainQueueUntil([&] { return !viewer.IsReceiving(); }, 30s));
  }

  static ScopedEnv* cache_;
  static ScopedEnv* threads_;
  static XServer* server_;
};

ScopedEnv* TwoEngineStreamTest::cache_ = nullptr;
ScopedEnv* TwoEngineStreamTest::threads_ = nullptr;
XServer* TwoEngineStreamTest::server_ = nullptr;

TEST_F(TwoEngineStreamTest, MirrorInEveryCommonFormat) {
  const auto pairs = CommonPairs(VideoNegotiationOperation::Mirror, kScreenWidth, kScreenHeight);
  if (pairs.empty()) GTEST_SKIP() << "no format both encodes and decodes here";
  for (const auto& pair : pairs) {
    CommonPairs(VideoNegotiationOperation::Mirror, kScreenWidth, kScreenHeight);  // trials fresh in the cache
    Stream(VideoNegotiationOperation::Mirror, pair);
  }
}

TEST_F(TwoEngineStreamTest, ExtendInEveryCommonFormat) {
  const auto pairs = CommonPairs(VideoNegotiationOperation::Extend, kExtendWidth, kExtendHeight);
  if (pairs.empty()) GTEST_SKIP() << "no format both encodes and decodes here";
  for (const auto& pair : pairs) {
    CommonPairs(VideoNegotiationOperation::Extend, kExtendWidth, kExtendHeight);  // trials fresh in the cache
    Stream(VideoNegotiationOperation::Extend, pair);
  }
}

}  // namespace
}  // namespace ZolmarenScreen::ShareScreen
