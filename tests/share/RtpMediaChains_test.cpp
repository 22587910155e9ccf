// The RTP session's two media-handler chains joined by a lossy in-process
// wire: real x264/x265 pictures go out through packetizer, sender reports,
// NACK responder and PLI handler, and come back through receiving session,
// picture assembly and depacketizer, repaired by NACK and resend.
#include <gtest/gtest.h>

#include <deque>
#include <set>

#include "platform/Clock.h"
#include "platform/SystemLog.h"
#include "rtc/PliHandler.h"
#include "rtc/RtcpReceivingSession.h"
#include "rtc/RtcpSrReporter.h"
#include "rtc/Rtp.h"
#include "rtc/RtpDepacketizer.h"
#include "rtc/RtpPacketizer.h"
#include "share/ShareScreenRtpMediaHandlers.h"
#include "tests/support/RtcMediaTestSupport.h"
#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::Share {
namespace {

using namespace std::chrono_literals;
using Testing::Bytes;
using Testing::TestVideoCodec;

class RtpMediaChainsTest : public ::testing::TestWithParam<TestVideoCodec> {
 protected:
  void SetUp() override {
    Platform::SetSystemLogSinkForTesting([](std::string_view) {});
    const bool h265 = GetParam() == TestVideoCodec::H265;
    auto config = std::make_shared<rtc::RtpPacketizationConfig>(0x0BADF00D, "zolmaren-screen-video", 96, 90000);
    config->sequenceNumber = 65520;  // the stream runs across the wrap
    if (h265) {
      sender_ = std::make_shared<rtc::H265RtpPacketizer>(rtc::NalUnit::Separator::LongStartSequence, config, 1100);
      receiver_ = std::make_shared<rtc::H265RtpDepacketizer>(rtc::NalUnit::Separator::LongStartSequence);
    } else {
      sender_ = std::make_shared<rtc::H264RtpPacketizer>(rtc::NalUnit::Separator::LongStartSequence, config, 1100);
      receiver_ = std::make_shared<rtc::H264RtpDepacketizer>(rtc::NalUnit::Separator::LongStartSequence);
    }
    sender_->addToChain(std::make_shared<rtc::RtcpSrReporter>(config));
    sender_->addToChain(std::make_shared<VideoNackResponder>());
    sender_->addToChain(std::make_shared<rtc::PliHandler>([this] { ++keyFrameRequestsAtSender_; }));
    receiver_->addToChain(std::make_shared<VideoPacketAssembly>(h265, [this] {
      ++keyFrameRequestsAtReceiver_;
      receiver_->requestKeyframeChain(toSender_);
    }));
    receiver_->addToChain(std::make_shared<rtc::RtcpReceivingSession>());
  }
  void TearDown() override { Platform::SetSystemLogSinkForTesting({}); }

  // Sends one frame; the packets whose index within the frame is in `lose`
  // never arrive the first time.
  void SendFrame(const Bytes& frame, uint32_t timestamp, const std::set<size_t>& lose = {}) {
    rtc::message_vector messages{rtc::make_message(Bytes(frame), rtc::Message::Binary, 0,
                                                   std::make_shared<rtc::FrameInfo>(timestamp))};
    sender_->outgoingChain(messages, toReceiver_);
    size_t index = 0;
    for (auto& message : messages) {
      if (message->type == rtc::Message::Binary && lose.count(index++)) continue;
      wireToReceiver_.push_back(message);
    }
  }

  // Delivers what is on the wire, one message at a time, both ways, until it is quiet.
  void Pump() {
    while (!wireToReceiver_.empty() || !wireToSender_.empty()) {
      while (!wireToReceiver_.empty()) {
        rtc::message_vector messages{wireToReceiver_.front()};
        wireToReceiver_.pop_front();
        receiver_->incomingChain(messages, toSender_);
        for (auto& message : messages) {
          if (message->type == rtc::Message::Binary) frames_.push_back(message);
        }
      }
      while (!wireToSender_.empty()) {
        rtc::message_vector messages{wireToSender_.front()};
        wireToSender_.pop_front();
        if (reinterpret_cast<const rtc::RtcpHeader*>(messages[0]->data())->payloadType() == 205) ++nacks_;
        sender_->incomingChain(messages, toReceiver_);
      }
    }
  }

  Platform::ManualClock clock_;
  Platform::ScopedClockOverride clockOverride_{clock_};
  std::shared_ptr<rtc::MediaHandler> sender_;
  std::shared_ptr<rtc::MediaHandler> receiver_;
  std::deque<rtc::message_ptr> wireToReceiver_;
  std::deque<rtc::message_ptr> wireToSender_;
  const rtc::message_callback toReceiver_ = [this](rtc::message_ptr m) { wireToReceiver_.push_back(std::move(m)); };
  const rtc::message_callback toSender_ = [this](rtc::message_ptr m) { wireToSender_.push_back(std::move(m)); };
  rtc::message_vector frames_;
  int keyFrameRequestsAtSender_ = 0;
  int keyFrameRequestsAtReceiver_ = 0;
  int nacks_ = 0;
};

TEST_P(RtpMediaChainsTest, LostPacketsOfKeyAndDeltaPicturesAreResent) {
  Testing::TempDir dir;
  Testing::TestClipOptions options;
  options.width = 640;
  options.height = 360;
  options.qp = 10;
  options.noise = true;
  options.frames = 4;
  options.keyInterval = 30;
  auto clip = Testing::EncodeTestClip(dir.Path(), GetParam(), options);
  ASSERT_TRUE(clip.has_value());
  ASSERT_EQ(clip->size(), 4u);

  // The key picture loses three packets: it waits.
  SendFrame((*clip)[0], 1000, {3, 5, 9});
  Pump();
  EXPECT_TRUE(frames_.empty());
  // The next picture arrives 40 ms later: the receiver asks for the three, gets them and both pictures come out.
  clock_.Advance(40ms);
  SendFrame((*clip)[1], 1000 + 3600);
  Pump();
  EXPECT_EQ(nacks_, 1);
  ASSERT_EQ(frames_.size(), 2u);
  EXPECT_TRUE(*frames_[0] == (*clip)[0]);
  EXPECT_TRUE(*frames_[1] == (*clip)[1]);
  EXPECT_EQ(frames_[1]->frameInfo->timestamp, 1000u + 3600u);

  // A delta picture that loses a packet is repaired as soon as the next
  // picture shows where it ends: no picture is dropped, no key frame asked for.
  SendFrame((*clip)[2], 1000 + 7200, {1});
  Pump();
  EXPECT_EQ(frames_.size(), 2u);
  clock_.Advance(5ms);
  SendFrame((*clip)[3], 1000 + 10800);
  Pump();
  EXPECT_EQ(nacks_, 2);
  EXPECT_EQ(keyFrameRequestsAtReceiver_, 0);
  EXPECT_EQ(keyFrameRequestsAtSender_, 0);
  ASSERT_EQ(frames_.size(), 4u);
  EXPECT_TRUE(*frames_[2] == (*clip)[2]);
  EXPECT_TRUE(*frames_[3] == (*clip)[3]);
}

INSTANTIATE_TEST_SUITE_P(Codecs, RtpMediaChainsTest, ::testing::Values(TestVideoCodec::H264, TestVideoCodec::H265),
                         [](const auto& info) { return std::string(info.param == TestVideoCodec::H264 ? "H264" : "H265"); });

}  // namespace
}  // namespace ZolmarenScreen::Share
