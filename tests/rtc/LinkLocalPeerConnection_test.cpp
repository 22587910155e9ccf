// Two peer connections in two network namespaces joined by a veth pair made
// by the test, on IPv6 link-local addresses with their zones: the way two
// machines on one link meet.
#include <gtest/gtest.h>
#include <net/if.h>

#include "tests/rtc/RtcTestPeers.h"

using namespace ZolmarenScreen::Testing;

namespace {

// Gives every candidate address of `sdp` the zone "%<zone>", as a peer that
// rewrites candidates for its own link does.
std::string WithCandidateZone(const std::string& sdp, const std::string& zone) {
  std::string out;
  size_t start = 0;
  while (start < sdp.size()) {
    size_t end = sdp.find("\r\n", start);
    if (end == std::string::npos) end = sdp.size();
    std::string line = sdp.substr(start, end - start);
    if (line.rfind("a=candidate:", 0) == 0) {
      rtc::Candidate candidate(line);
      const std::string address = candidate.address().value_or("");
      const size_t at = line.find(" " + address + " ");
      if (at != std::string::npos) line.replace(at + 1, address.size(), address + "%" + zone);
    }
    out += line + "\r\n";
    start = end + 2;
  }
  return out;
}

}  // namespace

TEST(LinkLocalPeerConnection, ConnectsAcrossAVethPairOnLinkLocalAddresses) {
  VethPair veth;
  if (!veth.Available()) GTEST_SKIP() << "network namespaces need root";

  enum class Zone { None, OwnIndex, ForeignName };
  for (Zone zone : {Zone::None, Zone::OwnIndex, Zone::ForeignName}) {
    SCOPED_TRACE(zone == Zone::None       ? "candidates without zone"
                 : zone == Zone::OwnIndex ? "candidates with the receiver's interface index"
                                          : "candidates with an interface name the receiver lacks");
    // The name a peer gives its own interface, which this machine does not have.
    const std::string foreign = "zmnosuch0";
    auto rezone = [&](const std::string& sdp, unsigned int ownIndex) {
      if (zone == Zone::None) return sdp;
      return WithCandidateZone(sdp, zone == Zone::OwnIndex ? std::to_string(ownIndex) : foreign);
    };
    std::unique_ptr<TestPeer> a, b;
    unsigned int indexA = 0, indexB = 0;
    std::string offer, answer;
    {
      // libnice binds its socket while gathering: inside the namespace.
      ScopedNetns in(veth.NamespaceA());
      ASSERT_TRUE(in.Entered());
      indexA = if_nametoindex(veth.InterfaceA().c_str());
      a = std::make_unique<TestPeer>(veth.LinkLocalA() + "%" + veth.InterfaceA());
      a->localTrack = a->pc->addTrack(H264Video(42));
      offer = Gather(*a->pc, rtc::Description::Type::Offer);
    }
    ASSERT_FALSE(offer.empty());
    EXPECT_NE(offer.find(" " + veth.LinkLocalA() + " "), std::string::npos) << offer;
    {
      ScopedNetns in(veth.NamespaceB());
      ASSERT_TRUE(in.Entered());
      indexB = if_nametoindex(veth.InterfaceB().c_str());
      b = std::make_unique<TestPeer>(veth.LinkLocalB() + "%" + std::to_string(indexB));
      b->pc->setRemoteDescription(rtc::Description(rezone(offer, indexB), rtc::Description::Type::Offer));
      answer = Gather(*b->pc, rtc::Description::Type::Answer);
    }
    ASSERT_FALSE(answer.empty());
    a->pc->setRemoteDescription(rtc::Description(rezone(answer, indexA), rtc::Description::Type::Answer));

    ASSERT_TRUE(WaitConnected(*a, *b));
    rtc::Candidate local, remote;
    ASSERT_TRUE(a->pc->getSelectedCandidatePair(&local, &remote));
    EXPECT_EQ(local.address().value_or(""), veth.LinkLocalA());
    EXPECT_EQ(remote.address().value_or(""), veth.LinkLocalB());
    // The pair forms on the signalled candidates, not later on one learned
    // from the peer's checks.
    EXPECT_EQ(remote.type(), rtc::Candidate::Type::Host);
    ASSERT_TRUE(b->pc->getSelectedCandidatePair(&local, &remote));
    EXPECT_EQ(local.address().value_or(""), veth.LinkLocalB());
    EXPECT_EQ(remote.address().value_or(""), veth.LinkLocalA());
    EXPECT_EQ(remote.type(), rtc::Candidate::Type::Host);

    ASSERT_TRUE(a->channel->send(std::string("over the link")));
    ASSERT_TRUE(b->channel->send(std::string("and back")));
    EXPECT_TRUE(WaitFor([&] { return a->inbox.Count() == 1 && b->inbox.Count() == 1; }, std::chrono::seconds(5)));
    EXPECT_TRUE(WaitFor([&] { return b->RemoteTrack() && b->RemoteTrack()->isOpen(); }, std::chrono::seconds(5)));
  }
}
