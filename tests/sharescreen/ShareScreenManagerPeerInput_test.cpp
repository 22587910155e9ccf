// ZM_TSAN: whatever a peer sends, the engine stays whole: random bytes and
// randomly changed valid commands, pointer input and cursor data, in every
// state the engine can be in, while the main queue runs what they post.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <random>

#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "sharescreen/ShareScreenManager.h"
#include "tests/sharescreen/ShareScreenEngineFakes.h"
#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::ShareScreen {
namespace {

using namespace std::chrono_literals;
using namespace EngineTesting;
using C = ShareScreenCommandType;

// One starting state for the test. The name ends up as the suffix of the test's name, so it has to
// be unique and made of letters, digits or underscores; enter takes a fresh engine into the state.
struct StateCase {
  const char* name;
  std::function<void(ShareScreenManager&)> enter;
};

// GoogleTest finds this by argument lookup and prints the name in failures instead of the struct's
// raw bytes.
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class PeerInput : public ::testing::TestWithParam<StateCase> {};

// The payload is well formed and only its values are random. Each branch below replaces the whole
// header: a quarter become stream configurations, a fifth of the rest (15% overall) time sync
// messages, and 60% keep the general form. C++ leaves the order of argument evaluation open, so
// the same seed may give other fields under another compiler.
std::vector<uint8_t> RandomCommand(std::mt19937& random) {
  auto header = MakeShareScreenCommandHeader(C(random() % 17), random() % 5000, random() % 5000,
                                             random() % 3 == 0 ? uint32_t(random()) : 0, uint32_t(random()) & 0x1FF,
                                             random() % 4);
  if (random() % 4 == 0) {
    header = MakeShareScreenStreamConfigCommandHeader(random() % 5000, random() % 5000, random() % 300, random() % 4);
  } else if (random() % 5 == 0) {
    header = MakeShareScreenTimeSyncCommandHeader(random() % 2 ? C::TimeSyncRequest : C::TimeSyncResponse,
                                                  random() % 4, random(), random(), random());
  }
  return MakeShareScreenCommandPayload(header);
}

TEST_P(PeerInput, AnythingThePeerSendsLeavesTheEngineWhole) {
  ZolmarenScreen::Testing::TempDir logHome;
  ZolmarenScreen::Testing::ScopedEnv logEnv("XDG_DATA_HOME", logHome.Path().string());
  // Time stands still except where the loop advances it, so time-outs don't depend on how fast the
  // test runs.
  Platform::ManualClock clock;
  Platform::ScopedClockOverride clockOverride(clock);
  EngineFakes fakes;
  std::optional<ShareScreenManager> engine;
  engine.emplace(fakes.Environment());
  RecordingSender sender;
  sender.Install(*engine);
  engine->SetSessionPeer({"peer-b", "Bravo"});
  GetParam().enter(*engine);

  // The fixed seed makes a failing storm repeatable.
  std::mt19937 random(20261216);
  const uint32_t types[] = {Network::kControlCommandPacketType, Network::kImageFramePacketType,
                            Network::kPointerInputPacketType, Network::kCursorDataPacketType,
                            Network::kVideoNegotiationPacketType};
  for (int i = 0; i < 3000; ++i) {
    const uint32_t type = types[random() % 5];
    std::vector<uint8_t> payload;
    // The kind of payload is drawn apart from the packet type, so noise and commands also arrive
    // under types they don't belong to.
    switch (random() % 3) {
      case 0:  // noise
        // Sizes run from 0 to 95, so empty payloads occur too.
        payload.resize(random() % 96);
        for (auto& b : payload) b = uint8_t(random());
        break;
      case 1:  // a valid command, fields at random
        payload = RandomCommand(random);
        break;
      default: {  // a valid record of the type, one byte changed
        if (type == Network::kPointerInputPacketType) {
          ShareScreenPointerInput input;
          input.sequence = random();
          input.event = ShareScreenPointerEventType(1 + random() % 6);
          // Dividing 0 to 1000 by 1000 covers both edges, 0.0 and 1.0, exactly.
          input.x = float(random() % 1001) / 1000;
          input.y = float(random() % 1001) / 1000;
          payload = MakeShareScreenPointerInputPayload(input);
        } else {
          payload = RandomCommand(random);
        }
        // Half of these records go out unchanged. The mask is 1 to 255, never 0, so a chosen byte
        // really changes; the check for empty comes first because the index is taken modulo the
        // size.
        if (!payload.empty() && random() % 2) payload[random() % payload.size()] ^= uint8_t(1 + random() % 255);
      }
    }
    engine->HandleNetworkPacket(type, payload, random() % 2, {"peer-b", "Bravo"});
    // Thirty times in the run, at i = 0, 100 and so on to 2900, time moves on by up to 2999 ms,
    // the fake timers are fired by hand and the main queue gets its turn.
    if (i % 100 == 0) {
      clock.Advance(std::chrono::milliseconds(random() % 3000));
      for (double period : {0.25, 0.5, 1.0, 2.0}) fakes.timers->Fire(period);
      Platform::PumpMainQueueFor(1ms);
    }
  }
  // Without this, an engine that ignored every packet would pass as well.
  EXPECT_GT(sender.Commands().size(), 20u) << "the engine kept answering";
  // Whatever the storm started, the engine still stops cleanly.
  bool drained = false;
  // The marker is posted behind the storm's own work, which gets its turn before the stops.
  Platform::PostToMainQueue([&] { drained = true; });
  ASSERT_TRUE(Platform::PumpMainQueueUntil([&] { return drained; }, 30s));
  // Both sides are stopped in every state, since the peer's commands may have started or ended
  // either one.
  engine->StopSender();
  engine->StopReceiver();
  EXPECT_FALSE(engine->IsSending());
  EXPECT_FALSE(engine->IsReceiving());
  EXPECT_EQ(fakes.display->current.load(), 0u);
  EXPECT_EQ(fakes.encoder->running.load(), 0);
  // The sender is declared after the engine and would be destroyed before it; the reset ends the
  // engine while the sender still exists.
  engine.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Engine, PeerInput,
    ::testing::Values(StateCase{"Idle", [](ShareScreenManager&) {}},
                      StateCase{"SendingExtend",
                                [](ShareScreenManager& e) {
                                  ShareScreenConfig config;
                                  ASSERT_TRUE(e.StartSender(config));
                                }},
                      StateCase{"SendingMirror",
                                [](ShareScreenManager& e) {
                                  ShareScreenConfig config;
                                  // This setting alone tells the mirror case from SendingExtend,
                                  // which keeps the defaults.
                                  config.virtualDisplay = false;
                                  ASSERT_TRUE(e.StartSender(config));
                                }},
                      StateCase{"RemoteStartPending",
                                [](ShareScreenManager& e) {
                                  ShareScreenConfig config;
                                  ASSERT_TRUE(e.RequestRemoteSenderStart(config, 4000));
                                }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ZolmarenScreen::ShareScreen
