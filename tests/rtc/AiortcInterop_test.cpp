// Interop with an independent WebRTC implementation: aiortc (Debian's
// python3-aiortc) answers our offer over [::1], exchanges data-channel
// messages both ways and receives and decodes our H.264 track; consent to
// send is checked both ways and lost when aiortc stops answering.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "rtc/RtcpSrReporter.h"
#include "rtc/RtpPacketizer.h"
#include "tests/rtc/RtcTestPeers.h"
#include "tests/support/RtcMediaTestSupport.h"
#include "tests/support/TestSupport.h"

using namespace ZolmarenScreen::Testing;

namespace {

const char* kPython = "/usr/bin/python3";

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool HasText(Inbox& inbox, const std::string& wanted, std::string* found = nullptr) {
  std::lock_guard lock(inbox.mutex);
  for (const auto& message : inbox.messages) {
    if (const auto* text = std::get_if<std::string>(&message); text && text->rfind(wanted, 0) == 0) {
      if (found) *found = *text;
      return true;
    }
  }
  return false;
}

bool HasBinary(Inbox& inbox, const std::string& wanted) {
  std::lock_guard lock(inbox.mutex);
  for (const auto& message : inbox.messages) {
    if (const auto* bytes = std::get_if<rtc::binary>(&message);
        bytes && std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()) == wanted) {
      return true;
    }
  }
  return false;
}

// Offers to aiortc (tests/rtc/aiortc_peer.py, living `seconds`, with `env`
// added to its environment), applies its answer and waits for the connection
// with its channel open; null when any step fails.
std::unique_ptr<ChildProcess> ConnectToAiortc(TestPeer& ours, const TempDir& dir, const std::string& seconds,
                                              std::vector<std::string> env = {}) {
  const std::string offer = Gather(*ours.pc, rtc::Description::Type::Offer);
  if (offer.empty()) return nullptr;
  std::ofstream(dir / "offer.sdp") << offer;
  const auto script = SourcePath("tests/rtc/aiortc_peer.py");
  auto peer = std::make_unique<ChildProcess>(
      std::vector<std::string>{kPython, script.string(), (dir / "offer.sdp").string(), (dir / "answer.sdp").string(),
                               seconds},
      std::move(env));
  if (!WaitFor([&] { return std::filesystem::exists(dir / "answer.sdp"); }, kRtcDeadline)) return nullptr;
  ours.pc->setRemoteDescription(rtc::Description(ReadText(dir / "answer.sdp"), rtc::Description::Type::Answer));
  if (!WaitFor([&] { return ours.pc->state() == rtc::PeerConnection::State::Connected && ours.channel->isOpen(); },
               kRtcDeadline)) {
    return nullptr;
  }
  return peer;
}

}  // namespace

