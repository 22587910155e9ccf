// RTP and RTCP views, feedback messages, and the RTCP handlers of a track:
// sender reports, the receiving session and the PLI handler.
#include <gtest/gtest.h>

#include "platform/Clock.h"
#include "rtc/PliHandler.h"
#include "rtc/RtcpReceivingSession.h"
#include "rtc/RtcpSrReporter.h"
#include "rtc/Rtp.h"
#include "rtc/RtpPacketizer.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;
using ZolmarenScreen::Platform::ManualClock;
using ZolmarenScreen::Platform::ScopedClockOverride;
using ZolmarenScreen::Platform::WallTime;

// Checks the RTP and RTCP views by laying them over raw bytes, then drives the handlers with
// packets built through those same views. Layout tests compare against byte lists made by this
// helper, so a mistake shared by a setter and its getter still shows. Handler tests pass a message
// vector in and look at two results: what is left in the vector, and what came out through the
// send callback. Tests that depend on time run on a manual clock, which moves only when they
// advance it.
binary B(std::initializer_list<int> values) {
  binary bytes;
  for (int value : values) bytes.push_back(byte(uint8_t(value)));
  return bytes;
}

TEST(RtpHeaderTest, ReadsEveryField) {
  // V=2, P=0, X=1, CC=2, M=1, PT=96, seq 0xBEEF, ts 0x01020304, SSRC 0xAABBCCDD,
  // two CSRCs, a one-word extension, then the payload.
  const binary packet = B({0x92, 0xE0, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04, 0xAA, 0xBB, 0xCC, 0xDD,
                           0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02,  // CSRCs
                           0xBE, 0xDE, 0x00, 0x01, 0x10, 0x20, 0x30, 0x40,  // extension
                           0x65, 0x88});
  // The view is a cast without a copy, so `packet` must outlive `header`, and the getters have to
  // convert from network byte order.
  const auto* header = reinterpret_cast<const RtpHeader*>(packet.data());
  EXPECT_EQ(header->version(), 2);
  EXPECT_FALSE(header->padding());
  EXPECT_TRUE(header->extension());
  EXPECT_EQ(header->csrcCount(), 2);
  EXPECT_TRUE(header->marker());
  EXPECT_EQ(header->payloadType(), 96);
  EXPECT_EQ(header->seqNumber(), 0xBEEF);
  EXPECT_EQ(header->timestamp(), 0x01020304u);
  EXPECT_EQ(header->ssrc(), 0xAABBCCDDu);
  EXPECT_EQ(header->csrc(1), 2u);
  // 12 fixed bytes plus two CSRCs of 4 bytes; the extension is not part of this size.
  EXPECT_EQ(header->getSize(), 20u);
  ASSERT_NE(header->getExtensionHeader(), nullptr);
  EXPECT_EQ(header->getExtensionHeader()->profileSpecificId(), 0xBEDE);
  // 4 bytes of profile and length, plus the one word that the length field announces. The body
  // therefore starts at 20 + 8 = 28.
  EXPECT_EQ(header->getExtensionHeaderSize(), 8u);
  EXPECT_EQ(header->getBodyOffset(), 28u);
  EXPECT_EQ(uint8_t(header->getBody()[0]), 0x65);

  // The write direction: `built` starts zeroed and preparePacket sets the version, giving 0x80.
  // Marker and payload type share the second byte, 0x80 | 96 = 0xE0, so neither setter may wipe
  // the other's bits.
  binary built(12);
  auto* writable = reinterpret_cast<RtpHeader*>(built.data());
  writable->preparePacket();
  writable->setPayloadType(96);
  writable->setMarker(true);
  writable->setSeqNumber(0xBEEF);
  writable->setTimestamp(0x01020304);
  writable->setSsrc(0xAABBCCDD);
  EXPECT_EQ(built, B({0x80, 0xE0, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04, 0xAA, 0xBB, 0xCC, 0xDD}));
}

