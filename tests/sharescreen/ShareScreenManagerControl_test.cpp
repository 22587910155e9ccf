// ZM_TSAN: the engine's control protocol between two engines on a delivery
// thread: remote start on both sides (with the user's consent), Start Client
// refusals, the heartbeat.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "platform/Clock.h"
#include "platform/MainQueue.h"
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
using Platform::ConsentAnswer;
using C = ShareScreenCommandType;
using S = RemoteSenderStartState;

// Every receiver start with the time-sync flag runs its clock measurement
// beside the commands these tests follow; that exchange has tests of its own.
std::vector<std::string> WithoutTimeSync(const std::vector<ShareScreenCommandHeader>& headers) {
  std::vector<ShareScreenCommandHeader> kept;
  for (const auto& h : headers) {
    if (h.command != C::TimeSyncRequest && h.command != C::TimeSyncResponse) kept.push_back(h);
  }
  return CommandTexts(kept);
}

constexpr uint32_t kControl = Network::kControlCommandPacketType;

class StateRecorder {
 public:
  void Install(ShareScreenManager& engine) {
    engine.SetRemoteSenderStartStateHandler([this](S state) {
      std::lock_guard lock(mutex_);
      states_.push_back(state);
    });
    engine.SetServiceStateHandler([this](bool active) {
      std::lock_guard lock(mutex_);
      services_.push_back(active);
    });
  }
  std::vector<S> States() const {
    std::lock_guard lock(mutex_);
    return states_;
  }
  std::vector<bool> Services() const {
    std::lock_guard lock(mutex_);
    return services_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<S> states_;
  std::vector<bool> services_;
};

// One engine whose sends are recorded; the test plays the peer by hand.
class OneEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.emplace(fakes_.Environment());
    sender_.Install(*engine_);
    recorder_.Install(*engine_);
  }
  void TearDown() override { engine_.reset(); }

  void Deliver(C command, uint32_t requestId, uint32_t flags = 0, uint32_t width = 0, uint32_t height = 0) {
    engine_->HandleNetworkPacket(kControl, CommandPayload(command, width, height, flags, requestId), false, peer_);
  }
  std::vector<std::string> Replies() const { return WithoutTimeSync(sender_.Commands()); }
  // Runs the main queue until `count` commands went out (consent answers
  // arrive there).
  bool PumpUntilReplies(size_t count) {
    return Platform::PumpMainQueueUntil([&] { return sender_.Commands().size() >= count; }, 10s);
  }
  static ShareScreenConfig MirrorRequest() {
    ShareScreenConfig config;
    config.width = 1920;
    config.height = 1080;
    config.virtualDisplay = false;
    return config;
  }

  Platform::ManualClock clock_;
  Platform::ScopedClockOverride clockOverride_{clock_};
  TempDir logHome_;
  ScopedEnv logEnv_{"XDG_DATA_HOME", logHome_.Path().string()};
  LogCapture log_;
  EngineFakes fakes_;
  RecordingSender sender_;
  StateRecorder recorder_;
  ShareScreenPeer peer_{"peer-b", "Bravo"};
  std::optional<ShareScreenManager> engine_;
};

// --- Requester side ---------------------------------------------------------------------

struct Step {
  C command;
  uint32_t requestId;
  uint32_t flags;
};

struct RemoteStartCase {
  const char* name;
  std::vector<Step> steps;  // what the peer answers to request 1
  std::vector<S> states;    // every state reported, the request's Pending first
  std::vector<std::string> replies;  // what this side sends after its request
  bool receiving;
};

void PrintTo(const RemoteStartCase& c, std::ostream* os) { *os << c.name; }

class RemoteStartTable : public OneEngineTest, public ::testing::WithParamInterface<RemoteStartCase> {};

TEST_P(RemoteStartTable, FollowsThePeersAnswers) {
  const auto& c = GetParam();
  ASSERT_TRUE(engine_->RequestRemoteSenderStart(MirrorRequest(), 0xBEEF));
  auto request = sender_.Commands();
  ASSERT_EQ(request.size(), 1u);
  EXPECT_EQ(request[0].command, C::RequestStartServer);
  EXPECT_EQ(request[0].requestId, 1u);
  EXPECT_EQ(request[0].flags, 0xBEEF0178u);
  sender_.Clear();
  for (const auto& step : c.steps) Deliver(step.command, step.requestId, step.flags, 1920, 1080);
  EXPECT_EQ(recorder_.States(), c.states);
  EXPECT_EQ(Replies(), c.replies);
  EXPECT_EQ(engine_->IsReceiving(), c.receiving);
}

