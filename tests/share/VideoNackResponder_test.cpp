// ZM_TSAN: the history is written on the sending thread and read on the receiving thread.
// Send-side NACK responder: the last 8192 packets sent, resent on request.
#include "share/ShareScreenRtpMediaHandlers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/Clock.h"
#include "rtc/Rtp.h"

namespace ZolmarenScreen::Share {
namespace {

rtc::message_ptr Packet(uint16_t sequence, uint8_t tag = 0, size_t payloadSize = 1) {
  auto message = rtc::make_message(rtc::RtpHeader::kMinSize + payloadSize);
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

// Sends `count` packets of `payload` bytes from `first` on; their sequence numbers.
std::vector<uint16_t> SendMany(VideoNackResponder& responder, uint16_t first, uint16_t count, size_t payload) {
  std::vector<rtc::message_ptr> packets;
  std::vector<uint16_t> sequences;
  for (uint16_t sequence = first; sequence != uint16_t(first + count); ++sequence) {
    packets.push_back(Packet(sequence, 1, payload));
    sequences.push_back(sequence);
  }
  Send(responder, packets);
  return sequences;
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

// Compound RTCP: every part is walked on its own header and length, whatever
// its type or size; the walk stops at a length that runs past the end. Only
// the NACK itself must hold an item (16 bytes).
TEST(VideoNackResponderTest, CompoundPackets) {
  auto compound = [](std::vector<rtc::binary> parts) {
    rtc::binary bytes;
    for (const auto& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
    return rtc::make_message(std::move(bytes), rtc::Message::Control);
  };
  rtc::binary rr(rtc::RtcpRr::Size(0));
  reinterpret_cast<rtc::RtcpRr*>(rr.data())->preparePacket(1, 0);
  rtc::binary sr(rtc::RtcpSr::Size(0));
  reinterpret_cast<rtc::RtcpSr*>(sr.data())->preparePacket(1, 0);
  rtc::binary sdes(rtc::RtcpSdes::Size(32));
  reinterpret_cast<rtc::RtcpSdes*>(sdes.data())->preparePacket(1, std::string(32, 'c'));
  rtc::binary overlong = sr;
  reinterpret_cast<rtc::RtcpHeader*>(overlong.data())->setLength(100);
  const rtc::binary nack = rtc::MakeNackPacket(1, {5});
  rtc::binary emptyNack(nack.begin(), nack.begin() + rtc::RtcpFbHeader::kSize);  // no item
  reinterpret_cast<rtc::RtcpHeader*>(emptyNack.data())->setLength(2);
  rtc::binary cutShort = nack;
  cutShort.pop_back();

  struct Case {
    const char* name;
    rtc::message_ptr message;
    size_t resent;
  };
  const std::vector<Case> cases = {
      {"NACK alone", compound({nack}), 1},
      {"after a sender report", compound({sr, nack}), 1},
      {"after an 8-byte receiver report", compound({rr, nack}), 1},
      {"after a receiver report and a source description", compound({rr, sdes, nack}), 1},
      {"after a NACK without items", compound({emptyNack, nack}), 1},
      {"NACK without items alone", compound({emptyNack}), 0},
      {"after a length past the end", compound({overlong, nack}), 0},
      {"NACK cut short", compound({cutShort}), 0},
      {"NACK cut short after a receiver report", compound({rr, cutShort}), 0},
  };
  for (const Case& c : cases) {
    Platform::ManualClock clock;
    Platform::ScopedClockOverride useClock(clock);
    VideoNackResponder fresh;
    Send(fresh, {Packet(5, 5)});
    Resent resent;
    Receive(fresh, {c.message}, resent);
    EXPECT_EQ(resent.packets.size(), c.resent) << c.name;
  }
}

// A peer cannot make us flood: a packet named many times in one NACK goes out
// once, a packet goes out at most a few times per window (NACKs spaced by the
// repeat hold, so that none is passed over as a repeat), and the bytes resent
// in a window stay within a share of what the stream sent.
TEST(VideoNackResponderTest, ResendsAreBounded) {
  Platform::ManualClock clock;
  Platform::ScopedClockOverride useClock(clock);
  constexpr size_t kPacketSize = 1200;
  constexpr size_t kPayload = kPacketSize - rtc::RtpHeader::kMinSize;

  VideoNackResponder responder;
  std::vector<rtc::message_ptr> packets;
  for (uint16_t sequence = 0; sequence < 17; ++sequence) packets.push_back(Packet(sequence, 1, kPayload));
  Send(responder, packets);
  std::vector<uint16_t> repeated;
  for (int round = 0; round < 297; ++round) {
    for (uint16_t sequence = 0; sequence < 17; ++sequence) repeated.push_back(sequence);
  }
  for (uint32_t time = 0; time < VideoNackResponder::kMaxResendsPerPacket + 1; ++time) {
    Resent resent;
    Receive(responder, {Nack(repeated)}, resent);
    EXPECT_EQ(resent.packets.size(), time < VideoNackResponder::kMaxResendsPerPacket ? 17u : 0u) << "NACK " << time;
    clock.Advance(VideoNackResponder::kRepeatHold);
  }
  clock.Advance(VideoNackResponder::kResendWindow);
  Resent later;
  Receive(responder, {Nack(repeated)}, later);
  EXPECT_EQ(later.packets.size(), 17u) << "a new window";

  // 1,000 packets sent in one window; a NACK of all of them is answered up to
  // the share of those bytes.
  VideoNackResponder bulk;
  const std::vector<uint16_t> all = SendMany(bulk, 1000, 1000, kPayload);
  const size_t budgetPackets = 1000 * VideoNackResponder::kResendSharePercent / 100;
  Resent capped;
  Receive(bulk, {Nack(all)}, capped);
  EXPECT_EQ(capped.packets.size(), budgetPackets);
  clock.Advance(VideoNackResponder::kRepeatHold);
  Resent again;
  Receive(bulk, {Nack(all)}, again);
  EXPECT_TRUE(again.packets.empty()) << "the window's budget is spent";
  clock.Advance(VideoNackResponder::kResendWindow);
  Resent next;
  Receive(bulk, {Nack(all)}, next);
  EXPECT_EQ(next.packets.size(), budgetPackets) << "the last window's rate carries the next budget";
}

// A standard receiver (aiortc, for one) names every packet it still misses in
// each NACK, one NACK at every new gap, and asks for nothing between gaps: a
// packet resent moments ago is named again while its resend is on the way,
// and when that resend is lost, the next gap may come only after the packet
// has left the receiver's buffer. Here every packet was sent before the
// first NACK, so each new gap shows the receiver short of the resends: they
// are passed over. A repeat without a new gap within the hold gets one more
// copy, charged to the bytes but not to the packet's resends; further repeats
// are passed over, so a resend that really was lost can still go out once
// the hold is over, and a peer naming one packet all the time still gets it
// only a few times a window.
TEST(VideoNackResponderTest, AJustResentPacketNamedAgainGetsOneMoreCopyUncharged) {
  Platform::ManualClock clock;
  Platform::ScopedClockOverride useClock(clock);
  using std::chrono::milliseconds;
  constexpr milliseconds kHold = VideoNackResponder::kRepeatHold;
  VideoNackResponder responder;
  std::vector<rtc::message_ptr> packets;
  for (uint16_t sequence = 0; sequence < 100; ++sequence) packets.push_back(Packet(sequence, uint8_t(sequence)));
  Send(responder, packets);

  struct Step {
    milliseconds at;  // since the first NACK
    std::vector<uint16_t> named;
    std::vector<uint16_t> resent;
  };
  const std::vector<Step> steps = {
      {milliseconds(0), {5}, {5}},
      // New gaps every few milliseconds, the receiver still short of the
      // resends (all sent after packet 99): only the new gap is resent.
      {milliseconds(3), {5, 20}, {20}},
      {milliseconds(6), {5, 20, 31}, {31}},
      {milliseconds(9), {5, 20, 31, 44}, {44}},
      {milliseconds(12), {5, 20, 31, 44, 52}, {52}},
      {kHold - milliseconds(1), {5, 20, 31, 44, 52, 60}, {60}},
      // Named without a new gap once the hold is over, 5 is resent (its
      // second of three), and 60's first repeat gets its copy.
      {kHold, {5, 60}, {5, 60}},
      {kHold + milliseconds(12), {5, 20, 31, 44, 52, 60}, {5, 20, 31, 44, 52}},
      {2 * kHold, {5}, {5}},
      {3 * kHold - milliseconds(1), {5}, {5}},
      {3 * kHold, {5}, {}},  // the fourth time within the window: the per-packet limit
      {3 * kHold + milliseconds(1), {5}, {}},
  };
  milliseconds now{0};
  for (const Step& step : steps) {
    clock.Advance(step.at - now);
    now = step.at;
    Resent resent;
    Receive(responder, {Nack(step.named)}, resent);
    std::vector<uint16_t> sequences;
    for (const auto& [sequence, tag] : resent.packets) sequences.push_back(sequence);
    EXPECT_EQ(sequences, step.resent) << "at " << step.at.count() << " ms";
  }

  // The copies count against the bytes a window may resend: with the budget
  // spent, a repeat gets nothing.
  constexpr size_t kPayload = 1200 - rtc::RtpHeader::kMinSize;
  VideoNackResponder bulk;
  const std::vector<uint16_t> all = SendMany(bulk, 1000, 1000, kPayload);
  const size_t budgetPackets = 1000 * VideoNackResponder::kResendSharePercent / 100;
  const std::vector<uint16_t> half(all.begin(), all.begin() + budgetPackets / 2);
  Resent first;
  Receive(bulk, {Nack(half)}, first);
  EXPECT_EQ(first.packets.size(), half.size());
  clock.Advance(milliseconds(1));
  Resent copies;
  Receive(bulk, {Nack(half)}, copies);
  EXPECT_EQ(copies.packets.size(), budgetPackets - half.size()) << "copies of the first half fill the budget";
  EXPECT_EQ(copies.packets.front().first, half.front());
  clock.Advance(milliseconds(1));
  Resent spent;
  Receive(bulk, {Nack(all)}, spent);
  EXPECT_TRUE(spent.packets.empty());
}

// A NACK shows how far the receiver has read: past every packet it names,
// and, at a new gap (a packet named for the first time), about there. A
// packet named again is resent at once when the receiver has read past the
// place of its last resend in the stream (the resend was lost), and passed
// over, however long ago that resend was, while a new gap shows the receiver
// short of it (a receiver behind with its reading, the resend unread in its
// buffer). Without a new gap, the hold decides as before.
TEST(VideoNackResponderTest, ARepeatIsResentOnceTheReceiverReadPastItsResend) {
  Platform::ManualClock clock;
  Platform::ScopedClockOverride useClock(clock);
  using std::chrono::milliseconds;
  VideoNackResponder responder;
  struct Step {
    milliseconds at;              // since the start
    uint16_t sendUpTo;            // packets sent before the NACK, from where the last step left off
    std::vector<uint16_t> named;  // the NACK
    std::vector<uint16_t> resent;
  };
  const std::vector<Step> steps = {
      {milliseconds(0), 50, {10}, {10}},  // 10's resend goes out after packet 49
      // The receiver read 55, past 10's resend: that was lost.
      {milliseconds(3), 60, {10, 55}, {10, 55}},
      // It read 57, short of the resends of 10 and 55 (after packet 59).
      {milliseconds(6), 60, {10, 55, 57}, {57}},
      // It read 65: past all three resends.
      {milliseconds(9), 70, {10, 55, 57, 65}, {10, 55, 57, 65}},
      // Far behind with its reading: 66 is its new gap, 100 ms on, and the
      // resends of the others (after packet 69) still wait in its buffer.
      {milliseconds(100), 200, {10, 55, 57, 65, 66}, {66}},
      // Asked again without a new gap once the hold is over: resent.
      {milliseconds(140), 200, {66}, {66}},
  };
  milliseconds now{0};
  uint16_t sent = 0;
  for (const Step& step : steps) {
    clock.Advance(step.at - now);
    now = step.at;
    std::vector<rtc::message_ptr> packets;
    for (; sent < step.sendUpTo; ++sent) packets.push_back(Packet(sent, uint8_t(sent)));
    if (!packets.empty()) Send(responder, packets);
    Resent resent;
    Receive(responder, {Nack(step.named)}, resent);
    std::vector<uint16_t> sequences;
    for (const auto& [sequence, tag] : resent.packets) sequences.push_back(sequence);
    EXPECT_EQ(sequences, step.resent) << "at " << step.at.count() << " ms";
  }

  // Resends for lost resends count against the packet's limit like any other.
  VideoNackResponder limited;
  Send(limited, {Packet(1, 1)});
  uint16_t next = 2;
  size_t total = 0;
  for (int round = 0; round < 6; ++round) {
    Send(limited, {Packet(next, 1)});
    Resent resent;
    Receive(limited, {Nack({1, next})}, resent);  // 1 named with a new gap past its last resend
    for (const auto& [sequence, tag] : resent.packets) total += sequence == 1;
    ++next;
    clock.Advance(milliseconds(1));
  }
  EXPECT_EQ(total, VideoNackResponder::kMaxResendsPerPacket);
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

// Once the peer took the retransmission stream (RFC 4588), each resend goes
// there with its own, consecutive sequence numbers, the original's number
// ahead of the payload: a receiver's replay window, which a resend on the
// original stream can trail by more than it covers, never sees the stream's
// old numbers again. Before that, resends are the packets as sent.
TEST(VideoNackResponderTest, ResendsOnTheRetransmissionStreamOnceTaken) {
  VideoNackResponder responder;
  std::vector<rtc::message_ptr> packets;
  for (uint16_t sequence = 0; sequence < 400; ++sequence) packets.push_back(Packet(sequence, uint8_t(sequence)));
  Send(responder, packets);

  std::vector<rtc::message_ptr> sent;
  rtc::message_callback collect = [&](rtc::message_ptr message) { sent.push_back(message); };
  rtc::message_vector nack{Nack({5})};
  responder.incoming(nack, collect);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(*sent[0], *packets[5]);  // not negotiated: the original, as sent

  sent.clear();
  responder.UseRetransmissionStream(97, 0xABCDEF01);
  nack = {Nack({10, 300, 11})};
  responder.incoming(nack, collect);
  ASSERT_EQ(sent.size(), 3u);
  const uint16_t first = reinterpret_cast<const rtc::RtpHeader*>(sent[0]->data())->seqNumber();
  const uint16_t originals[] = {10, 300, 11};
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    const auto* header = reinterpret_cast<const rtc::RtpHeader*>(sent[i]->data());
    EXPECT_EQ(header->payloadType(), 97);
    EXPECT_EQ(header->ssrc(), 0xABCDEF01u);
    EXPECT_EQ(header->seqNumber(), uint16_t(first + i));
    EXPECT_EQ(sent[i]->type, rtc::Message::Binary);
    ASSERT_EQ(sent[i]->size(), packets[originals[i]]->size() + 2);
    // Unwrapped, it is the original packet again.
    const auto original = rtc::UnwrapRtxPacket(sent[i]->data(), sent[i]->size(), 96, 0);
    EXPECT_EQ(rtc::binary(original.begin(), original.end()),
              rtc::binary(packets[originals[i]]->begin(), packets[originals[i]]->end()));
  }
}

// The retransmission format: kept header fields, the original sequence
// number ahead of the payload, padding left out; nothing from a packet too
// short to hold one.
TEST(VideoNackResponderTest, RetransmissionPacketFormat) {
  auto original = Packet(0x1234, 0x55, 3);
  auto* header = reinterpret_cast<rtc::RtpHeader*>(original->data());
  header->setMarker(true);
  header->setTimestamp(0x01020304);
  header->setSsrc(7);
  const auto rtx = rtc::MakeRtxPacket(original->data(), original->size(), 97, 9, 0xFFFF);
  ASSERT_EQ(rtx.size(), original->size() + 2);
  const auto* rtxHeader = reinterpret_cast<const rtc::RtpHeader*>(rtx.data());
  EXPECT_TRUE(rtxHeader->marker());
  EXPECT_EQ(rtxHeader->timestamp(), 0x01020304u);
  EXPECT_EQ(rtxHeader->ssrc(), 9u);
  EXPECT_EQ(rtxHeader->seqNumber(), 0xFFFF);
  EXPECT_EQ(rtxHeader->payloadType(), 97);
  EXPECT_EQ(uint8_t(rtx[12]), 0x12);
  EXPECT_EQ(uint8_t(rtx[13]), 0x34);
  EXPECT_EQ(uint8_t(rtx[14]), 0x55);

  // With two bytes of padding: left out of the resend.
  rtc::binary padded(original->begin(), original->end());
  padded.push_back(std::byte{0});
  padded.push_back(std::byte{2});
  padded[0] |= std::byte{0x20};
  const auto withoutPadding = rtc::MakeRtxPacket(padded.data(), padded.size(), 97, 9, 1);
  EXPECT_EQ(withoutPadding.size(), original->size() + 2);
  EXPECT_FALSE(reinterpret_cast<const rtc::RtpHeader*>(withoutPadding.data())->padding());

  // An RTX packet of padding only (no OSN) resends nothing; a header alone is no packet.
  EXPECT_TRUE(rtc::UnwrapRtxPacket(rtx.data(), 13, 96, 7).empty());
  EXPECT_TRUE(rtc::MakeRtxPacket(original->data(), 11, 97, 9, 1).empty());
  const auto back = rtc::UnwrapRtxPacket(rtx.data(), rtx.size(), 96, 7);
  EXPECT_EQ(rtc::binary(back.begin(), back.end()), rtc::binary(original->begin(), original->end()));
}

}  // namespace
}  // namespace ZolmarenScreen::Share