// Generic NACK items (RFC 4585 6.2.1): a packet id and the 16 after it.
TEST(RtcpNackTest, BuildAndRead) {
  struct Case {
    std::vector<uint16_t> missing;
    std::vector<std::pair<uint16_t, uint16_t>> items;  // pid, blp
  };
  // Bit n of the mask stands for pid + n + 1. With pid 5, packet 6 is bit 0 and 21 is bit 15,
  // giving 0x8001, while 22 is one past the mask and needs its own item. Distances are taken
  // modulo 65536: from 65534, the numbers 65535, 0 and 1 are bits 0 to 2, giving 7.
  const std::vector<Case> cases = {
      {{5}, {{5, 0x0000}}},
      {{5, 6, 21}, {{5, 0x8001}}},
      {{5, 22}, {{5, 0x0000}, {22, 0x0000}}},
      {{65534, 65535, 0, 1}, {{65534, 0x0007}}},  // one item across the wrap
      {{100, 99}, {{100, 0x0000}, {99, 0x0000}}},  // an earlier number starts a new item
  };
  for (const Case& c : cases) {
    const binary packet = MakeNackPacket(0x01020304, c.missing);
    ASSERT_EQ(packet.size(), RtcpNack::Size(unsigned(c.items.size())));
    const auto* nack = reinterpret_cast<const RtcpNack*>(packet.data());
    EXPECT_EQ(nack->header.header.version(), 2);
    EXPECT_EQ(nack->header.header.payloadType(), 205);
    // In feedback packets the report count bits hold the message format; 1 is the generic NACK.
    EXPECT_EQ(nack->header.header.reportCount(), 1);
    EXPECT_EQ(nack->header.header.lengthInBytes(), packet.size());
    EXPECT_EQ(nack->header.getMediaSourceSSRC(), 0x01020304u);
    ASSERT_EQ(nack->getSeqNoCount(), c.items.size());
    std::vector<uint16_t> named;
    for (unsigned i = 0; i < c.items.size(); ++i) {
      EXPECT_EQ(nack->getPart(i)->getPid(), c.items[i].first);
      EXPECT_EQ(nack->getPart(i)->getBlp(), c.items[i].second);
      for (uint16_t sequence : nack->getPart(i)->getSequenceNumbers()) named.push_back(sequence);
    }
    // Expanding the items must give back the input in the same order, with nothing added or
    // dropped.
    EXPECT_EQ(named, c.missing);
  }
}

TEST(RtcpFeedbackTest, PliAndFirLayout) {
  binary pli(RtcpPli::Size());
  reinterpret_cast<RtcpPli*>(pli.data())->preparePacket(0x11111111, 0x22222222);
  // The length field counts 32-bit words minus one: 12 bytes give 2, and the 20 bytes of the FIR
  // below give 4. The low bits of the first byte are the format, 1 for PLI and 4 for FIR.
  EXPECT_EQ(pli, B({0x81, 206, 0x00, 0x02, 0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22}));
  binary fir(RtcpFir::Size());
  reinterpret_cast<RtcpFir*>(fir.data())->preparePacket(0x11111111, 0x22222222, 7);
  // A FIR leaves the media SSRC of the common header at zero and names its target in the entry
  // that follows, next to the sequence number 7.
  EXPECT_EQ(fir, B({0x84, 206, 0x00, 0x04, 0x11, 0x11, 0x11, 0x11, 0, 0, 0, 0, 0x22, 0x22, 0x22, 0x22, 7, 0, 0, 0}));
}

