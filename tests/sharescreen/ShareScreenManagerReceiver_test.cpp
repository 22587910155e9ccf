// ZM_TSAN: frames arrive on several threads while the receiver stops.
// The receiving side of the engine on fakes: size checks, the HEVC decoder
// fallback, the time-out, key-frame requests after decode failures, frame-size
// reports, time sync, what reaches the render window, and the decode worker
// between the transport thread and the decoder.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "sharescreen/ShareScreenFrameSize.h"
#include "tests/support/TestSupport.h"
#include "tests/sharescreen/ShareScreenEngineTestWorld.h"

namespace ZolmarenScreen::ShareScreen {
namespace {

using namespace std::chrono_literals;
using ReceiverTesting::EngineUnderTest;
using ReceiverTesting::Types;
using Type = ShareScreenCommandType;

// Fixture for one receiving engine on fakes. Tests push frames and commands in through the engine
// helper, then look at three outputs: the decoder's call count, the commands sent back and what
// the fake window recorded. TakeCommands and TakeSent empty what they return, so each check covers
// only what was sent since the last one.
class ReceiverTest : public ::testing::Test {
 protected:
  // A requested mirror: this engine asked for it, so frame-size reports are
  // allowed. Returns the request id the Start Client carries.
  uint32_t StartRequestedMirror(uint32_t width, uint32_t height, uint32_t extraFlags = 0) {
    ShareScreenConfig config;
    config.width = width;
    config.height = height;
    EXPECT_TRUE(engine.manager->RequestRemoteSenderStart(config, 0));
    const auto sent = engine.TakeCommands();
    EXPECT_EQ(Types(sent), std::vector<Type>{Type::RequestStartServer});
    // With nothing sent the EXPECT above has already failed; falling back to 0 lets the test go on
    // to report it instead of indexing an empty vector.
    const uint32_t id = sent.empty() ? 0 : sent[0].requestId;
    // The Start Client must carry the id of the Request Start Server just sent. That match is what
    // marks the stream as a requested mirror, and with it frame-size reports are allowed.
    engine.StartClient(width, height, extraFlags, id);
    EXPECT_TRUE(engine.manager->IsReceiving());
    // Throws away what the start itself sent, so that callers count only the commands their own
    // steps cause.
    engine.TakeSent();
    return id;
  }
  // The fake decoders live as long as the fixture and their counts are not reset by a stop, so a
  // test that restarts the receiver has to compare with an earlier value.
  size_t Decodes(ShareScreenCodec codec) {
    return (codec == ShareScreenCodec::H264 ? engine.world.h264Decoder : engine.world.hevcDecoder)->CallCount();
  }

