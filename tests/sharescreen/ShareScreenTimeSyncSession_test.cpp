#include "sharescreen/ShareScreenTimeSyncSession.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace ZolmarenScreen::ShareScreen {
namespace {

using Kind = ShareScreenTimeSyncSession::Response::Kind;

// One exchange with a sender whose clock is `offset` ahead, a network round
// trip of `rtt` and `held` microseconds spent in the sender.
ShareScreenTimeSyncSession::Response Exchange(ShareScreenTimeSyncSession& session, uint64_t t1, int64_t offset,
                                              uint64_t rtt, uint64_t held) {
  const auto request = session.NextRequest(t1);
  if (!request) return {};
  const uint64_t t2 = uint64_t(int64_t(t1 + rtt / 2) + offset);
  return session.TakeResponse(request->requestId, t1, t2, t2 + held, t1 + rtt + held);
}

TEST(ShareScreenTimeSyncSession, PublishesTheShortestRoundTripOnlyOnceEverySampleIsIn) {
  ShareScreenTimeSyncSession session(3);
  // The sender is behind this clock; the second exchange has the shortest trip.
  struct Step {
    int64_t offset;
    uint64_t rtt;
  } steps[] = {{-250'000, 900}, {-250'040, 300}, {-249'000, 500}};
  uint64_t t1 = 1'000'000;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(session.Current().synchronized) << i;
    const auto response = Exchange(session, t1, steps[i].offset, steps[i].rtt, 70);
    ASSERT_EQ(response.kind, Kind::Counted) << i;
    EXPECT_EQ(response.count, i + 1);
    EXPECT_EQ(response.sample.rtt, steps[i].rtt);
    EXPECT_EQ(response.complete, i == 2);
    t1 += 10'000;
  }
  const auto result = session.Current();
  EXPECT_TRUE(result.synchronized);
  EXPECT_EQ(result.offsetUs, -250'040);
  EXPECT_EQ(result.roundTripUs, 300u);
  // Measured once: no further request.
  EXPECT_FALSE(session.NextRequest(t1));
}

TEST(ShareScreenTimeSyncSession, AnAnswerFromBeforeARestartCountsForNothing) {
  ShareScreenTimeSyncSession session(2);
  const auto first = session.NextRequest(100);
  ASSERT_TRUE(first);
  EXPECT_FALSE(session.NextRequest(150)) << "one request on its way at a time";
  ASSERT_EQ(session.TakeResponse(first->requestId, 100, 5'000, 5'010, 300).kind, Kind::Counted);

  // The receiver restarts while its next request is on its way.
  const auto lost = session.NextRequest(400);
  ASSERT_TRUE(lost);
  session.Reset();
  const auto next = session.NextRequest(500);
  ASSERT_TRUE(next);
  EXPECT_NE(next->requestId, lost->requestId);
  EXPECT_EQ(next->sampleNumber, 1u) << "the sample taken before the restart is gone";
  const auto late = session.TakeResponse(lost->requestId, 400, 5'300, 5'310, 600);
  EXPECT_EQ(late.kind, Kind::Ignored);
  EXPECT_EQ(late.pendingRequestId, next->requestId);

  // Impossible timestamps end that request; the next one may go.
  EXPECT_EQ(session.TakeResponse(next->requestId, 500, 5'400, 5'300, 700).kind, Kind::Rejected);
  EXPECT_EQ(session.TakeResponse(next->requestId, 500, 5'400, 5'410, 700).kind, Kind::Ignored);
  EXPECT_TRUE(session.NextRequest(800));
  EXPECT_FALSE(session.Current().synchronized);
}

}  // namespace
}  // namespace ZolmarenScreen::ShareScreen
