// The memory of hosts whose negotiations keep ending without a stream, on the
// manual clock: two ends in a row quiet a host for 30 s, each further end
// doubles it up to 10 minutes, a stream started forgets it all, a listed
// device is named by its address, and every unlisted host counts as one.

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

TEST_F(ShareClaimQuietingTest, AListedDeviceIsNamedByItsAddressAlone) {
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
  quieting.SetKnownDevices({{"Seven", {"fe80::7%eth1"}}, {"Eight", {"fe80::8%eth1"}}});
  quieting.EndedWithoutStream("fe80::7%eth1");
  quieting.EndedWithoutStream("fe80::7%eth1");
  for (const auto& c : cases) EXPECT_EQ(quieting.QuietFor(c.asked) > milliseconds(0), c.quiet) << c.asked;
}

// A host on the link can take a new address for every claim: the hosts that
// discovery does not list share one count, and a listed device keeps its own,
// quieted only for its own ends.
TEST_F(ShareClaimQuietingTest, UnlistedHostsShareOneCountAndAListedDeviceKeepsItsOwn) {
  quieting.SetKnownDevices({{"Pad", {"fd00::9", "fe80::9%eth1"}}});
  EXPECT_EQ(quieting.EndedWithoutStream("fd00::1"), milliseconds(0));
  EXPECT_EQ(quieting.EndedWithoutStream("fd00::2"), seconds(30)) << "a new address is no new allowance";
  EXPECT_EQ(quieting.QuietFor("fd00::3"), seconds(30));
  EXPECT_EQ(quieting.QuietFor("fd00::9"), milliseconds(0)) << "the listed device is not quieted for them";
  EXPECT_EQ(quieting.EndedWithoutStream("fd00::9"), milliseconds(0)) << "its own first end";
  EXPECT_EQ(quieting.EndedWithoutStream("fe80::9%eth1"), milliseconds(0)) << "each address its own count";
  EXPECT_EQ(quieting.EndedWithoutStream("fd00::9"), seconds(30));
  clock.Advance(seconds(30));
  EXPECT_EQ(quieting.EndedWithoutStream("fd00::4"), seconds(60)) << "the unlisted count goes on";
  quieting.StreamStarted("fd00::5");
  EXPECT_EQ(quieting.QuietFor("fd00::1"), milliseconds(0)) << "a stream of an unlisted host forgets their count";
  EXPECT_EQ(quieting.QuietFor("fd00::9"), milliseconds(0));
  // A device no longer listed counts with the rest.
  quieting.SetKnownDevices({});
  EXPECT_EQ(quieting.EndedWithoutStream("fd00::9"), milliseconds(0));
  EXPECT_EQ(quieting.EndedWithoutStream("fd00::1"), seconds(30));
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