  // The declaration order matters: the clock and its override are set up before the engine and
  // destroyed after it, so the engine reads manual time during its whole life.
  Platform::ManualClock clock;
  Platform::ScopedClockOverride clockOverride{clock};
  EngineUnderTest engine{clock};
};

// Runs each case on the same engine, with a start and a stop around it. Whether a frame passed the
// size check is read from the decoder's call count, since a dropped frame leaves no other trace
// here.
TEST_F(ReceiverTest, SizeChecks) {
  struct Step {
    bool keyFrame;
    uint32_t width, height;
    bool decoded;
  };
  struct Case {
    const char* name;
    bool requestedMirror;  // frame-size reports allowed
    std::vector<Step> steps;
  };
  // The expected size is state that a key frame can change. With reports allowed, a 1280x720 key
  // frame is decoded and becomes the expected size, so the next 1280x720 delta frame passes and a
  // 1920x1080 delta frame, right before, is now dropped. Without reports the same key frame is
  // dropped and changes nothing. A refused frame leaves the old size in force, as the last step of
  // the 1x1 case shows.
  const Case cases[] = {
      {"frames of the expected size", false, {{true, 1920, 1080, true}, {false, 1920, 1080, true}}},
      {"a delta frame of another size", true, {{false, 1280, 720, false}, {false, 1920, 1080, true}}},
      {"a key frame of another size without reports", false, {{true, 1280, 720, false}, {false, 1280, 720, false}}},
      {"a key frame of another size with reports",
       true,
       {{true, 1280, 720, true}, {false, 1280, 720, true}, {false, 1920, 1080, false}}},
      {"1x1 is never a size", true, {{true, 1, 1, false}, {true, 1, 1080, false}, {false, 1920, 1080, true}}},
      {"sides above 16384", true, {{true, 16386, 1080, false}, {true, 1920, 16386, false}}},
      {"the largest sides", true, {{true, 16384, 16384, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.requestedMirror) {
      StartRequestedMirror(1920, 1080);
    } else {
      engine.StartClient(1920, 1080);
    }
    ASSERT_TRUE(engine.manager->IsReceiving());
    // Read after the start, because the count still holds the decodes of the earlier cases.
    size_t expected = Decodes(ShareScreenCodec::H264);
    for (const auto& step : c.steps) {
      engine.Frame(ShareScreenCodec::H264, step.width, step.height, step.keyFrame);
      // The bool adds 0 or 1. Comparing after each step catches an extra decode as well as a
      // missing one, at the step that caused it.
      expected += step.decoded;
      EXPECT_EQ(Decodes(ShareScreenCodec::H264), expected) << step.width << "x" << step.height;
    }
    engine.manager->StopReceiver();
  }
}

// A size outside 2 to 16384 on either side must leave the engine idle and tell the peer to stop
// its sender. As a refused start leaves nothing running, the loop and the final 2x2 start need no
// stop in between.
TEST_F(ReceiverTest, StartClientSizeIsRangeChecked) {
  const ShareScreenFrameSize sizes[] = {{1, 1080}, {1920, 1}, {16385, 1080}, {1920, 16385}};
  for (const auto& size : sizes) {
    engine.StartClient(size.width, size.height);
    EXPECT_FALSE(engine.manager->IsReceiving()) << size.width << "x" << size.height;
    EXPECT_EQ(Types(engine.TakeCommands()), std::vector<Type>{Type::RequestStopServer});
  }
  engine.StartClient(2, 2);
  EXPECT_TRUE(engine.manager->IsReceiving());
}

TEST_F(ReceiverTest, HevcDecoderFallbackWalksTheListOneConfigAtATime) {
  auto& hevc = *engine.world.hevcDecoder;
  // A failed decode and the creation flag together stand for a decoder that cannot be created at
  // all. Only that walks the fallback list; a failed decode alone just asks for a key frame.
  hevc.result = [](const ReceiverTesting::DecodeCall&) { return false; };
  hevc.creationFailed = true;
  hevc.creationStatus = -12911;
  engine.StartClient(5120, 2880);
  engine.TakeSent();
  // The steps below are written from this list, so a change of the list fails here first rather
  // than as a confusing mismatch in the loop.
  ASSERT_EQ(MakeHevcDecoderFallbackStreamConfigs(5120, 2880),
            (std::vector<ShareScreenStreamConfig>{{4096, 2304, 60}, {4096, 2304, 30}, {3840, 2160, 60},
                                                  {3840, 2160, 30}}));

  struct Expected {
    Type type;
    uint32_t width, height, fps;
  };
  struct Step {
    uint32_t width, height;  // of the failing key frame
    std::vector<Expected> sent;
  };
  // Each failing key frame of the size now awaited moves on by one entry. A Frame Size goes along
  // only where the size changes: from 4096x2304 at 60 to the same size at 30 only the Stream
  // Config is sent, while the step to 3840x2160 sends both. A frame of the old size does not
  // advance the list, or frames still on their way would use up entries the sender never tried.
  const Step steps[] = {
      {5120, 2880, {{Type::StreamConfig, 4096, 2304, 60}, {Type::FrameSize, 4096, 2304, 0}}},
      {5120, 2880, {}},  // the sender has not switched yet
      {4096, 2304, {{Type::StreamConfig, 4096, 2304, 30}}},
      {4096, 2304, {{Type::StreamConfig, 3840, 2160, 60}, {Type::FrameSize, 3840, 2160, 0}}},
      {3840, 2160, {{Type::StreamConfig, 3840, 2160, 30}}},
      {3840, 2160, {}},  // exhausted: neither a config nor a key-frame request
      {3840, 2160, {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(testing::Message() << step.width << "x" << step.height);
    engine.Frame(ShareScreenCodec::H265, step.width, step.height, true);
    clock.Advance(1s);  // no throttle could explain a missing request
    const auto sent = engine.TakeCommands();
    // Must be an ASSERT, because the loop below indexes the expected commands with the count that
    // was really sent.
    ASSERT_EQ(sent.size(), step.sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].command, step.sent[i].type);
      EXPECT_EQ(sent[i].width, step.sent[i].width);
      EXPECT_EQ(sent[i].height, step.sent[i].height);
      // The rate is compared only here; the 0 in the Frame Size rows is a filler.
      if (step.sent[i].type == Type::StreamConfig) {
        EXPECT_EQ(sent[i].version, 3u);
        EXPECT_EQ(sent[i].fps, step.sent[i].fps);
      }
    }
  }
  // Running out of entries does not end the stream; the receiver stays up without asking for
  // anything more.
  EXPECT_TRUE(engine.manager->IsReceiving());
}

TEST_F(ReceiverTest, HevcDecoderFallbackEndsWhenTheSmallerSizeDecodes) {
  auto& hevc = *engine.world.hevcDecoder;
  // Only 4096 wide frames decode, so the first entry of the fallback list is the one that works.
  hevc.result = [](const ReceiverTesting::DecodeCall& call) { return call.width == 4096; };
  hevc.creationFailed = true;
  engine.StartClient(5120, 2880);
  engine.Frame(ShareScreenCodec::H265, 5120, 2880, true);
  // Removes the fallback's own commands, so that the empty check at the end proves nothing
  // followed.
  engine.TakeSent();
  // This stream was not requested by the engine, so a key frame of another size would normally be
  // dropped. It is taken because the receiver has just asked for 4096x2304, and its success ends
  // the wait. The counts follow from that: the failed 5120x2880 frame is call 1 and this one call
  // 2, the next 5120x2880 key frame never reaches the decoder, and the 4096x2304 delta frame is
  // call 3.
  engine.Frame(ShareScreenCodec::H265, 4096, 2304, true);
  EXPECT_EQ(hevc.CallCount(), 2u);
  // No longer waiting: the old size is no longer accepted.
  engine.Frame(ShareScreenCodec::H265, 5120, 2880, true);
  EXPECT_EQ(hevc.CallCount(), 2u);
  engine.Frame(ShareScreenCodec::H265, 4096, 2304, false);
  EXPECT_EQ(hevc.CallCount(), 3u);
  EXPECT_TRUE(engine.TakeCommands().empty());
}

// At 1920x1080 a failed creation has no smaller config to offer, so it is handled like an ordinary
// decode failure: no Stream Config, just the key-frame request.
TEST_F(ReceiverTest, HevcCreationFailureWithoutFallbackListAsksForAKeyFrame) {
  auto& hevc = *engine.world.hevcDecoder;
  hevc.result = [](const ReceiverTesting::DecodeCall&) { return false; };
  hevc.creationFailed = true;
  engine.StartClient(1920, 1080);
  engine.TakeSent();
  engine.Frame(ShareScreenCodec::H265, 1920, 1080, true);
  EXPECT_EQ(Types(engine.TakeCommands()), std::vector<Type>{Type::RequestKeyFrame});
}

TEST_F(ReceiverTest, DecodeFailuresAskForAKeyFrameAtMostTwiceASecond) {
  // The creation flag stays unset, so this is a plain decode failure.
  engine.world.h264Decoder->result = [](const ReceiverTesting::DecodeCall&) { return false; };
  engine.StartClient(1920, 1080);
  engine.TakeSent();
  struct Step {
    int atMs;
    size_t requestsSoFar;
  };
  // Every frame fails, but a new request goes out only once 500 ms have passed since the last:
  // nothing at 499, the second at 500. The two steps at 1000 show that a repeat at the same
  // instant adds none.
  const Step steps[] = {{0, 1}, {100, 1}, {499, 1}, {500, 2}, {999, 2}, {1000, 3}, {1000, 3}, {1700, 4}};
  int now = 0;
  size_t requests = 0;
  for (const auto& step : steps) {
    // The steps hold absolute times while the clock moves by differences, so going from 100 to 499
    // advances it by 399 ms.
    clock.Advance(std::chrono::milliseconds(step.atMs - now));
    now = step.atMs;
    engine.Frame(ShareScreenCodec::H264, 1920, 1080, false);
    for (const auto& c : engine.TakeCommands()) {
      EXPECT_EQ(c.command, Type::RequestKeyFrame);
      EXPECT_EQ(c.requestId, 0u);
      ++requests;
    }
    EXPECT_EQ(requests, step.requestsSoFar) << "at " << step.atMs << " ms";
  }
}

TEST_F(ReceiverTest, SilentSenderStopsTheReceiverAfterFiveSeconds) {
  auto& queue = *engine.world.queue;
  // A Ping while idle is neither answered nor counted.
  engine.Command(Type::Ping, 0, 0, 0, 0);
  EXPECT_TRUE(engine.TakeCommands().empty());

  engine.StartClient(1920, 1080);
  engine.TakeSent();
  // The time-out is checked by a one-second timer that runs only while receiving. Moving the clock
  // alone does nothing; the tick is what looks at the silence.
  ASSERT_EQ(queue.RunningTimers(1.0), 1u);
  clock.Advance(3000ms);
  engine.Command(Type::Ping, 0, 0, 0, 0);  // activity
  EXPECT_EQ(Types(engine.TakeCommands()), std::vector<Type>{Type::Pong});
  // The Ping at 3000 ms restarts the count, so silence is 4999 ms at 7999 and the receiver goes
  // on. One more millisecond makes it 5000 and the tick stops it. Had the wrongly sized frame sent
  // in between counted as activity, the receiver would still be running then.
  clock.Advance(4999ms);
  queue.Tick(1.0);
  EXPECT_TRUE(engine.manager->IsReceiving());
  engine.Frame(ShareScreenCodec::H264, 1280, 720, false);  // dropped: no activity
  clock.Advance(1ms);
  queue.Tick(1.0);
  EXPECT_FALSE(engine.manager->IsReceiving());
  EXPECT_EQ(queue.RunningTimers(1.0), 0u);
  EXPECT_EQ(engine.world.window->closes, 1);
  // Exactly one on and one off: the time-out goes through a full stop, including the window and
  // the service state.
  EXPECT_EQ(engine.ServiceStates(), (std::vector<bool>{true, false}));
}

// With no request pending a stop reports no state. With one pending it ends the request, and since
// no stream ever started, neither the service state nor the window is touched.
TEST_F(ReceiverTest, StopWhileIdleOnlyEndsAPendingRemoteStart) {
  std::vector<RemoteSenderStartState> states;
  engine.manager->SetRemoteSenderStartStateHandler([&](RemoteSenderStartState s) { states.push_back(s); });
  engine.manager->StopReceiver();
  EXPECT_TRUE(states.empty());
  ASSERT_TRUE(engine.manager->RequestRemoteSenderStart(ShareScreenConfig{}, 0));
  engine.manager->StopReceiver();
  EXPECT_EQ(states, (std::vector<RemoteSenderStartState>{RemoteSenderStartState::Pending,
                                                         RemoteSenderStartState::Idle}));
  EXPECT_TRUE(engine.ServiceStates().empty());
  EXPECT_EQ(engine.world.window->closes, 0);
}

TEST_F(ReceiverTest, DecodedImagesReachTheWindowWithCaptureTimeAndTransport) {
  engine.StartClient(1920, 1080);
  auto& h264 = *engine.world.h264Decoder;
  std::vector<uint8_t> bytes = {0, 0, 0, 1, 0x65, 0x88, 0x84};
  // This puts the capture time into the bytes and lengthens them, so the key frame size compared
  // further down includes the added SEI.
  ASSERT_TRUE(PrependCaptureTimestampSEI(ShareScreenCodec::H264, 123456789, bytes));
  // The decoder delivers each image inside Decode.
  engine.manager->HandleNetworkPacket(Network::kImageFramePacketType,
                                      EngineUnderTest::FramePayload(ShareScreenCodec::H264, 1, 1920, 1080, true, bytes),
                                      true);
  engine.Frame(ShareScreenCodec::H264, 1920, 1080, false, false);
  // A reference to the window's own list, so the check after the stop would see a late addition.
  auto& frames = engine.world.window->frames;
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].captureTimestamp, 123456789u);
  EXPECT_EQ(frames[0].transport, 2u);  // RTP
  // The capture time is passed on even so. It is not marked valid because this stream was started
  // without time sync, so no clock offset has been measured.
  EXPECT_FALSE(frames[0].timestampValid);
  // This frame carries no timestamp SEI, which comes out as 0.
  EXPECT_EQ(frames[1].captureTimestamp, 0u);
  EXPECT_EQ(frames[1].transport, 1u);  // TCP
  EXPECT_EQ(engine.world.window->keyFrameSize, bytes.size());
  // After the stop, a late image (from a decoder thread of its own) is dropped.
  engine.manager->StopReceiver();
  // The handler is still set after the stop, so it is the receiver that must drop the late image,
  // not the decoder.
  ASSERT_TRUE(h264.handler);
  h264.handler(Platform::PixelBufferRef{}, 1920, 1080, 0);
  EXPECT_EQ(frames.size(), 2u);
}

TEST_F(ReceiverTest, FrameSizeReportsOnlyForARequestedMirror) {
  const uint32_t id = StartRequestedMirror(1920, 1080);
  // A copy, so that it can still be called after the stop, when a different kind of stream runs.
  auto report = engine.world.window->frameSizeHandler;
  ASSERT_TRUE(report);
  report(1280, 800);  // fitted into the source: 1280x720
  auto sent = engine.TakeCommands();
  // A new size always brings this pair. For 1280x800 on a 1920x1080 source the width is the
  // tighter limit: 1280/1920 is 2/3, against 800/1080, about 0.74, and 2/3 of 1080 gives the 720.
  ASSERT_EQ(Types(sent), (std::vector<Type>{Type::FrameSize, Type::RequestKeyFrame}));
  EXPECT_EQ(sent[0].width, 1280u);
  EXPECT_EQ(sent[0].height, 720u);
  EXPECT_EQ(sent[0].requestId, id);
  report(1280, 720);  // the same fitted size
  EXPECT_TRUE(engine.TakeCommands().empty());
  report(1, 720);  // not a size
  EXPECT_TRUE(engine.TakeCommands().empty());
  report(3840, 2160);  // never above the source
  // The size last reported was 1280x720, so the cap at 1920x1080 is a change and is sent.
  sent = engine.TakeCommands();
  ASSERT_EQ(Types(sent), (std::vector<Type>{Type::FrameSize, Type::RequestKeyFrame}));
  EXPECT_EQ(sent[0].width, 1920u);
  engine.manager->StopReceiver();

  // A stream the peer started on its own reports nothing.
  engine.StartClient(1920, 1080);
  engine.TakeSent();
  report(1280, 800);
  EXPECT_TRUE(engine.TakeCommands().empty());
}

// Looks for data races and deadlocks rather than for results: how many frames get through depends
// on timing, so no count is checked. Only the state after the last start and the last stop is
// certain.
TEST_F(ReceiverTest, FramesFromSeveralThreadsWhileTheReceiverStopsAndStarts) {
  engine.StartClient(1920, 1080);
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  // Each thread numbers its own frames, so the receiver also sees repeated and disordered sequence
  // numbers. Every eighth frame is a key frame, and t % 2 becomes the transport flag, so threads 0
  // and 2 deliver over TCP and 1 and 3 over RTP.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      uint32_t sequence = 0;
      while (!done.load()) {
        ++sequence;
        engine.manager->HandleNetworkPacket(
            Network::kImageFramePacketType,
            EngineUnderTest::FramePayload(ShareScreenCodec::H264, sequence, 1920, 1080, sequence % 8 == 0), t % 2);
      }
    });
  }
  // Stands for a decoder that delivers its images on a thread of its own, also while a stop is
  // running.
  std::thread output([&] {
    while (!done.load()) engine.world.h264Decoder->DeliverOutputs();
  });
  // Each round ends with a start, which is why the receiver must be receiving after the loop.
  for (int i = 0; i < 20; ++i) {
    engine.manager->StopReceiver();
    engine.StartClient(1920, 1080);
  }
  // The threads leave their loops only through this flag, so it has to be set before the joins.
  done = true;
  for (auto& t : threads) t.join();
  output.join();
  EXPECT_TRUE(engine.manager->IsReceiving());
  engine.manager->StopReceiver();
  EXPECT_FALSE(engine.manager->IsReceiving());
}

