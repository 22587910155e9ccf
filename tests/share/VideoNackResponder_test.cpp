// ZM_TSAN: the history is written on the sending thread and read on the receiving thread.
// Send-side NACK responder: the last 8192 packets sent, resent on request.
#include "share/ShareScreenRtpMediaHandlers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "rtc/Rtp.h"

namespace ZolmarenScreen::Share {
namespace {

rtc::message_ptr Packet(uint16_t sequence, uint8_t tag = 0) {
  auto message = rtc::make_message(rtc::RtpHeader::kMinSize + 1);
  auto* header = reinterpret_cast<rtc::RtpHeader*>(message->data());
  header->preparePacket();
  header->setPayloadType(96);
  header->setSeqNumber(sequence);
  (*message)[12] = std::byte{tag};
  return message;
}

rtc::message_ptr Nack(const std::vector<uint16_t>& sequences) {
  return rtc::make_message(rtc::MakeNackPacket(1, sequences), rtc::Message::Control);
}

struct Resent {
  std::vector<std::pair<uint16_t, uint8_t>> packets;  // sequence, tag
  rtc::message_callback Callback() {
    return [this](rtc::message_ptr message) {
      packets.emplace_back(reinterpret_cast<const rtc::RtpHeader*>(message->data())->seqNumber(),
                           uint8_t((*message)[12]));
    };
  }
};

void Send(VideoNackResponder& responder, std::vector<rtc::message_ptr> packets) {
  rtc::message_vector messages(packets.begin(), packets.end());
  const rtc::message_vector before = messages;
  responder.outgoing(messages, nullptr);
  EXPECT_EQ(messages, before);  // they pass on unchanged
}

void Receive(VideoNackResponder& responder, rtc::message_vector messages, Resent& resent) {
  const rtc::message_vector before = messages;
  responder.incoming(messages, resent.Callback());
  EXPECT_EQ(messages, before);
}

TEST(VideoNackResponderTest, ResendsNamedPacketsInOrder) {
  VideoNackResponder responder;
  std::vector<rtc::message_ptr> packets;
  for (uint16_t sequence = 65530; sequence != 10; ++sequence) packets.push_back(Packet(sequence, uint8_t(sequence)));
  auto control = Nack({1});  // control messages are not recorded
  packets.push_back(control);
  Send(responder, packets);
  Resent resent;
  Receive(responder, {Nack({65534, 65535, 0, 3}), Packet(9), Nack({20, 7})}, resent);
  EXPECT_EQ(resent.packets, (std::vector<std::pair<uint16_t, uint8_t>>{
                                {65534, 0xFE}, {65535, 0xFF}, {0, 0}, {3, 3}, {7, 7}}));
}

// The history holds 8192 packets; a packet sent again with the same sequence
// number replaces the older one.
TEST(VideoNackResponderTest, HistoryLimitAndReplacement) {
  VideoNackResponder responder;
  std::vector<rtc::message_ptr> packets;
  for (int i = 0; i < 8192 + 10; ++i) packets.push_back(Packet(uint16_t(i), 1));
  Send(responder, packets);
  Resent resent;
  Receive(responder, {Nack({9, 10, 8201, 8202})}, resent);
  EXPECT_EQ(resent.packets, (std::vector<std::pair<uint16_t, uint8_t>>{{10, 1}, {8201, 1}}));

  // Same sequence number twice: only the newer is resent, also after the
  // older left the history.
  VideoNackResponder small(4);
  Send(small, {Packet(7, 1), Packet(1), Packet(2), Packet(7, 2)});
  Send(small, {Packet(3)});  // the first 7 leaves the history
  resent.packets.clear();
  Receive(small, {Nack({7})}, resent);
  EXPECT_EQ(resent.packets, (std::vector<std::pair<uint16_t, uint8_t>>{{7, 2}}));
  Send(small, {Packet(4), Packet(5), Packet(6)});  // now the second one leaves too
  resent.packets.clear();
  Receive(small, {Nack({7})}, resent);
  EXPECT_TRUE(resent.packets.empty());
}

// Compound RTCP: the walk stops at a first packet shorter than 16 bytes or at
// a length that does not fit; a sender report before the NACK is walked past.
TEST(VideoNackResponderTest, CompoundPackets) {
  VideoNackResponder responder;
  Send(responder, {Packet(5, 5)});
  auto compound = [](size_t firstSize, std::vector<std::byte> first) {
    rtc::binary bytes = std::move(first);
    bytes.resize(firstSize);
    const rtc::binary nack = rtc::MakeNackPacket(1, {5});
    bytes.insert(bytes.end(), nack.begin(), nack.end());
    return rtc::make_message(std::move(bytes), rtc::Message::Control);
  };
  rtc::binary rr(rtc::RtcpRr::Size(0));
  reinterpret_cast<rtc::RtcpRr*>(rr.data())->preparePacket(1, 0);
  rtc::binary sr(rtc::RtcpSr::Size(0));
  reinterpret_cast<rtc::RtcpSr*>(sr.data())->preparePacket(1, 0);
  rtc::binary overlong = sr;
  reinterpret_cast<rtc::RtcpHeader*>(overlong.data())->setLength(100);

  auto cutShort = Nack({5});
  cutShort->pop_back();

  struct Case {
    const char* name;
    rtc::message_ptr message;
    size_t resent;
  };
  const std::vector<Case> cases = {
      {"NACK alone", Nack({5}), 1},
      {"after a sender report", compound(sr.size(), sr), 1},
      {"after an 8-byte receiver report", compound(rr.size(), rr), 0},
      {"after a length past the end", compound(overlong.size(), overlong), 0},
      {"NACK cut short", cutShort, 0},
  };
  for (const Case& c : cases) {
    Resent resent;
    Receive(responder, {c.message}, resent);
    EXPECT_EQ(resent.packets.size(), c.resent) << c.name;
  }
}

// A resend goes out as the packet was made, even when the transport changed
// the sent message in place.
TEST(VideoNackResponderTest, ResendIsUnaffectedByLaterChangesToTheSentMessage) {
  VideoNackResponder responder;
  auto packet = Packet(42, 0x11);
  Send(responder, {packet});
  (*packet)[12] = std::byte{0x99};
  Resent resent;
  Receive(responder, {Nack({42})}, resent);
  EXPECT_EQ(resent.packets, (std::vector<std::pair<uint16_t, uint8_t>>{{42, 0x11}}));
}

TEST(VideoNackResponderTest, SendingAndAnsweringOnTwoThreads) {
  VideoNackResponder responder;
  std::atomic<bool> done{false};
  std::thread sender([&] {
    for (int i = 0; i < 20000; ++i) {
      rtc::message_vector messages{Packet(uint16_t(i), 1)};
      responder.outgoing(messages, nullptr);
    }
    done = true;
  });
  size_t resent = 0;
  while (!done) {
    rtc::message_vector messages{Nack({0, 1, 2, 3, 100, 200, 300})};
    responder.incoming(messages, [&](rtc::message_ptr message) {
      // Resending from the callback must not wait for the history lock.
      rtc::message_vector again{std::move(message)};
      responder.outgoing(again, nullptr);
      ++resent;
    });
  }
  sender.join();
  SUCCEED() << resent << " packets resent";
}

}  // namespace
}  // namespace ZolmarenScreen::Share