TEST(AiortcInterop, AnswersOurOfferExchangesMessagesAndDecodesOurH264) {
  if (RunCommand(std::string(kPython) + " -c 'import aiortc, av' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-aiortc is not installed";
  }
  TempDir dir;
  TestClipOptions options;
  options.frames = 30;
  options.keyInterval = 10;
  auto clip = EncodeTestClip(dir.Path(), TestVideoCodec::H264, options);
  ASSERT_TRUE(clip && clip->size() == 30u);

  TestPeer ours("::1");
  constexpr uint32_t kSsrc = 0x5A4D0001;
  ours.localTrack = ours.pc->addTrack(H264Video(kSsrc));
  auto config = std::make_shared<rtc::RtpPacketizationConfig>(kSsrc, "zolmaren-screen-video", 96, 90000);
  ours.localTrack->setMediaHandler(
      std::make_shared<rtc::H264RtpPacketizer>(rtc::NalUnit::Separator::LongStartSequence, config, 1100));
  ours.localTrack->chainMediaHandler(std::make_shared<rtc::RtcpSrReporter>(config));

  const auto peer = ConnectToAiortc(ours, dir, "30");
  ASSERT_TRUE(peer) << rtc::to_string(ours.pc->state());
  rtc::Candidate local, remote;
  ASSERT_TRUE(ours.pc->getSelectedCandidatePair(&local, &remote));
  EXPECT_EQ(local.address().value_or(""), "::1");
  EXPECT_EQ(remote.address().value_or(""), "::1");

  // Data channel both ways.
  EXPECT_TRUE(WaitFor([&] { return HasText(ours.inbox, "hello from aiortc"); }, std::chrono::seconds(5)));
  ASSERT_TRUE(ours.channel->send(std::string("text from us")));
  const std::string binaryText = "binary from us";
  ASSERT_TRUE(ours.channel->send(rtc::binary(reinterpret_cast<const rtc::byte*>(binaryText.data()),
                                             reinterpret_cast<const rtc::byte*>(binaryText.data()) + binaryText.size())));
  EXPECT_TRUE(WaitFor([&] { return HasText(ours.inbox, "echo:text from us"); }, std::chrono::seconds(5)));
  EXPECT_TRUE(WaitFor([&] { return HasBinary(ours.inbox, "echo:binary from us"); }, std::chrono::seconds(5)));

  // Video: 30 pictures at 30 per second.
  ASSERT_TRUE(ours.localTrack->isOpen());
  for (size_t i = 0; i < clip->size(); ++i) {
    const auto& unit = (*clip)[i];
    ASSERT_TRUE(ours.localTrack->sendFrame(unit.data(), unit.size(), rtc::FrameInfo(static_cast<uint32_t>(i * 3000))));
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
  }
  // aiortc hands a picture on once the next one begins: all but the last.
  std::string report;
  const bool decoded = WaitFor(
      [&] {
        ours.inbox.Take();
        ours.channel->send(std::string("report"));
        if (!WaitFor([&] { return HasText(ours.inbox, "decoded ", &report); }, std::chrono::seconds(2))) return false;
        int count = 0;
        return std::sscanf(report.c_str(), "decoded %d", &count) == 1 && count >= 29;
      },
      std::chrono::seconds(10));
  EXPECT_TRUE(decoded) << report;
  EXPECT_NE(report.find(" 320x240"), std::string::npos) << report;

  ours.channel->send(std::string("bye"));
  EXPECT_EQ(peer->Wait(std::chrono::seconds(10)), 0);
  ours.pc->close();
}

// Consent to send (RFC 7675) both ways. aiortc checks ours every 0.2 s here
// (it gives up after six checks unanswered); we check aiortc's every 4 to 6 s
// and give up after 50 s without an answer. Both keep the connection while
// the other answers; once aiortc answers none of ours, we leave.
TEST(AiortcInterop, ConsentIsCheckedBothWaysAndLostWhenThePeerStopsAnswering) {
  if (RunCommand(std::string(kPython) + " -c 'import aiortc, av' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-aiortc is not installed";
  }
  using namespace std::chrono_literals;
  TempDir dir;
  TestPeer ours("::1");
  const auto peer = ConnectToAiortc(ours, dir, "180", {"ZM_CONSENT_INTERVAL=0.2"});
  ASSERT_TRUE(peer) << rtc::to_string(ours.pc->state());

  struct Counts {
    int received = -1;    // checks of ours aiortc received
    int answered = -1;    // aiortc's checks we answered
    int unanswered = -1;  // and those we did not
  };
  auto ask = [&] {
    Counts counts;
    std::string report;
    ours.inbox.Take();
    ours.channel->send(std::string("consent"));
    if (WaitFor([&] { return HasText(ours.inbox, "consent ", &report); }, 10s)) {
      std::sscanf(report.c_str(), "consent %d %d %d", &counts.received, &counts.answered, &counts.unanswered);
    }
    return counts;
  };
  const Counts first = ask();
  ASSERT_GE(first.received, 0);
  // Two of our checks (one every 4 to 6 s) and many of aiortc's, all answered.
  Counts later;
  EXPECT_TRUE(WaitFor(
      [&] {
        later = ask();
        return later.received - first.received >= 2 && later.answered - first.answered >= 20;
      },
      60s))
      << "our checks " << later.received - first.received << ", aiortc's answered "
      << later.answered - first.answered;
  EXPECT_LT(later.unanswered, 6) << "aiortc's checks left unanswered";
  EXPECT_EQ(ours.pc->state(), rtc::PeerConnection::State::Connected);

  ours.channel->send(std::string("mute"));
  const auto muted = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitFor([&] { return ours.pc->state() == rtc::PeerConnection::State::Failed; }, 120s));
  // The last answer came at most one check (6 s) before the mute.
  EXPECT_GE(std::chrono::steady_clock::now() - muted, 40s);
  EXPECT_EQ(ours.pc->iceState(), rtc::PeerConnection::IceState::Failed);
  ours.pc->close();
}