TEST(RtcpReportTest, ReportBlockFields) {
  binary rr(RtcpRr::Size(1));
  auto* report = reinterpret_cast<RtcpRr*>(rr.data());
  report->preparePacket(9, 1);
  // 25 lost out of 100 is stored as a fraction of 256, so 25 * 256 / 100 = 64. The delay is in
  // units of 1/65536 second, which makes 65536 one second.
  report->getReportBlock(0)->preparePacket(0xABCD, 25, 100, 0x1234, 3, 0, 0x55667788, 65536);
  EXPECT_EQ(report->header.lengthInBytes(), rr.size());
  EXPECT_EQ(report->header.reportCount(), 1);
  const RtcpReportBlock* block = report->getReportBlock(0);
  EXPECT_EQ(block->getSSRC(), 0xABCDu);
  EXPECT_EQ(block->getFractionLost(), 64);  // a quarter
  EXPECT_EQ(block->getPacketsLostCount(), 25);
  EXPECT_EQ(block->getSeqNoCycles(), 3);
  EXPECT_EQ(block->getHighestSeqNo(), 0x1234);
  EXPECT_EQ(block->getNTPOfSR(), 0x55667788u);
  EXPECT_EQ(block->getDelaySinceSR(), 65536u);
}

// Walks the packets of a compound RTCP message.
std::vector<const RtcpHeader*> Packets(const message_ptr& message) {
  std::vector<const RtcpHeader*> result;
  size_t offset = 0;
  // Four bytes are enough to read the length, and that length includes the header itself, so the
  // offset grows with each packet and the loop ends.
  while (offset + 4 <= message->size()) {
    const auto* header = reinterpret_cast<const RtcpHeader*>(message->data() + offset);
    result.push_back(header);
    offset += header->lengthInBytes();
  }
  // Fails if a length field runs past the end of the message or leaves bytes over.
  EXPECT_EQ(offset, message->size());
  return result;
}

class RtcpHandlersTest : public ::testing::Test {
 protected:
  // Must be declared before the override, which refers to it; members are destroyed in reverse
  // order, so the override goes first.
  ManualClock clock_{WallTime{std::chrono::seconds(1700000000)}};
  ScopedClockOverride clockOverride_{clock_};
};

// A sender report with the CNAME goes out with the first packets and then
// about once a second, counting packets and payload bytes; its RTP time is
// the stream's time at that instant.
TEST_F(RtcpHandlersTest, SenderReports) {
  auto config = std::make_shared<RtpPacketizationConfig>(0xCAFE, "zolmaren-screen-video", 96, 90000);
  auto packetizer = std::make_shared<RtpPacketizer>(config);
  auto reporter = std::make_shared<RtcpSrReporter>(config);
  packetizer->addToChain(reporter);
  message_vector sent;
  const message_callback send = [&](message_ptr message) { sent.push_back(std::move(message)); };
  // Each call is one frame and one RTP packet. That packet stays in `frame`, so `sent` holds
  // nothing but the reports.
  auto sendFrame = [&](uint32_t timestamp, size_t bytes) {
    message_vector frame{make_message(binary(bytes, byte{1}), Message::Binary, 0, std::make_shared<FrameInfo>(timestamp))};
    packetizer->outgoingChain(frame, send);
  };

  sendFrame(1000, 100);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0]->type, Message::Control);
  auto packets = Packets(sent[0]);
  ASSERT_EQ(packets.size(), 2u);
  const auto* sr = reinterpret_cast<const RtcpSr*>(packets[0]);
  EXPECT_EQ(sr->header.payloadType(), 200);
  EXPECT_EQ(sr->senderSSRC(), 0xCAFEu);
  EXPECT_EQ(sr->packetCount(), 1u);
  EXPECT_EQ(sr->octetCount(), 100u);
  EXPECT_EQ(sr->rtpTimestamp(), 1000u);
  // NTP counts seconds from 1900, Unix time from 1970; 2208988800 is the difference. The upper 32
  // bits are whole seconds.
  EXPECT_EQ(sr->ntpTimestamp() >> 32, 1700000000ull + 2208988800ull);
  const auto* sdes = reinterpret_cast<const RtcpSdes*>(packets[1]);
  EXPECT_EQ(sdes->header.payloadType(), 202);
  EXPECT_EQ(sdes->ssrc(), 0xCAFEu);
  // Skips the 4-byte header and the SSRC to the first item: type 1 for CNAME, a length byte, then
  // the text without a terminator.
  const auto* item = reinterpret_cast<const uint8_t*>(sdes) + 8;
  EXPECT_EQ(item[0], 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(item + 2), item[1]), "zolmaren-screen-video");

  // Timestamps follow the clock at 90 ticks per millisecond: 45000 after 500 ms, 99000 after 1100
  // ms.
  clock_.Advance(500ms);
  sendFrame(1000 + 45000, 50);
  EXPECT_EQ(sent.size(), 1u);  // not yet a second
  clock_.Advance(600ms);
  sendFrame(1000 + 99000, 50);
  ASSERT_EQ(sent.size(), 2u);
  sr = reinterpret_cast<const RtcpSr*>(sent[1]->data());
  // The totals include the frame at 500 ms that caused no report: 100 + 50 + 50 = 200 bytes.
  EXPECT_EQ(sr->packetCount(), 3u);
  EXPECT_EQ(sr->octetCount(), 200u);
  clock_.Advance(20ms);
  // Only 20 ms have passed since the last report, so without this request the next frame would not
  // bring one.
  reporter->setNeedsToReport();
  // Repeats the previous timestamp although the clock has moved. The report must add the elapsed
  // time itself: 20 ms * 90 = 1800 ticks.
  sendFrame(1000 + 99000, 10);
  ASSERT_EQ(sent.size(), 3u);
  // 20 ms after the frame's timestamp was first sent.
  EXPECT_EQ(reinterpret_cast<const RtcpSr*>(sent[2]->data())->rtpTimestamp(), 1000u + 99000u + 1800u);
}

