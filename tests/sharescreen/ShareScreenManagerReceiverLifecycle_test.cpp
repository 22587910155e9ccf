// ZM_TSAN: the receiver's start, stop and the user's answer come from several threads.
// The receiver's lifecycle on fakes: one start, stop or answer at a time; a
// frame of an ended session never reaches the decoders of the next one; and
// no decode worker outlives the engine.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "tests/sharescreen/ShareScreenEngineTestWorld.h"
#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::ShareScreen {
namespace {

using namespace std::chrono_literals;
using Platform::ConsentAnswer;
using ReceiverTesting::EngineUnderTest;
using ReceiverTesting::Types;
using Type = ShareScreenCommandType;

class ReceiverLifecycleTest : public ::testing::Test {
 protected:
  size_t Shows() {
    std::lock_guard lock(engine.world.window->mutex);
    return size_t(engine.world.window->shows);
  }
  std::vector<std::vector<uint8_t>> Decoded() {
    std::lock_guard lock(engine.world.h264Decoder->mutex);
    std::vector<std::vector<uint8_t>> out;
    for (const auto& call : engine.world.h264Decoder->calls) out.push_back(call.bytes);
    return out;
  }

  Platform::ManualClock clock;
  Platform::ScopedClockOverride clockOverride{clock};
  EngineUnderTest engine{clock};
};

// The peer repeats its Start Client while the user's question is open, and
// the user says Deny while the repeat is being handled. Whichever comes
// first, the Deny ends the share: nothing shows, nothing receives.
TEST_F(ReceiverLifecycleTest, ADenyDuringARepeatedStartClientEndsTheShare) {
  engine.world.holdViewConsent = true;
  engine.StartClient(1920, 1080);
  ASSERT_TRUE(engine.manager->IsReceiving());
  engine.TakeCommands();

  // The Deny comes from another thread (the main thread's answer) in the
  // middle of the repeat's receiver start; the repeat goes on once the Deny
  // has ended or waits for its turn.
  std::thread deny;
  std::atomic<bool> denied{false};
  bool armed = true;
  engine.world.window->onVideoInfoFormat = [&] {
    if (!std::exchange(armed, false)) return;
    deny = std::thread([&] {
      engine.world.AnswerView(ConsentAnswer::Deny);
      denied = true;
    });
    const auto denyThread = deny.get_id();
    ASSERT_TRUE(Testing::WaitFor([&] { return denied.load() || engine.world.queue->PumpedBy(denyThread); }, 30s));
  };
  engine.StartClient(1920, 1080);
  deny.join();
  engine.world.window->onVideoInfoFormat = nullptr;

  EXPECT_FALSE(engine.manager->IsReceiving());
  EXPECT_EQ(Shows(), 0u);
  const auto commands = Types(engine.TakeCommands());
  EXPECT_NE(std::find(commands.begin(), commands.end(), Type::RequestStopServer), commands.end());
  // Frames that still come go nowhere.
  engine.Frame(ShareScreenCodec::H264, 1920, 1080, true);
  EXPECT_EQ(engine.world.window->FrameCount(), 0u);
  EXPECT_TRUE(Decoded().empty());
}

// A Start Client again while a stream runs restarts the receiver; a frame of
// the running stream that arrives in the middle of that restart is not
// decoded by the decoders set up for the new one.
TEST_F(ReceiverLifecycleTest, AFrameOfTheSessionBeforeIsNotDecodedAfterARestart) {
  engine.StartClient(1920, 1080);
  engine.Frame(ShareScreenCodec::H264, 1920, 1080, true);
  ASSERT_EQ(Decoded().size(), 1u);

  bool armed = true;
  engine.world.h264Decoder->onStop = [&] {
    // Inside the restart, while the decoders are being set up again.
    if (!std::exchange(armed, false)) return;
    engine.manager->HandleNetworkPacket(
        Network::kImageFramePacketType,
        EngineUnderTest::FramePayload(ShareScreenCodec::H264, 100, 1920, 1080, false, {0, 0, 0, 1, 0x41, 0xAA}),
        false);
  };
  engine.StartClient(1920, 1080);
  engine.world.h264Decoder->onStop = nullptr;
  ASSERT_TRUE(engine.manager->WaitUntilReceivedFramesDecoded(30s));
  EXPECT_EQ(Decoded().size(), 1u) << "the old stream's frame went undecoded";

  // The new stream decodes from its first frame on.
  engine.Frame(ShareScreenCodec::H264, 1920, 1080, true);
  EXPECT_EQ(Decoded().size(), 2u);
}

// A stop lets a decode worker go that is stuck in a send to a peer that does
// not read. The engine's destruction waits for that worker (the owner has
// closed the connection, which ends the send) instead of leaving it to
// destroy the engine, window and decoders on its own thread afterwards.
TEST_F(ReceiverLifecycleTest, NoDecodeWorkerOutlivesTheEngine) {
  std::mutex mutex;
  std::condition_variable changed;
  bool stalled = false, released = false, sendReturned = false;
  engine.manager->SetPacketSender([&](uint32_t type, std::vector<uint8_t> payload) {
    ShareScreenCommandHeader header;
    if (type == Network::kControlCommandPacketType && ParseShareScreenCommandPayload(payload, header) &&
        header.command == Type::RequestKeyFrame) {
      std::unique_lock lock(mutex);
      stalled = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
      sendReturned = true;
      return false;  // the connection is closed
    }
    return true;
  });
  engine.StartClient(1920, 1080);
  engine.world.h264Decoder->result = [](const ReceiverTesting::DecodeCall&) { return false; };
  engine.FrameArrives(ShareScreenCodec::H264, 1920, 1080, false);  // fails; a key frame is asked for
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return stalled; }));
  }
  engine.manager->StopReceiver();  // returns with the worker still in its send
  EXPECT_FALSE(engine.manager->IsReceiving());

  auto windowDestroyedOn = engine.world.window->destroyedOn;
  std::atomic<bool> destroyed{false};
  bool sendReturnedFirst = false;
  std::thread owner([&] {
    engine.manager.reset();
    {
      std::lock_guard lock(mutex);
      sendReturnedFirst = sendReturned;
    }
    destroyed = true;
  });
  // The destruction does not return while the worker is in the send (waited
  // for a while only to see it fail; the outcome does not depend on how long).
  const bool destroyedWhileStalled = Testing::WaitFor([&] { return destroyed.load(); }, 1s);
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  const auto ownerThread = owner.get_id();
  owner.join();
  EXPECT_FALSE(destroyedWhileStalled);
  EXPECT_TRUE(sendReturnedFirst);
  EXPECT_EQ(windowDestroyedOn->load(), ownerThread) << "the engine went on the owner's thread";
}

}  // namespace
}  // namespace ZolmarenScreen::ShareScreen
