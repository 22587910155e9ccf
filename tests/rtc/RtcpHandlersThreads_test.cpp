// ZM_TSAN: key-frame requests and report reads come from other threads than the media path.
// The RTCP handlers used from the threads a track uses them on.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "rtc/RtcpReceivingSession.h"
#include "rtc/RtcpSrReporter.h"
#include "rtc/RtpPacketizer.h"

namespace rtc {
namespace {

// Runs one RTCP handler from two threads at once, so that a thread sanitizer build can see races
// between the media path and its callers. In each test a worker pushes 5000 packets through the
// handler while the main thread keeps calling it until the atomic `done` is set. Exact results are
// checked only after the join, because calls made during the overlap may land before the first
// packet.
TEST(RtcpHandlersThreadsTest, ReceivingSessionAnswersKeyFrameRequestsWhileReceiving) {
  auto session = std::make_shared<RtcpReceivingSession>();
  std::atomic<bool> done{false};
  std::atomic<int> plis{0};
  std::thread receiving([&] {
    for (int i = 0; i < 5000; ++i) {
      message_vector messages;
      auto packet = make_message(RtpHeader::kMinSize + 1);
      auto* header = reinterpret_cast<RtpHeader*>(packet->data());
      header->preparePacket();
      header->setSeqNumber(uint16_t(i));
      header->setSsrc(77);
      messages.push_back(packet);
      // Fifty reports, at i = 0, 100 up to 4900, each behind an RTP packet of the same SSRC, so
      // the stream is known before its first report.
      if (i % 100 == 0) {
        auto sr = make_message(RtcpSr::Size(0), Message::Control);
        reinterpret_cast<RtcpSr*>(sr->data())->preparePacket(77, 0);
        messages.push_back(sr);
      }
      session->incoming(messages, [](message_ptr) {});
    }
    done = true;
  });
  while (!done) session->requestKeyframe([&](message_ptr) { ++plis; });
  receiving.join();
  // The loop may have run only before the first packet, or not at all. After the join the SSRC is
  // known, so this request must succeed and `plis` cannot stay 0.
  EXPECT_TRUE(session->requestKeyframe([&](message_ptr) { ++plis; }));
  EXPECT_GT(plis.load(), 0);
}

TEST(RtcpHandlersThreadsTest, SenderReportsReadWhileSending) {
  auto config = std::make_shared<RtpPacketizationConfig>(5, "c", 96, 90000);
  auto packetizer = std::make_shared<RtpPacketizer>(config);
  auto reporter = std::make_shared<RtcpSrReporter>(config);
  packetizer->addToChain(reporter);
  std::atomic<bool> done{false};
  std::atomic<int> reports{0};
  std::thread sending([&] {
    for (uint32_t i = 0; i < 5000; ++i) {
      // The RTP packets stay in `messages`; the callback gets only what the reporter sends by
      // itself.
      message_vector messages{make_message(binary(100), Message::Binary, 0, std::make_shared<FrameInfo>(i * 1500))};
      packetizer->outgoingChain(messages, [&](message_ptr) { ++reports; });
    }
    done = true;
  });
  uint32_t seen = 0;
  while (!done) {
    reporter->setNeedsToReport();
    seen = std::max(seen, reporter->packetCount());
    (void)reporter->lastReportedTimestamp();
  }
  sending.join();
  // Forced reports must not disturb the totals: one packet per frame, 100 payload bytes each,
  // headers not counted.
  EXPECT_EQ(reporter->packetCount(), 5000u);
  EXPECT_EQ(reporter->payloadOctets(), 5000u * 100u);
  EXPECT_GT(reports.load(), 0);
}

}  // namespace
}  // namespace rtc