// --- Time sync ---------------------------------------------------------------------------

ShareScreenCommandHeader Response(const ShareScreenCommandHeader& request, uint64_t t2, uint64_t t3) {
  // Echoes the request's id and t1, both of which the receiver compares. t2 and t3 are the
  // sender's times; t4 is not in the message but is the receiver's clock when the response is
  // handed in.
  return MakeShareScreenTimeSyncCommandHeader(Type::TimeSyncResponse, request.requestId, request.t1, t2, t3);
}

// A decoder whose Decode of frame 1 waits until the test opens it, as a
// decode on a loaded machine does. Frames carry their sequence in their last
// byte; the transport hands each over on a thread of its own.
class BlockedDecodeTest : public ReceiverTest {
 protected:
  // Returns only once frame 1 is inside the decoder, so each frame a test adds is queued behind
  // it. The result function has to be set before the first frame arrives.
  void SetUp() override {
    engine.StartClient(1920, 1080);
    engine.TakeSent();
    engine.world.h264Decoder->result = [this](const ReceiverTesting::DecodeCall& call) {
      // The sequence is cut to one byte, so frame 257 would read as 1 and be taken for the blocked
      // one. Tests have to stay below that.
      if (call.bytes.back() == 1) {
        // Set before the wait, as SetUp watches it to learn that the decode has begun.
        inFirstDecode = true;
        std::unique_lock lock(mutex);
        opened.wait(lock, [&] { return open; });
      }
      return true;
    };
    ASSERT_TRUE(Arrive(1, true));
    ASSERT_TRUE(Testing::WaitFor([&] { return inFirstDecode.load(); }, 10s));
  }
  // Opens first: after a failed Arrive a transport thread may still be stuck behind the decode,
  // and its join would then hang. Opening twice does no harm.
  void TearDown() override {
    Open();
    for (auto& transport : transports) transport.join();
  }
  // True when the transport's call returned (at once: the deadline is only
  // there to fail, not to hang, where it blocks).
  bool Arrive(uint32_t sequence, bool keyFrame) {
    // Shared with the thread, because after a time-out this function returns while the thread may
    // still set the flag.
    auto arrived = std::make_shared<std::atomic<bool>>(false);
    transports.emplace_back([this, sequence, keyFrame, arrived] {
      engine.manager->HandleNetworkPacket(
          Network::kImageFramePacketType,
          EngineUnderTest::FramePayload(ShareScreenCodec::H264, sequence, 1920, 1080, keyFrame,
                                        {0, 0, 0, 1, uint8_t(keyFrame ? 0x65 : 0x41), uint8_t(sequence)}),
          false);
      *arrived = true;
    });
    return Testing::WaitFor([&] { return arrived->load(); }, 5s);
  }
  void Open() {
    // Changing the flag under the mutex keeps the wake-up from falling between the waiter's check
    // and its sleep.
    std::lock_guard lock(mutex);
    open = true;
    opened.notify_all();
  }
  std::vector<uint32_t> Decoded() {
    // The decoder's own lock, since the decode worker may be adding calls at this moment.
    std::lock_guard lock(engine.world.h264Decoder->mutex);
    std::vector<uint32_t> out;
    for (const auto& call : engine.world.h264Decoder->calls) out.push_back(call.bytes.back());
    return out;
  }

