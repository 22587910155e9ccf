// Two peer connections in two network namespaces joined by a veth pair made
// by the test, on IPv6 link-local addresses with their zones: the way two
// machines on one link meet.
#include <gtest/gtest.h>
#include <net/if.h>

#include "tests/rtc/RtcTestPeers.h"

using namespace ZolmarenScreen::Testing;

namespace {

// Gives every candidate address of `sdp` the zone "%<index>", as a peer that
// rewrites candidates for its own link does.
std::string WithCandidateZone(const std::string& sdp, unsigned int index) {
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
      if (at != std::string::npos) line.replace(at + 1, address.size(), address + "%" + std::to_string(index));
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

  for (bool zonedCandidates : {false, true}) {
    SCOPED_TRACE(zonedCandidates ? "candidates with a numeric zone" : "candidates without zone");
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
      b->pc->setRemoteDescription(
          rtc::Description(zonedCandidates ? WithCandidateZone(offer, indexB) : offer, rtc::Description::Type::Offer));
      answer = Gather(*b->pc, rtc::Description::Type::Answer);
    }
    ASSERT_FALSE(answer.empty());
    a->pc->setRemoteDescription(
        rtc::Description(zonedCandidates ? WithCandidateZone(answer, indexA) : answer, rtc::Description::Type::Answer));

    ASSERT_TRUE(WaitConnected(*a, *b));
    rtc::Candidate local, remote;
    ASSERT_TRUE(a->pc->getSelectedCandidatePair(&local, &remote));
    EXPECT_EQ(local.address().value_or(""), veth.LinkLocalA());
    EXPECT_EQ(remote.address().value_or(""), veth.LinkLocalB());
    ASSERT_TRUE(b->pc->getSelectedCandidatePair(&local, &remote));
    EXPECT_EQ(local.address().value_or(""), veth.LinkLocalB());
    EXPECT_EQ(remote.address().value_or(""), veth.LinkLocalA());

    ASSERT_TRUE(a->channel->send(std::string("over the link")));
    ASSERT_TRUE(b->channel->send(std::string("and back")));
    EXPECT_TRUE(WaitFor([&] { return a->inbox.Count() == 1 && b->inbox.Count() == 1; }, std::chrono::seconds(5)));
    EXPECT_TRUE(WaitFor([&] { return b->RemoteTrack() && b->RemoteTrack()->isOpen(); }, std::chrono::seconds(5)));
  }
}