const uint32_t kMedia = kShareScreenStartClientFlagsRtp;

INSTANTIATE_TEST_SUITE_P(
    Requester, RemoteStartTable,
    ::testing::Values(
        RemoteStartCase{"AcceptedThenStarted", {{C::RequestStartAccepted, 1, 0}, {C::StartClient, 1, kMedia}},
                        {S::Pending, S::Accepted, S::Started}, {}, true},
        RemoteStartCase{"StartedWithoutAccept", {{C::StartClient, 1, kMedia}}, {S::Pending, S::Started}, {}, true},
        RemoteStartCase{"StaleAcceptIgnored", {{C::RequestStartAccepted, 2, 0}}, {S::Pending}, {}, false},
        RemoteStartCase{"Rejected", {{C::RequestStartRejected, 1, 0}}, {S::Pending, S::Rejected}, {}, false},
        RemoteStartCase{"StaleRejectIgnored", {{C::RequestStartRejected, 5, 0}}, {S::Pending}, {}, false},
        RemoteStartCase{"RejectedAfterAccept", {{C::RequestStartAccepted, 1, 0}, {C::RequestStartRejected, 1, 0}},
                        {S::Pending, S::Accepted, S::Rejected}, {}, false},
        RemoteStartCase{"Failed", {{C::RequestStartFailed, 1, 0}}, {S::Pending, S::StartFailed}, {}, false},
        RemoteStartCase{"StartClientWithoutTcpMedia", {{C::StartClient, 1, kMedia & ~kShareScreenCommandFlagTcpMedia}}, {S::Pending, S::StartFailed},
                        {"Request Stop Server id=1"}, false},
        RemoteStartCase{"StaleStartClientRefused", {{C::StartClient, 9, kMedia}}, {S::Pending},
                        {"Request Stop Server id=9"}, false},
        RemoteStartCase{"StartClientIdZeroLeavesTheRequest", {{C::StartClient, 0, kMedia}}, {S::Pending}, {}, true},
        RemoteStartCase{"NegotiatedStartClientWithoutCandidate", {{C::StartClient, 1, kMedia | 0x40}}, {S::Pending},
                        {"Request Stop Server id=1"}, false},
        RemoteStartCase{"StopClientEndsTheStartedReceiver", {{C::StartClient, 1, kMedia}, {C::StopClient, 0, 0}},
                        {S::Pending, S::Started, S::Idle}, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OneEngineTest, RemoteStartTimesOutAfterTenSecondsWithRequestStopServer) {
  ASSERT_TRUE(engine_->RequestRemoteSenderStart(MirrorRequest(), 0));
  sender_.Clear();
  clock_.Advance(9999ms);
  fakes_.timers->Fire(0.5);
  EXPECT_EQ(recorder_.States(), (std::vector<S>{S::Pending}));
  clock_.Advance(1ms);
  fakes_.timers->Fire(0.5);
  EXPECT_EQ(recorder_.States(), (std::vector<S>{S::Pending, S::TimedOut}));
  EXPECT_EQ(Replies(), (std::vector<std::string>{"Request Stop Server id=1"}));
  EXPECT_FALSE(engine_->IsRemoteSenderStartPending());
  EXPECT_EQ(fakes_.timers->Running(0.5), 0);
}

TEST_F(OneEngineTest, TimeOutTickNeverOverwritesAStartedRemoteStart) {
  ASSERT_TRUE(engine_->RequestRemoteSenderStart(MirrorRequest(), 0));
  sender_.Clear();
  // The deadline passes while the Start Client is being handled: the timer
  // tick that comes after must leave Started alone.
  clock_.Advance(10'500ms);
  Deliver(C::StartClient, 1, kMedia, 1920, 1080);
  fakes_.timers->Fire(0.5);
  EXPECT_EQ(recorder_.States(), (std::vector<S>{S::Pending, S::Started}));
  EXPECT_TRUE(Replies().empty());
  EXPECT_TRUE(engine_->IsReceiving());
}

TEST_F(OneEngineTest, RequestRefusedLocallyWhileOneIsPendingOrWhileReceiving) {
  ASSERT_TRUE(engine_->RequestRemoteSenderStart(MirrorRequest(), 0));
  EXPECT_FALSE(engine_->RequestRemoteSenderStart(MirrorRequest(), 0));
  engine_->CancelRemoteSenderStart();
  Deliver(C::StartClient, 0, kMedia, 1920, 1080);
  ASSERT_TRUE(engine_->IsReceiving());
  EXPECT_FALSE(engine_->RequestRemoteSenderStart(MirrorRequest(), 0));
  EXPECT_EQ(recorder_.States(), (std::vector<S>{S::Pending, S::Idle}));
  EXPECT_EQ(Replies().size(), 1u);
}

TEST_F(OneEngineTest, RequestThatCannotBeSentFailsAtOnce) {
  sender_.SetUp(false);
  EXPECT_FALSE(engine_->RequestRemoteSenderStart(MirrorRequest(), 0));
  EXPECT_EQ(recorder_.States(), (std::vector<S>{S::Pending, S::StartFailed}));
  EXPECT_EQ(fakes_.timers->Running(0.5), 0);
}

TEST_F(OneEngineTest, StartClientWithIdZeroIsRefusedWhileSending) {
  ShareScreenConfig mirror = MirrorRequest();
  ASSERT_TRUE(engine_->StartSender(mirror));
  sender_.Clear();
  Deliver(C::StartClient, 0, kMedia, 1920, 1080);
  EXPECT_FALSE(engine_->IsReceiving());
  EXPECT_TRUE(engine_->IsSending());
  EXPECT_EQ(Replies(), (std::vector<std::string>{"Request Stop Server id=0"}));
}

TEST_F(OneEngineTest, CursorImageWaitingForTheStreamIsShownWhenTheReceiverStarts) {
  ASSERT_TRUE(engine_->RequestRemoteSenderStart(MirrorRequest(), 0));
  auto cursor = [&](const std::vector<uint8_t>& payload) {
    EXPECT_TRUE(engine_->HandleNetworkPacket(Network::kCursorDataPacketType, payload, false, peer_));
  };
  ShareScreenCursorState state;
  state.sequence = 1;
  state.visible = true;
  ShareScreenCursorImage image;
  image.revision = 3;
  image.pixelWidth = image.pixelHeight = 1;
  image.pointWidth = image.pointHeight = 1;
  image.pngData = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0};
  cursor(MakeShareScreenCursorPayload(state));  // nothing to point at yet: dropped
  cursor(MakeShareScreenCursorImagePayload(image));
  EXPECT_EQ(fakes_.log->Count("window."), 0u);
  Deliver(C::StartClient, 1, kMedia, 1920, 1080);
  EXPECT_EQ(fakes_.log->With("window.DisplayCursor"), (std::vector<std::string>{"window.DisplayCursorImage revision=3"}));
  cursor(MakeShareScreenCursorPayload(state));
  cursor(MakeShareScreenCursorPayload(state));  // repeated sequence
  state.sequence = 2;
  cursor(MakeShareScreenCursorPayload(state));
  EXPECT_EQ(fakes_.log->With("window.DisplayCursor "),
            (std::vector<std::string>{"window.DisplayCursor sequence=1", "window.DisplayCursor sequence=2"}));
}

// --- Sender side: a peer asks this machine to mirror ---------------------------------------

struct RequestCase {
  const char* name;
  uint32_t requestId, width, height, flags;
  std::optional<ConsentAnswer> consent;  // empty: the user is not asked
  std::vector<std::vector<uint8_t>> replies;  // the exact payloads the peer receives
  bool sending;
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class RequestStartServerTable : public OneEngineTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestStartServerTable, AsksTheUserAndAnswers) {
  const auto& c = GetParam();
  if (c.consent) fakes_.ScriptConsent({*c.consent});
  Deliver(C::RequestStartServer, c.requestId, c.flags, c.width, c.height);
  ASSERT_TRUE(PumpUntilReplies(c.replies.size()));
  std::vector<std::vector<uint8_t>> replies;
  for (const auto& [type, payload] : sender_.Packets())
    if (type == kControl) replies.push_back(payload);
  EXPECT_EQ(replies, c.replies);
  // The peer's name as a label: isolated, so that it cannot reorder the question.
  EXPECT_EQ(fakes_.ConsentQuestions(),
            c.consent ? std::vector<std::string>{"\u2068Bravo\u2069"} : std::vector<std::string>{});
  EXPECT_EQ(engine_->IsSending(), c.sending);
}

const uint32_t kAsk = kShareScreenStartClientFlagsRtp;  // no negotiation

INSTANTIATE_TEST_SUITE_P(
    Sender, RequestStartServerTable,
    ::testing::Values(
        // Mirrors the main display at its own size (2880x1800) with HEVC.
        RequestCase{"Allowed", 7, 1920, 1080, kAsk, ConsentAnswer::Allow,
                    {CommandPayload(C::RequestStartAccepted, 0, 0, 0, 7),
                     CommandPayload(C::StartClient, 2880, 1800, kShareScreenStartClientFlagsRtp, 7)},
                    true},
        RequestCase{"Denied", 7, 1920, 1080, kAsk, ConsentAnswer::Deny,
                    {CommandPayload(C::RequestStartRejected, 0, 0, 0, 7)}, false},
        RequestCase{"ConsentTimedOut", 7, 1920, 1080, kAsk, ConsentAnswer::TimedOut,
                    {CommandPayload(C::RequestStartRejected, 0, 0, 0, 7)}, false},
        RequestCase{"NoDisplayToAskOn", 7, 1920, 1080, kAsk, ConsentAnswer::Unavailable,
                    {CommandPayload(C::RequestStartRejected, 0, 0, 0, 7)}, false},
        RequestCase{"WithoutTcpMedia", 7, 1920, 1080, kAsk & ~kShareScreenCommandFlagTcpMedia, std::nullopt,
                    {CommandPayload(C::RequestStartRejected, 0, 0, 0, 7)}, false},
        RequestCase{"RequestIdZero", 0, 1920, 1080, kAsk, std::nullopt,
                    {CommandPayload(C::RequestStartRejected, 0, 0, 0, 0)}, false},
        RequestCase{"NoSize", 7, 0, 1080, kAsk, std::nullopt,
                    {CommandPayload(C::RequestStartRejected, 0, 0, 0, 7)}, false},
        // No hardware format to offer: the negotiated request fails after
        // the accept.
        RequestCase{"NegotiatedWithoutFormats", 7, 1920, 1080, kAsk | 0x40, ConsentAnswer::Allow,
                    {CommandPayload(C::RequestStartAccepted, 0, 0, 0x40, 7),
                     CommandPayload(C::RequestStartFailed, 0, 0, 0, 7)},
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OneEngineTest, SecondRequestWhileTheFirstAwaitsTheUserIsRejected) {
  Deliver(C::RequestStartServer, 7, kAsk, 1920, 1080);
  Deliver(C::RequestStartServer, 8, kAsk, 1920, 1080);  // before the answer
  ASSERT_TRUE(PumpUntilReplies(3));
  EXPECT_EQ(Replies(), (std::vector<std::string>{"Request Start Rejected id=8", "Request Start Accepted id=7",
                                                 "Start Client id=7"}));
  EXPECT_EQ(fakes_.ConsentQuestions().size(), 1u);
  // While sending every request is rejected.
  Deliver(C::RequestStartServer, 9, kAsk, 1920, 1080);
  EXPECT_EQ(Replies().back(), "Request Start Rejected id=9");
}

// A claim that outlives its request would make every later request fail.
struct ReleaseCase {
  const char* name;
  // Given the engine and a way to deliver a command from the peer.
  std::function<void(ShareScreenManager&, const std::function<void(C, uint32_t)>&)> release;
};

void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.name; }

class ClaimReleaseTable : public OneEngineTest, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(ClaimReleaseTable, ReleasedClaimLetsTheNextRequestThrough) {
  Deliver(C::RequestStartServer, 7, kAsk, 1920, 1080);
  GetParam().release(*engine_, [this](C command, uint32_t id) { Deliver(command, id); });
  EXPECT_EQ(fakes_.machine->consentWithdrawals.load(), 1) << "the open question closes";
  // The first question's answer (Allow) arrives after the release: ignored.
  // (The main queue runs in order: the marker runs after the answer.)
  bool marker = false;
  Platform::PostToMainQueue([&] { marker = true; });
  ASSERT_TRUE(Platform::PumpMainQueueUntil([&] { return marker; }, 10s));
  EXPECT_EQ(Replies(), std::vector<std::string>{});
  EXPECT_FALSE(engine_->IsSending());
  sender_.Clear();
  Deliver(C::RequestStartServer, 8, kAsk, 1920, 1080);
  ASSERT_TRUE(PumpUntilReplies(2));
  EXPECT_EQ(Replies(), (std::vector<std::string>{"Request Start Accepted id=8", "Start Client id=8"}));
  EXPECT_EQ(fakes_.ConsentQuestions().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Sender, ClaimReleaseTable,
    ::testing::Values(
        ReleaseCase{"ConnectionClosed", [](ShareScreenManager& e, auto&) { e.HandleControlConnectionClosed(); }},
        ReleaseCase{"PeerStopsItsRequest", [](ShareScreenManager&, auto& deliver) { deliver(C::RequestStopServer, 7); }},
        ReleaseCase{"SessionReset", [](ShareScreenManager& e, auto&) { e.CancelRemoteSenderStart(); }}),
    [](const auto& info) { return std::string(info.param.name); });

// After a Deny the same peer may not ask again at once: for 30 seconds its
// requests are rejected without a question, logged once.
TEST_F(OneEngineTest, ARefusedPeerIsNotAskedAgainForThirtySeconds) {
  fakes_.ScriptConsent({ConsentAnswer::Deny});
  Deliver(C::RequestStartServer, 7, kAsk, 1920, 1080);
  ASSERT_TRUE(PumpUntilReplies(1));
  Deliver(C::RequestStartServer, 8, kAsk, 1920, 1080);
  Deliver(C::RequestStartServer, 9, kAsk, 1920, 1080);
  EXPECT_EQ(Replies(), (std::vector<std::string>{"Request Start Rejected id=7", "Request Start Rejected id=8",
                                                 "Request Start Rejected id=9"}));
  EXPECT_EQ(fakes_.ConsentQuestions().size(), 1u);
  EXPECT_EQ(log_.Count("remote mirror sender request refused without asking"), 1u);
  clock_.Advance(30s);
  Deliver(C::RequestStartServer, 10, kAsk, 1920, 1080);
  ASSERT_TRUE(PumpUntilReplies(5));
  EXPECT_EQ(fakes_.ConsentQuestions().size(), 2u);
  EXPECT_TRUE(engine_->IsSending());
}

// A peer's stream arriving while a mirror request awaits the user withdraws
// the question; the requester still hears Request Start Rejected.
TEST_F(OneEngineTest, AStartClientThatWithdrawsTheQuestionAnswersTheRequester) {
  Deliver(C::RequestStartServer, 7, kAsk, 1920, 1080);
  Deliver(C::StartClient, 0, kMedia, 1920, 1080);
  EXPECT_TRUE(engine_->IsReceiving());
  EXPECT_EQ(Replies(), std::vector<std::string>{"Request Start Rejected id=7"});
  EXPECT_EQ(fakes_.machine->consentWithdrawals.load(), 1);
  // The question's own answer arrives later and changes nothing.
  bool marker = false;
  Platform::PostToMainQueue([&] { marker = true; });
  ASSERT_TRUE(Platform::PumpMainQueueUntil([&] { return marker; }, 10s));
  EXPECT_EQ(Replies(), std::vector<std::string>{"Request Start Rejected id=7"});
  EXPECT_FALSE(engine_->IsSending());
}

TEST_F(OneEngineTest, PeerNamesReachTheLogEscaped) {
  peer_.name = "Evil\nName [Zolmaren Screen] injected";
  fakes_.ScriptConsent({ConsentAnswer::Deny});
  Deliver(C::RequestStartServer, 7, kAsk, 1920, 1080);
  ASSERT_TRUE(PumpUntilReplies(1));
  // The question shows it as a label: escaped and isolated.
  EXPECT_EQ(fakes_.ConsentQuestions(),
            (std::vector<std::string>{"\u2068Evil\\nName [Zolmaren Screen] injected\u2069"}));
  bool found = false;
  for (const auto& line : log_.Lines()) {
    if (line.find("awaiting consent") == std::string::npos) continue;
    found = true;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    // The log writes the label's isolation marks as visible escapes too.
    EXPECT_NE(line.find("device=\\u2068Evil\\nName"), std::string::npos) << line;
  }
  EXPECT_TRUE(found);
}

// --- Two engines back to back --------------------------------------------------------------

class TwoEnginesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_.emplace(fakesA_.Environment());
    b_.emplace(fakesB_.Environment());
    recorderA_.Install(*a_);
    recorderB_.Install(*b_);
    link_.Connect(*a_, *b_);
  }
  void TearDown() override {
    link_.Stop();
    a_.reset();
    b_.reset();
  }
  std::vector<std::string> CommandsFrom(int side) const { return WithoutTimeSync(link_.Commands(side)); }
  size_t CountFrom(int side, C command) const {
    size_t n = 0;
    for (const auto& h : link_.Commands(side)) n += h.command == command ? 1 : 0;
    return n;
  }
  // A asks B to mirror; B's user allows; the stream runs B -> A. A asks as a
  // peer that does not negotiate the format.
  void StartMirrorFromBToA() {
    link_.SetRewrite([](int from, uint32_t type, std::vector<uint8_t>& payload) {
      ShareScreenCommandHeader h;
      if (from != 0 || type != kControl || !ParseShareScreenCommandPayload(payload, h)) return;
      if (h.command != C::RequestStartServer) return;
      h.flags &= ~uint32_t(kShareScreenCommandFlagNegotiated);
      payload = MakeShareScreenCommandPayload(h);
    });
    ShareScreenConfig config;
    config.virtualDisplay = false;
    config.width = 1920;
    config.height = 1080;
    ASSERT_TRUE(a_->RequestRemoteSenderStart(config, 0));
    ASSERT_TRUE(Platform::PumpMainQueueUntil(
        [&] { return link_.WaitIdle(0ms) && a_->IsReceiving() && b_->IsSending(); }, 10s));
    ASSERT_TRUE(link_.WaitIdle());
  }

  Platform::ManualClock clock_;
  Platform::ScopedClockOverride clockOverride_{clock_};
  TempDir logHome_;
  ScopedEnv logEnv_{"XDG_DATA_HOME", logHome_.Path().string()};
  EngineFakes fakesA_, fakesB_;
  StateRecorder recorderA_, recorderB_;
  EngineLink link_;
  std::optional<ShareScreenManager> a_, b_;
};

TEST_F(TwoEnginesTest, RemoteMirrorStartsAfterTheUserAllowsIt) {
  StartMirrorFromBToA();
  EXPECT_EQ(recorderA_.States(), (std::vector<S>{S::Pending, S::Accepted, S::Started}));
  EXPECT_EQ(fakesB_.ConsentQuestions(), (std::vector<std::string>{"\u2068Alpha\u2069"}));
  EXPECT_EQ(CommandsFrom(0), (std::vector<std::string>{"Request Start Server id=1"}));
  EXPECT_EQ(CommandsFrom(1), (std::vector<std::string>{"Request Start Accepted id=1", "Start Client id=1"}));
  EXPECT_EQ(recorderB_.Services(), (std::vector<bool>{true}));
  EXPECT_EQ(recorderA_.Services(), (std::vector<bool>{true}));
  // The viewer's stop request ends the mirror on both sides.
  ASSERT_TRUE(a_->RequestRemoteSenderStop());
  ASSERT_TRUE(link_.WaitIdle());
  ASSERT_TRUE(link_.WaitIdle());
  EXPECT_FALSE(b_->IsSending());
  EXPECT_FALSE(a_->IsReceiving());
  EXPECT_EQ(CommandsFrom(1).back(), "Stop Client id=1");
}

TEST_F(TwoEnginesTest, HeartbeatPingsOnlyWhenIdleAndStopsWithoutPong) {
  StartMirrorFromBToA();
  link_.ClearSent();
  // Frames flowing: every successful send counts, no Ping.
  for (int i = 0; i < 4; ++i) {
    clock_.Advance(600ms);
    const size_t before = link_.Sent(1).size();
    DeliverCapturedFrame(*fakesB_.capture, 2880, 1800, 1000 + i);
    ASSERT_TRUE(WaitFor([&] { return link_.Sent(1).size() > before; }, 10s));
    ASSERT_TRUE(link_.WaitIdle());
    fakesB_.timers->Fire(1.0);
  }
  EXPECT_EQ(CountFrom(1, C::Ping), 0u);
  // One second of silence: a Ping, which the viewer answers.
  clock_.Advance(1000ms);
  fakesB_.timers->Fire(1.0);
  ASSERT_TRUE(link_.WaitIdle());
  ASSERT_TRUE(link_.WaitIdle());
  EXPECT_EQ(CountFrom(1, C::Ping), 1u);
  EXPECT_EQ(CountFrom(0, C::Pong), 1u);
  clock_.Advance(4999ms);
  fakesB_.timers->Fire(1.0);  // a second Ping (idle again), answered again
  ASSERT_TRUE(link_.WaitIdle());
  EXPECT_TRUE(b_->IsSending());
  // The viewer stops answering: five seconds after the next Ping the sender stops.
  link_.SetUp(0, false);
  clock_.Advance(1000ms);
  fakesB_.timers->Fire(1.0);
  const size_t pings = CountFrom(1, C::Ping);
  clock_.Advance(4999ms);
  fakesB_.timers->Fire(1.0);
  EXPECT_TRUE(b_->IsSending());
  EXPECT_EQ(CountFrom(1, C::Ping), pings);  // no Ping while one is unanswered
  clock_.Advance(1ms);
  fakesB_.timers->Fire(1.0);
  EXPECT_FALSE(b_->IsSending());
  ASSERT_TRUE(link_.WaitIdle());
  EXPECT_EQ(CommandsFrom(1).back(), "Stop Client id=1");
  EXPECT_FALSE(a_->IsReceiving());
  EXPECT_EQ(recorderB_.Services(), (std::vector<bool>{true, false}));
}

TEST_F(TwoEnginesTest, ViewerIgnoresPingWhenNotReceivingAndSenderIgnoresStrayPong) {
  link_.ClearSent();
  b_->HandleNetworkPacket(kControl, CommandPayload(C::Ping, 0, 0, 0, 0), false, {});
  b_->HandleNetworkPacket(kControl, CommandPayload(C::Pong, 0, 0, 0, 0), false, {});
  ASSERT_TRUE(link_.WaitIdle());
  EXPECT_TRUE(link_.Sent(1).empty());
}

TEST_F(TwoEnginesTest, TimeSyncRequestIsAnsweredWithoutAStream) {
  const auto request = MakeShareScreenTimeSyncCommandHeader(C::TimeSyncRequest, 42, 123456, 0, 0);
  const uint64_t before = Platform::MonotonicMicroseconds();
  b_->HandleNetworkPacket(kControl, MakeShareScreenCommandPayload(request), false, {});
  ASSERT_TRUE(link_.WaitIdle());
  const auto answers = link_.Commands(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].command, C::TimeSyncResponse);
  EXPECT_EQ(answers[0].requestId, 42u);
  EXPECT_EQ(answers[0].t1, 123456u);
  EXPECT_EQ(answers[0].t2, before);  // the manual clock stands still
  EXPECT_EQ(answers[0].t3, before);
}

TEST_F(TwoEnginesTest, VideoInfoWhileIdleSendsNothing) {
  EXPECT_FALSE(b_->SetVideoInfoEnabled(true));
  ASSERT_TRUE(link_.WaitIdle());
  EXPECT_TRUE(link_.Sent(1).empty());
}

TEST_F(TwoEnginesTest, InvalidPayloadsAreHandledAndDropped) {
  const std::vector<uint8_t> junk = {1, 2, 3};
  EXPECT_TRUE(b_->HandleNetworkPacket(Network::kControlCommandPacketType, junk, false, {}));
  EXPECT_TRUE(b_->HandleNetworkPacket(Network::kPointerInputPacketType, junk, false, {}));
  EXPECT_TRUE(b_->HandleNetworkPacket(Network::kCursorDataPacketType, junk, false, {}));
  EXPECT_FALSE(b_->HandleNetworkPacket(Network::kMediaHandshakePacketType, junk, false, {}));
  ASSERT_TRUE(link_.WaitIdle());
  EXPECT_TRUE(link_.Sent(1).empty());
}

}  // namespace
}  // namespace ZolmarenScreen::ShareScreen