// The smallest packet with a body: the fixed header and one payload byte.
message_ptr RtpPacket(uint32_t ssrc, uint16_t sequence) {
  auto message = make_message(RtpHeader::kMinSize + 1);
  auto* header = reinterpret_cast<RtpHeader*>(message->data());
  header->preparePacket();
  header->setPayloadType(96);
  header->setSeqNumber(sequence);
  header->setSsrc(ssrc);
  return message;
}

// The receiving session answers a sender report with a receiver report about
// the stream, and asks for key frames with a PLI naming the stream's SSRC.
TEST_F(RtcpHandlersTest, ReceivingSession) {
  auto session = std::make_shared<RtcpReceivingSession>();
  message_vector sent;
  const message_callback send = [&](message_ptr message) { sent.push_back(std::move(message)); };
  // A PLI has to name a media SSRC, and the session learns it only from received packets, so the
  // request is refused and nothing is sent.
  EXPECT_FALSE(session->requestKeyframe(send));  // no stream yet
  EXPECT_TRUE(sent.empty());

  // 65534, 65535, 1, 2 across the wrap: 0 is lost.
  message_vector messages;
  for (uint16_t sequence : {uint16_t(65534), uint16_t(65535), uint16_t(1), uint16_t(2)}) {
    messages.push_back(RtpPacket(0xFEED, sequence));
  }
  session->incoming(messages, send);
  EXPECT_EQ(messages.size(), 4u);  // RTP passes
  EXPECT_TRUE(sent.empty());

  auto srMessage = make_message(RtcpSr::Size(0), Message::Control);
  auto* sr = reinterpret_cast<RtcpSr*>(srMessage->data());
  sr->preparePacket(0xFEED, 0);
  // The report block returns only the middle 32 bits of this time: dropping 0x1122 at the top and
  // 0x7788 at the bottom leaves 0x33445566.
  sr->setNtpTimestamp(0x1122334455667788ull);
  messages = {srMessage};
  session->incoming(messages, send);
  EXPECT_TRUE(messages.empty());  // RTCP is consumed
  ASSERT_EQ(sent.size(), 1u);
  const auto* rr = reinterpret_cast<const RtcpRr*>(sent[0]->data());
  EXPECT_EQ(rr->header.payloadType(), 201);
  EXPECT_EQ(rr->senderSSRC(), session->localSsrc());
  ASSERT_EQ(rr->header.reportCount(), 1);
  const RtcpReportBlock* block = rr->getReportBlock(0);
  EXPECT_EQ(block->getSSRC(), 0xFEEDu);
  EXPECT_EQ(block->getHighestSeqNo(), 2);
  // One wrap makes the extended highest number 65536 + 2 = 65538. From 65534 to there 5 packets
  // were expected and 4 came, so 1 is lost.
  EXPECT_EQ(block->getSeqNoCycles(), 1);
  EXPECT_EQ(block->getPacketsLostCount(), 1);
  EXPECT_EQ(block->getNTPOfSR(), 0x33445566u);

  sent.clear();
  EXPECT_TRUE(session->requestKeyframe(send));
  ASSERT_EQ(sent.size(), 1u);
  const auto* pli = reinterpret_cast<const RtcpPli*>(sent[0]->data());
  EXPECT_EQ(pli->header.header.payloadType(), 206);
  EXPECT_EQ(pli->header.header.reportCount(), 1);
  EXPECT_EQ(pli->header.getMediaSourceSSRC(), 0xFEEDu);
}

