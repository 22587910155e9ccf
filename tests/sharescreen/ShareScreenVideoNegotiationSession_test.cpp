/*
 * Drives a negotiation session through both of its roles with direct calls: messages, decoded
 * frame sizes and clock values go in, and the return values tell the caller what to do next. A
 * viewer is opened by the peer's Encode capabilities, takes an offer, counts decoded frames until
 * it yields VideoReady, and then takes the commit. A sender is opened locally, waits for Decode
 * capabilities and then offers its candidates in turn. Several calls carry a request id, so ids of
 * other requests are fed in as well as the right one. Times are plain numbers passed in, so no
 * test waits on a real clock.
 */
#include "sharescreen/ShareScreenVideoNegotiationSession.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ZolmarenScreen::ShareScreen {
namespace {

using Session = ShareScreenVideoNegotiationSession;
using Action = Session::CapabilitiesStep::Action;
using Kind = Session::Expiry::Kind;
using Operation = VideoNegotiationOperation;
using Direction = VideoCapabilityDirection;

// Lists H265 before H264 with limits far above the displays used here, so a side built from this
// supports both codecs and no size in these tests runs into a limit.
VideoCapabilities Capabilities(Direction direction, Operation operation = Operation::Extend) {
  VideoCapabilities c;
  c.direction = direction;
  c.operation = operation;
  for (const auto codec : {ShareScreenCodec::H265, ShareScreenCodec::H264}) {
    VideoFormatCapability f;
    f.capabilityId = codec == ShareScreenCodec::H265 ? "hevc" : "h264";
    f.codec = codec;
    f.profile = codec == ShareScreenCodec::H265 ? "main" : "high";
    f.maxWidth = f.maxHeight = 8192;
    f.maxFps = 60;
    // The ull suffix keeps the product out of signed int: 8192 * 8192 * 60 is 4,026,531,840, which
    // is more than a 32-bit int can hold.
    f.maxPixelsPerSecond = 8192ull * 8192 * 60;
    c.formats.push_back(f);
  }
  return c;
}

// The request id goes into both the message and the capabilities inside it, so the two cannot
// disagree. The capabilities come by value, which leaves the caller's own object unstamped; the
// message type stays at its default.
VideoNegotiationMessage CapabilitiesMessage(uint32_t requestId, VideoCapabilities capabilities) {
  VideoNegotiationMessage m;
  m.requestId = requestId;
  capabilities.requestId = requestId;
  m.capabilities = std::move(capabilities);
  return m;
}

// The negotiation id is derived from the epoch, so candidates of different epochs differ in both
// parts of their identity: epoch 2 gives "n2". The request id is left unset.
VideoCandidate Candidate(uint32_t epoch, uint32_t width, uint32_t height) {
  VideoCandidate c;
  c.negotiationId = "n" + std::to_string(epoch);
  c.streamEpoch = epoch;
  c.codec = ShareScreenCodec::H265;
  c.width = width;
  c.height = height;
  return c;
}

ShareScreenConfig Display(uint32_t width, uint32_t height) {
  ShareScreenConfig config;
  config.width = width;
  config.height = height;
  return config;
}

TEST(ShareScreenVideoNegotiationSession, AViewerIsOpenedBySenderCapabilitiesAndIsReadyOnItsFourthFrame) {
  Session session;
  // A viewer's capabilities open nothing; a sender's do.
  const auto fromViewer = CapabilitiesMessage(7, Capabilities(Direction::Decode));
  // Asking whether a message would open a session does not open one; only TakePeerCapabilities
  // below changes the state.
  EXPECT_FALSE(session.OpensViewerSession(fromViewer));
  EXPECT_EQ(session.TakePeerCapabilities(fromViewer, nullptr).action, Action::Ignore);
  const auto fromSender = CapabilitiesMessage(7, Capabilities(Direction::Encode));
  ASSERT_TRUE(session.OpensViewerSession(fromSender));
  const ShareScreenConfig display = Display(2560, 1440);
  // The display is passed here because this message opens the session; the ignored message above
  // gets by with a null one.
  const auto opened = session.TakePeerCapabilities(fromSender, &display);
  EXPECT_EQ(opened.action, Action::AnswerAsViewer);
  EXPECT_TRUE(opened.opened);
  EXPECT_TRUE(opened.answering);
  EXPECT_FALSE(session.OpensViewerSession(fromSender)) << "one session at a time";
  EXPECT_EQ(session.TakePeerCapabilities(CapabilitiesMessage(8, Capabilities(Direction::Encode)), &display).action,
            Action::Ignore)
      << "another request leaves the session as it is";
  // Request 8 must not have displaced the session that request 7 opened.
  EXPECT_EQ(session.RequestId(), 7u);

  // The decode probe of a session replaced while it ran is dropped.
  EXPECT_FALSE(session.TakeLocalCapabilities(6, Capabilities(Direction::Decode)));
  EXPECT_TRUE(session.TakeLocalCapabilities(7, Capabilities(Direction::Decode)));

  const VideoCandidate offered = Candidate(1, 1920, 1080);
  // An offer under a stale request id must leave no candidate behind, so the next line can still
  // put the same one on the table.
  EXPECT_FALSE(session.TakeOffer(6, offered));
  ASSERT_TRUE(session.TakeOffer(7, offered));
  ASSERT_TRUE(session.ViewerStreamFormat());
  // The stream format follows the offered candidate (1920 wide) and not the 2560 wide display the
  // session was opened with.
  EXPECT_EQ(session.ViewerStreamFormat()->width, 1920u);
  // The size matches, but the candidate on the table is H265, so a client starting with H264 finds
  // no candidate.
  EXPECT_FALSE(session.MatchStartClient(1920, 1080, ShareScreenCodec::H264).candidate);
  EXPECT_TRUE(session.MatchStartClient(1920, 1080, ShareScreenCodec::H265).candidate);

  // Frames of another size do not count; the fourth of the candidate's does, once.
  EXPECT_FALSE(session.CountDecodedFrame(1280, 720));
  // With the 1280x720 frame ignored, these are frames one to three; the call after the loop is the
  // fourth and the one that returns a message.
  for (int i = 1; i <= 3; ++i) EXPECT_FALSE(session.CountDecodedFrame(1920, 1080)) << i;
  const auto ready = session.CountDecodedFrame(1920, 1080);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->type, VideoNegotiationMessageType::VideoReady);
  EXPECT_EQ(ready->requestId, 7u);
  EXPECT_EQ(ready->decodedFrames, Session::kReadyDecodedFrames);
  EXPECT_TRUE(NamesVideoCandidate(*ready, offered));
  // VideoReady is sent once per candidate, so a fifth matching frame stays silent.
  EXPECT_FALSE(session.CountDecodedFrame(1920, 1080));