  std::vector<std::thread> transports;
  std::atomic<bool> inFirstDecode{false};
  std::mutex mutex;
  std::condition_variable opened;
  // Guarded by mutex and not set back, so once opened no later decode waits.
  bool open = false;
};

TEST_F(BlockedDecodeTest, TheTransportGoesOnWhileAFrameDecodesAndOrderIsKept) {
  // Frame 4 is a key frame. It must not push out frames 2 and 3 waiting before it, as the queue is
  // not full.
  for (uint32_t sequence = 2; sequence <= 6; ++sequence) {
    EXPECT_TRUE(Arrive(sequence, sequence == 4)) << "frame " << sequence;
  }
  // Frames that arrive are counted as activity while the decoder is busy.
  clock.Advance(4999ms);
  EXPECT_TRUE(Arrive(7, false));
  // The clock is now at 9998 ms, but only 4999 ms after frame 7 arrived. If activity were counted
  // when a frame is decoded, or frame 7 were not counted, this tick would stop the receiver.
  clock.Advance(4999ms);
  engine.world.queue->Tick(1.0);
  EXPECT_TRUE(engine.manager->IsReceiving());
  // Has to come before the wait below, which could otherwise not end while frame 1 holds up the
  // queue.
  Open();
  ASSERT_TRUE(engine.manager->WaitUntilReceivedFramesDecoded(10s));
  EXPECT_EQ(Decoded(), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(engine.world.window->FrameCount(), 7u);
  EXPECT_TRUE(engine.TakeCommands().empty());
}

TEST_F(BlockedDecodeTest, AStopWaitsForTheDecodeInHandAndDropsTheQueuedFrames) {
  EXPECT_TRUE(Arrive(2, false));
  EXPECT_TRUE(Arrive(3, false));
  std::atomic<bool> stopped{false};
  // The stop blocks until the decode ends, so it needs its own thread; this one must stay free to
  // open the decoder.
  std::thread stop([&] {
    engine.manager->StopReceiver();
    stopped = true;
  });
  // The decoders stop only after the decode in hand.
  std::this_thread::sleep_for(50ms);
  // A slow machine cannot make this fail falsely, since a stop that waits cannot finish before
  // Open.
  EXPECT_FALSE(stopped.load());
  Open();
  stop.join();
  EXPECT_TRUE(engine.manager->WaitUntilReceivedFramesDecoded(10s));
  EXPECT_EQ(Decoded(), std::vector<uint32_t>{1});
  // Frame 1 finished decoding, but the stop had already begun, so its image is not shown either.
  EXPECT_EQ(engine.world.window->FrameCount(), 0u);
  // A new stream starts with an empty queue.
  engine.StartClient(1920, 1080);
  engine.Frame(ShareScreenCodec::H264, 1920, 1080, true);
  EXPECT_EQ(engine.world.window->FrameCount(), 1u);
}

TEST_F(BlockedDecodeTest, AFullQueueIsDroppedUntilAKeyFrameWhichIsAskedFor) {
  uint32_t sequence = 1;
  std::vector<ShareScreenCommandHeader> commands;
  // Sends delta frames until the first command appears, which marks the full queue, so the test
  // does not depend on its length. The bound ends the loop should no request come and keeps the
  // sequence within the one byte it is sent in.
  while (commands.empty() && sequence < 200) {
    ASSERT_TRUE(Arrive(++sequence, false));
    commands = engine.TakeCommands();
  }
  EXPECT_EQ(Types(commands), std::vector<Type>{Type::RequestKeyFrame});
  const uint32_t overflowAt = sequence;
  EXPECT_GT(overflowAt, 2u);  // the queue holds some frames
  // Delta frames go until the key frame; the request is repeated at most
  // twice a second, should it have been lost.
  EXPECT_TRUE(Arrive(++sequence, false));
  // The manual clock has not moved since the first request, so the limit of one per 500 ms holds
  // this one back.
  EXPECT_TRUE(engine.TakeCommands().empty());
  clock.Advance(500ms);
  EXPECT_TRUE(Arrive(++sequence, false));
  EXPECT_EQ(Types(engine.TakeCommands()), std::vector<Type>{Type::RequestKeyFrame});
  // With the overflow at frame n, frames n+1 and n+2 were dropped and this is n+3. It ends the
  // dropping, so the delta frame after it is kept.
  const uint32_t keyFrame = ++sequence;
  EXPECT_TRUE(Arrive(keyFrame, true));
  EXPECT_TRUE(Arrive(++sequence, false));
  Open();
  ASSERT_TRUE(engine.manager->WaitUntilReceivedFramesDecoded(10s));
  // The frames queued before the overflow are missing too: the whole queue was dropped, not just
  // the frame that did not fit.
  EXPECT_EQ(Decoded(), (std::vector<uint32_t>{1, keyFrame, keyFrame + 1}));
  EXPECT_TRUE(engine.TakeCommands().empty());
}

TEST_F(ReceiverTest, AStopFromTheWindowsHandOffEndsTheReceiver) {
  engine.StartClient(1920, 1080);
  std::atomic<int> shown{0};
  engine.world.window->onDisplayFrame = [&] {
    ++shown;
    // The image is handed over inside Decode, so this stop comes from within the decode in hand.
    // Waiting for that decode to end, as a stop from another thread does, would mean waiting for
    // itself.
    engine.manager->StopReceiver();
  };
  engine.Frame(ShareScreenCodec::H264, 1920, 1080, true);
  EXPECT_EQ(shown.load(), 1);
  EXPECT_FALSE(engine.manager->IsReceiving());
  engine.Frame(ShareScreenCodec::H264, 1920, 1080, false);
  EXPECT_EQ(Decodes(ShareScreenCodec::H264), 1u);
  // Without this the hook would stop the restarted receiver as well.
  engine.world.window->onDisplayFrame = nullptr;
  // And it starts again.
  engine.StartClient(1920, 1080);
  engine.Frame(ShareScreenCodec::H264, 1920, 1080, true);
  EXPECT_EQ(Decodes(ShareScreenCodec::H264), 2u);
}

TEST_F(ReceiverTest, TimeSyncKeepsTheShortestOfFiveRoundTrips) {
  engine.StartClient(1920, 1080, kShareScreenCommandFlagTimeSync);
  // Round trips of 900, 300, 200, 200, 700 us: the third is best (offset 3900 + its own skew).
  const uint64_t roundTrips[] = {900, 300, 200, 200, 700};
  // Round trips three and four are both 200, but with offsets 3900 and 3000, so the result also
  // shows that the earlier of two equal ones is kept.
  const int64_t offsets[] = {5000, 4000, 3900, 3000, 2000};
  uint32_t lastId = 0;
  for (size_t i = 0; i < 5; ++i) {
    auto sent = engine.TakeCommands();
    ASSERT_EQ(Types(sent), std::vector<Type>{Type::TimeSyncRequest}) << i;
    const auto request = sent[0];
    EXPECT_EQ(request.version, 4u);
    EXPECT_NE(request.requestId, 0u);
    EXPECT_NE(request.requestId, lastId);
    lastId = request.requestId;
    EXPECT_EQ(request.t1, Platform::MonotonicMicroseconds());
    // t4 - t1 = rtt + 100, sender time 100, offset as given.
    const uint64_t t4 = request.t1 + roundTrips[i] + 100;
    const uint64_t t2 = uint64_t(int64_t(request.t1) + offsets[i]) + roundTrips[i] / 2;
    // The clock must reach t4 before the response is handed in. For the third round t2 - t1 is
    // 3900 + 100 = 4000 and t3 - t4 is 4000 + 100 - 300 = 3800; their mean is the offset 3900, and
    // 300 - 100 leaves the round trip of 200.
    clock.Advance(std::chrono::microseconds(t4 - request.t1));
    engine.Command(Response(request, t2, t2 + 100));
  }
  EXPECT_TRUE(engine.TakeCommands().empty());  // measured once
  engine.Frame(ShareScreenCodec::H264, 1920, 1080, true);
  engine.world.h264Decoder->DeliverOutputs();
  ASSERT_EQ(engine.world.window->frames.size(), 1u);
  const auto& frame = engine.world.window->frames[0];
  EXPECT_TRUE(frame.timestampValid);
  // The latency given to the window is the best round trip itself, not half of it.
  EXPECT_EQ(frame.latency, 200u);
  EXPECT_EQ(frame.clockOffset, 3900);
}

TEST_F(ReceiverTest, TimeSyncIgnoresStaleAndStopsOnImpossibleResponses) {
  engine.StartClient(1920, 1080, kShareScreenCommandFlagTimeSync);
  auto sent = engine.TakeCommands();
  ASSERT_EQ(Types(sent), std::vector<Type>{Type::TimeSyncRequest});
  const auto request = sent[0];
  // Leaves room for the 100 us the sender claims in the good response below; with no time passed
  // that one would be impossible too.
  clock.Advance(1ms);
  struct Case {
    const char* name;
    ShareScreenCommandHeader response;
  };
  // The times 10 and 20 fit within the 1000 us that have passed, so only the wrong t1 or id can be
  // the reason for ignoring them.
  const Case ignored[] = {
      {"another t1", MakeShareScreenTimeSyncCommandHeader(Type::TimeSyncResponse, request.requestId, request.t1 + 1,
                                                          10, 20)},
      {"another id", MakeShareScreenTimeSyncCommandHeader(Type::TimeSyncResponse, request.requestId + 1, request.t1,
                                                          10, 20)},
  };
  for (const auto& c : ignored) {
    engine.Command(c.response);
    EXPECT_TRUE(engine.TakeCommands().empty()) << c.name;
  }
  // Still pending: the right answer is taken and the next request follows.
  engine.Command(Response(request, 500, 600));
  sent = engine.TakeCommands();
  ASSERT_EQ(Types(sent), std::vector<Type>{Type::TimeSyncRequest});
  // The sender claims more time than the whole round trip: the measurement ends.
  clock.Advance(1ms);
  // The round trip took 1000 us but the sender claims 5000 for itself, which leaves a negative
  // remainder. No further request follows, and the good sample taken before is not enough to make
  // timestamps valid.
  engine.Command(Response(sent[0], 500, 500 + 5000));
  EXPECT_TRUE(engine.TakeCommands().empty());
  engine.Frame(ShareScreenCodec::H264, 1920, 1080, true);
  engine.world.h264Decoder->DeliverOutputs();
  ASSERT_EQ(engine.world.window->frames.size(), 1u);
  EXPECT_FALSE(engine.world.window->frames[0].timestampValid);
}

TEST_F(ReceiverTest, TimeSyncStopsWhenARequestCannotBeSent) {
  engine.sendsSucceed = false;
  engine.StartClient(1920, 1080, kShareScreenCommandFlagTimeSync);
  // Sending works again from here, so that a retry, if there were one, would be seen.
  engine.sendsSucceed = true;
  EXPECT_TRUE(engine.TakeCommands().empty());
  // Nothing pending: a response to the lost request is ignored and nothing follows.
  engine.Command(MakeShareScreenTimeSyncCommandHeader(Type::TimeSyncResponse, 1, 1, 1, 1));
  EXPECT_TRUE(engine.TakeCommands().empty());
}

}  // namespace
}  // namespace ZolmarenScreen::ShareScreen