TEST(PliHandlerTest, PliAndFirCallBack) {
  int calls = 0;
  auto handler = std::make_shared<PliHandler>([&] { ++calls; });
  // Three packets back to back, each written at the sum of the sizes before it. The empty receiver
  // report in front makes the handler walk past a packet that is no key frame request.
  binary compound(RtcpRr::Size(0) + RtcpPli::Size() + RtcpFir::Size());
  reinterpret_cast<RtcpRr*>(compound.data())->preparePacket(1, 0);
  reinterpret_cast<RtcpPli*>(compound.data() + RtcpRr::Size(0))->preparePacket(1, 2);
  reinterpret_cast<RtcpFir*>(compound.data() + RtcpRr::Size(0) + RtcpPli::Size())->preparePacket(1, 2, 1);
  // `compound` is copied because the truncated case below reuses it. The RTP packet and the NACK
  // must not call back, which leaves one call for the PLI and one for the FIR.
  message_vector messages{make_message(binary(compound), Message::Control), RtpPacket(2, 1),
                          make_message(MakeNackPacket(2, {1}), Message::Control)};
  handler->incoming(messages, nullptr);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(messages.size(), 3u);  // everything passes on

  // A truncated feedback packet is not read.
  binary truncated = compound;
  // Keeps the receiver report and the first 8 of the PLI's 12 bytes. The PLI header is complete
  // and still claims the full length, so the handler has to compare that length with the bytes
  // present.
  truncated.resize(RtcpRr::Size(0) + 8);
  messages = {make_message(std::move(truncated), Message::Control)};
  handler->incoming(messages, nullptr);
  EXPECT_EQ(calls, 2);
}

// Outgoing messages run through the chain in order, incoming ones in reverse,
// and any step may send straight out.
TEST(MediaHandlerChainTest, Order) {
  struct Step : MediaHandler {
    Step(std::string name, std::string& trace) : name(std::move(name)), trace(trace) {}
    void outgoing(message_vector&, const message_callback& send) override {
      trace += "out:" + name + " ";
      send(make_message_from_string(name));
    }
    void incoming(message_vector&, const message_callback&) override { trace += "in:" + name + " "; }
    std::string name;
    // A reference, so the three steps append to one string and their order can be read from it;
    // the string must outlive them.
    std::string& trace;
  };
  std::string trace;
  auto first = std::make_shared<Step>("a", trace);
  first->addToChain(std::make_shared<Step>("b", trace));
  // Also added through `first`, yet it must land behind "b" at the end of the chain, not directly
  // after "a".
  first->addToChain(std::make_shared<Step>("c", trace));
  message_vector messages;
  int sent = 0;
  // The vector is empty, and the steps are still expected to run; the three sends come straight
  // from their own `outgoing`.
  first->outgoingChain(messages, [&](message_ptr) { ++sent; });
  first->incomingChain(messages, [](message_ptr) {});
  EXPECT_EQ(trace, "out:a out:b out:c in:c in:b in:a ");
  EXPECT_EQ(sent, 3);
}

}  // namespace
}  // namespace rtc