  // Only a commit that names the candidate on the table commits.
  auto commit = MakeVideoNegotiationMessage(VideoNegotiationMessageType::VideoCommit, 7, Candidate(2, 1920, 1080));
  // The request id and size are right, but epoch 2 and "n2" name another candidate. The refusal
  // must also leave the committed flag untouched.
  EXPECT_FALSE(session.CommitAsViewer(commit));
  EXPECT_FALSE(session.CurrentStatus().committed);
  commit = MakeVideoNegotiationMessage(VideoNegotiationMessageType::VideoCommit, 7, offered);
  EXPECT_TRUE(session.CommitAsViewer(commit));
  EXPECT_TRUE(session.CurrentStatus().committed);

  // End hands back the state as it was before ending, hence active here, while a second End
  // reports an inactive one.
  const auto ended = session.End();
  EXPECT_TRUE(ended.active);
  EXPECT_FALSE(session.IsActive());
  EXPECT_FALSE(session.ViewerStreamFormat());
  EXPECT_FALSE(session.End().active);
}

TEST(ShareScreenVideoNegotiationSession, ASenderOffersItsCandidatesInTurnUntilNoneIsLeft) {
  Session session;
  const uint32_t id = session.NextRequestId();
  EXPECT_NE(session.NextRequestId(), id);
  VideoCapabilities local = Capabilities(Direction::Encode);
  // Capabilities() does not set a request id, so the sender's own copy is stamped by hand to match
  // the session.
  local.requestId = id;
  session.OpenAsSender(Operation::Extend, id, Display(1920, 1080), local, false);
  EXPECT_FALSE(session.OfferCurrentCandidate()) << "nothing to offer before the viewer answers";
  // The sender's own kind of message changes nothing.
  EXPECT_EQ(session.TakePeerCapabilities(CapabilitiesMessage(id, Capabilities(Direction::Encode)), nullptr).action,
            Action::Keep);
  const auto step = session.TakePeerCapabilities(CapabilitiesMessage(id, Capabilities(Direction::Decode)), nullptr);
  ASSERT_EQ(step.action, Action::ChooseAsSender);
  // At least two candidates are needed, or the loop below would never show the step from one offer
  // to another.
  ASSERT_GE(step.candidates, 2u);

  uint32_t lastEpoch = 0;
  for (size_t i = 0; i < step.candidates; ++i) {
    const auto offer = session.OfferCurrentCandidate();
    ASSERT_TRUE(offer) << i;
    EXPECT_EQ(offer->type, VideoNegotiationMessageType::VideoOffer);
    EXPECT_EQ(offer->requestId, id);
    // Starting from zero, this demands a first epoch of at least 1 and a strictly larger one for
    // each later offer, so a late reply to an older offer cannot match a newer one.
    EXPECT_GT(offer->candidate.streamEpoch, lastEpoch);
    EXPECT_TRUE(NamesVideoCandidate(*offer, session.Snapshot().currentCandidate));
    lastEpoch = offer->candidate.streamEpoch;
    const auto next = session.NextCandidate();
    ASSERT_TRUE(next);
    // The index counts from zero, so after the last pass it equals step.candidates. That is one
    // past the end, and the next offer comes back empty.
    EXPECT_EQ(next->candidateIndex, i + 1);
  }
  EXPECT_FALSE(session.OfferCurrentCandidate());
  EXPECT_FALSE(session.CountDecodedFrame(1920, 1080)) << "a sender counts no frames";
  EXPECT_FALSE(session.CommitAsSender(id + 1));
  EXPECT_TRUE(session.CommitAsSender(id));

  session.End();
  EXPECT_FALSE(session.NextCandidate()) << "no session, no candidate";
}

