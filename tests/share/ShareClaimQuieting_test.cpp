// The memory of hosts whose negotiations keep ending without a stream, on the
// manual clock: two ends in a row quiet a host for 30 s, each further end
// doubles it up to 10 minutes, a stream started forgets it all, and a host is
// named by its address.

#include "share/ShareClaimQuieting.h"

#include <gtest/gtest.h>

#include <vector>

namespace ZolmarenScreen::Share {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class ShareClaimQuietingTest : public ::testing::Test {
 protected:
  Platform::ManualClock clock;
  Platform::ScopedClockOverride clockOverride{clock};
  ShareClaimQuieting quieting;
};

// Each end comes right after the quiet of the one before it ran out, as a
// host that starts over as soon as it is heard again.
TEST_F(ShareClaimQuietingTest, EachEndInARowQuietsTheHostTwiceAsLongUpToTenMinutes) {
  const std::vector<seconds> expected = {seconds(0),   seconds(30),  seconds(60),  seconds(120),
                                         seconds(240), seconds(480), seconds(600), seconds(600)};
  for (size_t end = 0; end < expected.size(); ++end) {
    EXPECT_EQ(quieting.QuietFor("fd00::7"), milliseconds(0)) << "before end " << end + 1;
    EXPECT_EQ(quieting.EndedWithoutStream("fd00::7"), expected[end]) << "end " << end + 1;
    EXPECT_EQ(quieting.QuietFor("fd00::7"), expected[end]) << "after end " << end + 1;
    if (expected[end] > seconds(0)) {
      clock.Advance(expected[end] - milliseconds(1));
      EXPECT_EQ(quieting.QuietFor("fd00::7"), milliseconds(1)) << "a moment before the quiet of end " << end + 1
                                                               << " runs out";
      clock.Advance(milliseconds(1));
    }
    clock.Advance(seconds(10));  // the next negotiation, up to its deadline
  }
}

TEST_F(ShareClaimQuietingTest, AStreamStartedForgetsTheEndsBeforeIt) {
  quieting.EndedWithoutStream("fd00::7");
  quieting.StreamStarted("fd00::7");
  EXPECT_EQ(quieting.EndedWithoutStream("fd00::7"), milliseconds(0));
  EXPECT_EQ(quieting.EndedWithoutStream("fd00::7"), seconds(30));
  quieting.StreamStarted("fd00::7");
  EXPECT_EQ(quieting.QuietFor("fd00::7"), milliseconds(0));
  EXPECT_EQ(quieting.EndedWithoutStream("fd00::7"), milliseconds(0));
}

TEST_F(ShareClaimQuietingTest, AHostIsNamedByItsAddressAlone) {
  struct Case {
    const char* asked;
    bool quiet;
  };
  // The quieted host was seen as fe80::7 on eth1.
  const Case cases[] = {
      {"fe80::7%eth1", true},   // the same host, whatever port it connects from next
      {"fe80::7", true},        // the same address without its zone
      {"fe80::7%eth2", false},  // the same address on another link: another host
      {"fe80::8%eth1", false},  // another host on the link
      {"", false},
  };
  quieting.EndedWithoutStream("fe80::7%eth1");
  quieting.EndedWithoutStream("fe80::7%eth1");
  for (const auto& c : cases) EXPECT_EQ(quieting.QuietFor(c.asked) > milliseconds(0), c.quiet) << c.asked;
}

TEST_F(ShareClaimQuietingTest, AnEndLongAgoIsNotInARowWithTheNext) {
  quieting.EndedWithoutStream("fd00::7");
  clock.Advance(seconds(599));
  EXPECT_EQ(quieting.EndedWithoutStream("fd00::7"), seconds(30)) << "within 10 minutes: in a row";
  clock.Advance(seconds(30 + 600));
  EXPECT_EQ(quieting.EndedWithoutStream("fd00::7"), milliseconds(0)) << "10 minutes after its quiet ran out";
  EXPECT_EQ(quieting.EndedWithoutStream(""), milliseconds(0));
}

}  // namespace
}  // namespace ZolmarenScreen::Share
