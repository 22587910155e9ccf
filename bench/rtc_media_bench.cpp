// RTP media path throughput: H.264 frames packetized and depacketized again,
// alone and through both complete media-handler chains (packetizer, sender
// reports, NACK responder, PLI handler | receiving session, picture assembly,
// depacketizer), against memcpy of the same bytes; and the CPU one second of
// a 1920x1080 60 fps stream at 20 Mbit/s costs through both chains.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <random>

#include "bench/BenchSupport.h"
#include "platform/SystemLog.h"
#include "rtc/PliHandler.h"
#include "rtc/RtcpReceivingSession.h"
#include "rtc/RtcpSrReporter.h"
#include "rtc/RtpDepacketizer.h"
#include "rtc/RtpPacketizer.h"
#include "share/ShareScreenRtpMediaHandlers.h"

using namespace ZolmarenScreen;
using namespace ZolmarenScreen::Bench;

namespace {

constexpr int kFps = 60;
constexpr double kBitrate = 20e6;

// Annex-B frames of one second: a key picture of 8 average frames with SPS and
// PPS, then delta pictures sharing the rest of the bitrate. Payload bytes are
// never zero, so no start code hides in them.
std::vector<rtc::binary> MakeSecond(std::mt19937& random) {
  const size_t average = size_t(kBitrate / 8 / kFps);
  const size_t keySize = average * 8;
  const size_t deltaSize = (average * kFps - keySize) / (kFps - 1);
  std::uniform_int_distribution<int> byteValue(1, 255);
  auto unit = [&](rtc::binary& frame, uint8_t header, size_t size) {
    frame.insert(frame.end(), {std::byte{0}, std::byte{0}, std::byte{0}, std::byte{1}, std::byte{header}});
    for (size_t i = 1; i < size; ++i) frame.push_back(std::byte(uint8_t(byteValue(random))));
  };
  std::vector<rtc::binary> frames;
  for (int i = 0; i < kFps; ++i) {
    rtc::binary frame;
    if (i == 0) {
      unit(frame, 0x67, 24);
      unit(frame, 0x68, 6);
      unit(frame, 0x65, keySize);
    } else {
      unit(frame, 0x41, deltaSize);
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

struct Chains {
  std::shared_ptr<rtc::MediaHandler> sender;
  std::shared_ptr<rtc::MediaHandler> receiver;
};

Chains MakeChains(bool full) {
  auto config = std::make_shared<rtc::RtpPacketizationConfig>(1234, "zolmaren-screen-video", 96, 90000);
  Chains chains;
  chains.sender = std::make_shared<rtc::H264RtpPacketizer>(rtc::NalUnit::Separator::LongStartSequence, config, 1100);
  chains.receiver = std::make_shared<rtc::H264RtpDepacketizer>(rtc::NalUnit::Separator::LongStartSequence);
  if (full) {
    chains.sender->addToChain(std::make_shared<rtc::RtcpSrReporter>(config));
    chains.sender->addToChain(std::make_shared<Share::VideoNackResponder>());
    chains.sender->addToChain(std::make_shared<rtc::PliHandler>([] {}));
    chains.receiver->addToChain(std::make_shared<Share::VideoPacketAssembly>(false, [] {}));
    chains.receiver->addToChain(std::make_shared<rtc::RtcpReceivingSession>());
  }
  return chains;
}

// Runs `seconds` of stream through the chains; returns the bytes that came out.
size_t Run(Chains& chains, const std::vector<rtc::binary>& second, int seconds, uint32_t& timestamp) {
  size_t out = 0;
  const rtc::message_callback drop = [](rtc::message_ptr) {};
  for (int s = 0; s < seconds; ++s) {
    for (const rtc::binary& frame : second) {
      rtc::message_vector messages{rtc::make_message(rtc::binary(frame), rtc::Message::Binary, 0,
                                                     std::make_shared<rtc::FrameInfo>(timestamp))};
      timestamp += 90000 / kFps;
      chains.sender->outgoingChain(messages, drop);
      // The transport hands packets over one by one.
      for (auto& packet : messages) {
        rtc::message_vector incoming{std::move(packet)};
        chains.receiver->incomingChain(incoming, drop);
        for (auto& message : incoming) out += message->size();
      }
    }
  }
  return out;
}

}  // namespace

int main() {
  Platform::SetSystemLogSinkForTesting([](std::string_view) {});
  std::mt19937 random(7);
  const std::vector<rtc::binary> second = MakeSecond(random);
  size_t secondBytes = 0;
  for (const auto& frame : second) secondBytes += frame.size();
  constexpr int kSeconds = 20;
  const double totalMB = double(secondBytes) * kSeconds / 1e6;

  // Baseline: copying the same frames once (what any hand-over costs at least).
  std::vector<std::byte> sink(second[0].size());
  double start = ProcessCpuSeconds();
  size_t copied = 0;
  for (int s = 0; s < kSeconds * 10; ++s) {
    for (const auto& frame : second) {
      if (sink.size() < frame.size()) sink.resize(frame.size());
      std::memcpy(sink.data(), frame.data(), frame.size());
      copied += size_t(sink[frame.size() / 2]);
    }
  }
  const double memcpySeconds = (ProcessCpuSeconds() - start) / 10;
  const double memcpyRate = totalMB / memcpySeconds;

  uint32_t timestamp = 0;
  Chains plain = MakeChains(false);
  Run(plain, second, 1, timestamp);  // warm-up
  start = ProcessCpuSeconds();
  const size_t plainOut = Run(plain, second, kSeconds, timestamp);
  const double plainSeconds = ProcessCpuSeconds() - start;

  Chains full = MakeChains(true);
  Run(full, second, 1, timestamp);
  start = ProcessCpuSeconds();
  const size_t fullOut = Run(full, second, kSeconds, timestamp);
  const double fullSeconds = ProcessCpuSeconds() - start;

  const double plainRate = totalMB / plainSeconds;
  const double fullRate = totalMB / fullSeconds;
  std::printf("stream: 1920x1080 %d fps at %.0f Mbit/s, %.1f MB per second, %d seconds (out %zu / %zu bytes, %zu)\n",
              kFps, kBitrate / 1e6, double(secondBytes) / 1e6, kSeconds, plainOut, fullOut, copied % 10);
  std::printf("memcpy of the same bytes:                 %10.1f MB/s\n", memcpyRate);
  std::printf("packetize + depacketize:                  %10.1f MB/s  (%.3f of memcpy)\n", plainRate,
              plainRate / memcpyRate);
  std::printf("both complete chains:                     %10.1f MB/s  (%.3f of memcpy)\n", fullRate,
              fullRate / memcpyRate);
  std::printf("CPU per stream second, both chains:       %10.2f ms    (%.2f%% of one core; memcpy %.3f ms)\n",
              fullSeconds / kSeconds * 1e3, fullSeconds / kSeconds * 100, memcpySeconds / kSeconds * 1e3);
  return 0;
}