TEST(ShareScreenVideoNegotiationSession, TheDeadlineEndsOnlyWhatThePeerLeftUnanswered) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing and get the session
    // as an argument.
    void (*open)(Session&);
    // Handed to Expire as the answer to whether the stream is already running.
    bool running;
    Kind kind;
    bool staysActive;
  } cases[] = {
      {"no session", [](Session&) {}, false, Kind::None, false},
      {"a sender nobody answered",
       [](Session& s) { s.OpenAsSender(Operation::Extend, 1, Display(1920, 1080), {}, false); }, false, Kind::NoAnswer,
       false},
      {"a sender that heard back",
       [](Session& s) {
         s.OpenAsSender(Operation::Extend, 1, Display(1920, 1080), Capabilities(Direction::Encode), false);
         s.TakePeerCapabilities(CapabilitiesMessage(1, Capabilities(Direction::Decode)), nullptr);
       },
       false, Kind::None, false},
      {"an answering sender before its stream",
       [](Session& s) { s.OpenAsSender(Operation::Mirror, 1, Display(1920, 1080), {}, true); }, false, Kind::Answering,
       true},
      {"an answering sender whose stream runs",
       [](Session& s) { s.OpenAsSender(Operation::Mirror, 1, Display(1920, 1080), {}, true); }, true, Kind::None, true},
      {"a remote start's viewer", [](Session& s) { s.OpenAsRemoteStartViewer(1, Display(1920, 1080)); }, false,
       Kind::None, false},
  };
  for (const auto& c : cases) {
    Session session;
    c.open(session);
    // An unset deadline counts as not passed, whatever the time.
    EXPECT_FALSE(session.DeadlinePassed(5'000)) << c.name << ": no deadline set";
    session.SetDeadline(5'000);
    EXPECT_FALSE(session.DeadlinePassed(4'999)) << c.name;
    // The limit is inclusive: 4,999 is still in time and 5,000 is already late.
    EXPECT_TRUE(session.DeadlinePassed(5'000)) << c.name;
    const auto expiry = session.Expire(c.running, 5'000);
    EXPECT_EQ(expiry.kind, c.kind) << c.name;
    // The returned state describes the session before it expired, so it reads active for NoAnswer
    // even though the session itself is then closed.
    EXPECT_EQ(expiry.state.active, c.kind != Kind::None) << c.name;
    EXPECT_EQ(session.IsActive(), c.staysActive) << c.name;
  }
}

// A session the peer began never waits past its bound, whatever deadline is
// set, and expires at it even with its stream running; the first decoded
// frame of the candidate lifts the bound and the wait with it.
TEST(ShareScreenVideoNegotiationSession, TheBoundCapsEveryWaitUntilTheFirstDecodedFrame) {
  const ShareScreenConfig display = Display(1920, 1080);
  Session session;
  session.Bound(20'000);
  EXPECT_EQ(session.BoundAt(), 0u) << "no session, no bound";
  session.TakePeerCapabilities(CapabilitiesMessage(1, Capabilities(Direction::Encode)), &display);
  session.Bound(20'000);
  session.Bound(40'000);
  EXPECT_EQ(session.BoundAt(), 20'000u) << "the first bound holds";
  // The earlier of the two limits wins: the deadline says 25,000, yet the wait is over at the
  // bound of 20,000.
  session.SetDeadline(25'000);
  EXPECT_FALSE(session.DeadlinePassed(19'999));
  EXPECT_TRUE(session.DeadlinePassed(20'000));
  // With a running stream and no bound, an answering sender expires as Kind::None in the table
  // above; the bound makes the difference here. The session survives this expiry, as the offer
  // taken next shows.
  auto expiry = session.Expire(true, 20'000);
  EXPECT_EQ(expiry.kind, Kind::Answering);
  EXPECT_TRUE(expiry.bound);

  VideoCandidate candidate;
  candidate.width = 1920;
  candidate.height = 1080;
  ASSERT_TRUE(session.TakeOffer(1, candidate));
  session.CountDecodedFrame(1280, 720);
  EXPECT_EQ(session.BoundAt(), 20'000u) << "a frame of another size";
  session.CountDecodedFrame(1920, 1080);
  EXPECT_EQ(session.BoundAt(), 0u);
  // The first matching frame clears the pending deadline along with the bound, so a new one has to
  // be set before the next expiry.
  EXPECT_FALSE(session.DeadlineSet());
  session.SetDeadline(30'000);
  expiry = session.Expire(true, 30'000);
  EXPECT_EQ(expiry.kind, Kind::None) << "a running stream past its first frame";
  EXPECT_TRUE(session.IsActive());
}

}  // namespace
}  // namespace ZolmarenScreen::ShareScreen
