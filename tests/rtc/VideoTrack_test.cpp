// ZM_TSAN: frames cross from the sending thread through the connection thread into the receiving chain.
// H.264 and H.265 access units through the whole stack between two of our
// peers: packetizer, SRTP, ICE over [::1], depacketizer, in both directions.
#include <gtest/gtest.h>

#include "rtc/RtpDepacketizer.h"
#include "rtc/RtpPacketizer.h"
#include "tests/rtc/RtcTestPeers.h"
#include "tests/support/RtcMediaTestSupport.h"

using namespace ZolmarenScreen::Testing;

namespace {

struct FrameInbox {
  std::mutex mutex;
  std::vector<rtc::binary> frames;
  std::vector<uint32_t> timestamps;
  size_t Count() {
    std::lock_guard lock(mutex);
    return frames.size();
  }
};

void Attach(const std::shared_ptr<rtc::Track>& track, bool h265, uint32_t ssrc, FrameInbox& inbox) {
  auto config = std::make_shared<rtc::RtpPacketizationConfig>(ssrc, "zolmaren-screen-video", 96, 90000);
  if (h265) {
    track->setMediaHandler(std::make_shared<rtc::H265RtpDepacketizer>(rtc::NalUnit::Separator::LongStartSequence));
    track->chainMediaHandler(
        std::make_shared<rtc::H265RtpPacketizer>(rtc::NalUnit::Separator::LongStartSequence, config, 1100));
  } else {
    track->setMediaHandler(std::make_shared<rtc::H264RtpDepacketizer>(rtc::NalUnit::Separator::LongStartSequence));
    track->chainMediaHandler(
        std::make_shared<rtc::H264RtpPacketizer>(rtc::NalUnit::Separator::LongStartSequence, config, 1100));
  }
  track->onFrame([&inbox](rtc::binary data, rtc::FrameInfo info) {
    std::lock_guard lock(inbox.mutex);
    inbox.frames.push_back(std::move(data));
    inbox.timestamps.push_back(info.timestamp);
  });
}

}  // namespace

TEST(VideoTrack, AccessUnitsTravelBothWaysUnchanged) {
  for (bool h265 : {false, true}) {
    SCOPED_TRACE(h265 ? "H.265" : "H.264");
    TempDir dir;
    TestClipOptions options;
    options.frames = 8;
    options.keyInterval = 4;
    auto clip = EncodeTestClip(dir.Path(), h265 ? TestVideoCodec::H265 : TestVideoCodec::H264, options);
    ASSERT_TRUE(clip && clip->size() == 8u);

    TestPeer offerer("::1");
    TestPeer answerer("::1");
    rtc::Description::Video video("video", rtc::Description::Direction::SendRecv);
    if (h265) video.addH265Codec(96);
    else video.addH264Codec(96);
    video.addSSRC(1111, "zolmaren-screen-video");
    offerer.localTrack = offerer.pc->addTrack(video);
    FrameInbox atOfferer, atAnswerer;
    Attach(offerer.localTrack, h265, 1111, atOfferer);
    answerer.pc->onTrack([&](std::shared_ptr<rtc::Track> track) {
      Attach(track, h265, 2222, atAnswerer);
      std::lock_guard lock(answerer.mutex);
      answerer.remoteTrack = track;
    });

    ASSERT_TRUE(Negotiate(offerer, answerer));
    ASSERT_TRUE(WaitConnected(offerer, answerer));
    auto remote = answerer.RemoteTrack();
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->direction(), rtc::Description::Direction::SendRecv);
    ASSERT_TRUE(WaitFor([&] { return offerer.localTrack->isOpen() && remote->isOpen(); }, kRtcDeadline));

    for (size_t i = 0; i < clip->size(); ++i) {
      const auto& unit = (*clip)[i];
      ASSERT_TRUE(offerer.localTrack->sendFrame(unit.data(), unit.size(), rtc::FrameInfo(static_cast<uint32_t>(i * 1500))));
      ASSERT_TRUE(remote->sendFrame(unit.data(), unit.size(), rtc::FrameInfo(static_cast<uint32_t>(i * 3000))));
      // Paced a little, as a real encoder is.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(WaitFor([&] { return atOfferer.Count() == clip->size() && atAnswerer.Count() == clip->size(); },
                        kRtcDeadline))
        << atOfferer.Count() << " " << atAnswerer.Count();
    for (size_t i = 0; i < clip->size(); ++i) {
      EXPECT_EQ(atAnswerer.frames[i], (*clip)[i]) << "frame " << i;
      EXPECT_EQ(atOfferer.frames[i], (*clip)[i]) << "frame " << i;
      EXPECT_EQ(atAnswerer.timestamps[i] - atAnswerer.timestamps[0], i * 1500);
      EXPECT_EQ(atOfferer.timestamps[i] - atOfferer.timestamps[0], i * 3000);
    }
  }
}
