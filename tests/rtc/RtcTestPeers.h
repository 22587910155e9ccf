#pragma once
// Two of our own peer connections wired together by hand (offer, answer),
// as the share session does it over its control connection.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/rtc.h"
#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::Testing {

// How long a test waits for something that must happen: a bound no loaded
// ThreadSanitizer run reaches (the whole suite runs in parallel), never a
// measure of speed. A passing run leaves as soon as the condition holds.
inline constexpr std::chrono::seconds kRtcDeadline{60};

inline rtc::Configuration RtcConfig(const std::string& bindAddress) {
  rtc::Configuration config;
  config.bindAddress = bindAddress;
  config.disableAutoNegotiation = true;
  config.portRangeBegin = 1024;
  config.portRangeEnd = 65535;
  config.maxMessageSize = 524304;
  return config;
}

inline rtc::DataChannelInit NegotiatedChannel() {
  rtc::DataChannelInit init;
  init.negotiated = true;
  init.id = 0;
  init.protocol = "zolmaren-screen-wire-v2";
  return init;
}

inline rtc::Description::Video H264Video(uint32_t ssrc) {
  rtc::Description::Video video("video", rtc::Description::Direction::SendOnly);
  video.addH264Codec(96, "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1");
  video.rtpMap(96)->removeFeedback("goog-remb");
  video.addSSRC(ssrc, "zolmaren-screen-video");
  return video;
}

// Sets the local description of `type` and waits until gathering is complete.
inline std::string Gather(rtc::PeerConnection& pc, rtc::Description::Type type) {
  pc.setLocalDescription(type);
  if (!WaitFor([&] { return pc.gatheringState() == rtc::PeerConnection::GatheringState::Complete; },
               kRtcDeadline)) {
    return {};
  }
  auto description = pc.localDescription();
  return description ? description->generateSdp("\r\n") : std::string();
}

// Collects what arrives on a channel from the connection's thread.
struct Inbox {
  std::mutex mutex;
  std::vector<rtc::message_variant> messages;
  std::atomic<size_t> bytes{0};
  void Add(rtc::message_variant message) {
    bytes += std::visit([](const auto& m) { return m.size(); }, message);
    std::lock_guard lock(mutex);
    messages.push_back(std::move(message));
  }
  size_t Count() {
    std::lock_guard lock(mutex);
    return messages.size();
  }
  std::vector<rtc::message_variant> Take() {
    std::lock_guard lock(mutex);
    return std::move(messages);
  }
};

struct TestPeer {
  explicit TestPeer(const std::string& bindAddress) : pc(std::make_unique<rtc::PeerConnection>(RtcConfig(bindAddress))) {
    pc->onTrack([this](std::shared_ptr<rtc::Track> track) {
      std::lock_guard lock(mutex);
      remoteTrack = track;
    });
    channel = pc->createDataChannel("zolmaren-screen-mouse-v2", NegotiatedChannel());
    channel->onMessage([this](rtc::message_variant message) { inbox.Add(std::move(message)); });
  }
  std::shared_ptr<rtc::Track> RemoteTrack() {
    std::lock_guard lock(mutex);
    return remoteTrack;
  }

  std::unique_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<rtc::DataChannel> channel;
  std::shared_ptr<rtc::Track> localTrack;
  std::mutex mutex;
  std::shared_ptr<rtc::Track> remoteTrack;
  Inbox inbox;
};

// Offer from `sender` (which holds the video track), answer from `receiver`.
inline bool Negotiate(TestPeer& sender, TestPeer& receiver) {
  const std::string offer = Gather(*sender.pc, rtc::Description::Type::Offer);
  if (offer.empty()) return false;
  receiver.pc->setRemoteDescription(rtc::Description(offer, rtc::Description::Type::Offer));
  const std::string answer = Gather(*receiver.pc, rtc::Description::Type::Answer);
  if (answer.empty()) return false;
  sender.pc->setRemoteDescription(rtc::Description(answer, rtc::Description::Type::Answer));
  return true;
}

inline bool WaitConnected(TestPeer& a, TestPeer& b, std::chrono::milliseconds timeout = kRtcDeadline) {
  return WaitFor(
      [&] {
        return a.pc->state() == rtc::PeerConnection::State::Connected &&
               b.pc->state() == rtc::PeerConnection::State::Connected && a.channel->isOpen() && b.channel->isOpen();
      },
      timeout);
}

// Where a connection stands, for the message of a failed wait.
inline std::string Describe(TestPeer& peer) {
  return "state=" + std::to_string(int(peer.pc->state())) + " ice=" + std::to_string(int(peer.pc->iceState())) +
         " gathering=" + std::to_string(int(peer.pc->gatheringState())) +
         " channelOpen=" + std::to_string(peer.channel->isOpen());
}

}  // namespace ZolmarenScreen::Testing
