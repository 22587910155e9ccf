// SRTP and SRTCP as the media needs them: the NACK responder may protect the
// same packet again, the receiver keeps a 1024-packet replay window.
#include "rtc/detail/SrtpSession.h"

#include <gtest/gtest.h>

using rtc::detail::SrtpSession;

namespace {

std::vector<uint8_t> Key(uint8_t seed) {
  std::vector<uint8_t> key(30);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed * 31 + i);
  return key;
}

std::vector<uint8_t> Rtp(uint16_t sequence, size_t payload = 200) {
  std::vector<uint8_t> packet(12 + payload, 0xAB);
  packet[0] = 0x80;
  packet[1] = 96;
  packet[2] = sequence >> 8;
  packet[3] = sequence & 0xFF;
  packet[8] = 0x11;
  packet[11] = 0x22;
  for (size_t i = 12; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i + sequence);
  return packet;
}

struct Pair {
  std::unique_ptr<SrtpSession> sender = SrtpSession::Create(Key(1), Key(2));
  std::unique_ptr<SrtpSession> receiver = SrtpSession::Create(Key(2), Key(1));
  std::vector<uint8_t> Protect(uint16_t sequence) {
    auto packet = Rtp(sequence);
    EXPECT_TRUE(sender->ProtectRtp(packet));
    return packet;
  }
};

}  // namespace

TEST(SrtpSession, RoundTripsRtpAndRtcp) {
  Pair pair;
  ASSERT_TRUE(pair.sender && pair.receiver);
  auto packet = pair.Protect(1);
  EXPECT_EQ(packet.size(), Rtp(1).size() + 10);  // 80-bit tag
  EXPECT_NE(packet, Rtp(1));
  ASSERT_TRUE(pair.receiver->UnprotectRtp(packet));
  EXPECT_EQ(packet, Rtp(1));

  // PLI (RFC 4585), both directions share the master keys of their sender.
  std::vector<uint8_t> pli = {0x81, 206, 0, 2, 0, 0, 0, 1, 0x12, 0x34, 0x56, 0x78};
  auto rtcp = pli;
  ASSERT_TRUE(pair.receiver->ProtectRtcp(rtcp));
  ASSERT_TRUE(pair.sender->UnprotectRtcp(rtcp));
  EXPECT_EQ(rtcp, pli);
}

TEST(SrtpSession, ResendsAreProtectedAgainAndTheReplayWindowHolds1024Packets) {
  Pair pair;
  // A packet protected twice (a NACK resend) is accepted once the first copy was lost...
  auto first = pair.Protect(5000);
  auto resent = pair.Protect(5000);
  EXPECT_EQ(first, resent);
  ASSERT_TRUE(pair.receiver->UnprotectRtp(resent));
  // ...and a second copy of a packet already received is a replay.
  EXPECT_FALSE(pair.receiver->UnprotectRtp(first));

  // Late packets inside the window are accepted, older ones are not.
  std::vector<std::vector<uint8_t>> sent;
  for (uint16_t sequence = 5001; sequence <= 7000; ++sequence) sent.push_back(pair.Protect(sequence));
  auto newest = sent.back();
  ASSERT_TRUE(pair.receiver->UnprotectRtp(newest));  // 7000
  auto inside = sent[7000 - 1000 - 5001];           // 6000: 1000 behind
  EXPECT_TRUE(pair.receiver->UnprotectRtp(inside));
  auto outside = sent[7000 - 1100 - 5001];          // 5900: 1100 behind
  EXPECT_FALSE(pair.receiver->UnprotectRtp(outside));
}

TEST(SrtpSession, TamperedOrMalformedPacketsAreRejected) {
  Pair pair;
  auto packet = pair.Protect(9);
  packet[20] ^= 1;
  EXPECT_FALSE(pair.receiver->UnprotectRtp(packet));
  auto tag = pair.Protect(10);
  tag.back() ^= 0x80;
  EXPECT_FALSE(pair.receiver->UnprotectRtp(tag));
  std::vector<uint8_t> shortPacket = {0x80, 96, 0, 1};
  EXPECT_FALSE(pair.receiver->UnprotectRtp(shortPacket));
  EXPECT_FALSE(pair.sender->ProtectRtp(shortPacket));
  std::vector<uint8_t> shortRtcp = {0x81, 200, 0};
  EXPECT_FALSE(pair.receiver->UnprotectRtcp(shortRtcp));
  // Keys of the wrong length give no session.
  EXPECT_FALSE(SrtpSession::Create(std::vector<uint8_t>(16), Key(1)));
}

TEST(SrtpSession, DemultiplexesAsRfc7983Says) {
  EXPECT_TRUE(rtc::detail::IsDtls(22));   // handshake
  EXPECT_TRUE(rtc::detail::IsDtls(23));   // application data
  EXPECT_FALSE(rtc::detail::IsDtls(0));   // STUN
  EXPECT_FALSE(rtc::detail::IsDtls(64));  // TURN channel
  EXPECT_TRUE(rtc::detail::IsRtpOrRtcp(0x80));
  EXPECT_TRUE(rtc::detail::IsRtpOrRtcp(191));
  EXPECT_FALSE(rtc::detail::IsRtpOrRtcp(192));
  const uint8_t sr[2] = {0x80, 200}, rtp[2] = {0x80, 96}, marked[2] = {0x80, 0x80 | 96};
  EXPECT_TRUE(rtc::detail::IsRtcpPacket(sr, 2));
  EXPECT_FALSE(rtc::detail::IsRtcpPacket(rtp, 2));
  EXPECT_FALSE(rtc::detail::IsRtcpPacket(marked, 2));
}
