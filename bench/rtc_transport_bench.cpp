// The transport half of the WebRTC layer on loopback:
//   offer-to-connected time, against the 5 s the share session allows for it;
//   SRTP protect and unprotect in packets/s, against memcpy of the same packets;
//   data-channel throughput in MB/s and messages/s, against a loopback TCP
//   stream of the same bytes;
//   video frames per second through the whole stack (packetizer, SRTP, ICE,
//   depacketizer) with the frame sizes of a 1920x1080 60 fps stream at
//   20 Mbit/s, against the 60 fps the stream needs;
//   one-way latency (p50, p99) of 64-byte and 60 KiB data-channel messages
//   while such a video stream flows on the same connection, against the same
//   messages on a loopback TCP connection in the same run (target: 64-byte
//   p99 at most 5 ms).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "rtc/RtpDepacketizer.h"
#include "rtc/RtpPacketizer.h"
#include "rtc/detail/SrtpSession.h"
#include "rtc/rtc.h"

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed time comes from the steady clock, so a change of the system time during a run cannot
// distort a result.
double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Polls on the calling thread, so a condition may capture locals by reference. The condition is
// tested before the deadline, so one that already holds succeeds whatever the limit. Times
// measured across this call carry the 200 µs poll step as their resolution.
template <typename F>
bool WaitUntil(F condition, double seconds) {
  const auto start = Clock::now();
  while (!condition()) {
    if (Seconds(start) > seconds) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

rtc::Configuration Config() {
  rtc::Configuration config;
  config.bindAddress = "::1";
  // Creating a channel or a track must not start an offer by itself, because Connect sets the four
  // descriptions in a fixed order.
  config.disableAutoNegotiation = true;
  // This has to stay above the largest message any case sends, which is 262144 bytes in
  // BenchDataChannel.
  config.maxMessageSize = 524304;
  return config;
}

// Both peers create the channel themselves with the same id, so no open message has to cross the
// connection and neither side waits for a channel callback. The two ids must stay equal, or the
// ends would not be one channel.
rtc::DataChannelInit Negotiated() {
  rtc::DataChannelInit init;
  init.negotiated = true;
  init.id = 0;
  return init;
}

// Two peers in one process, joined without a signalling server. The member order matters: the
// initializers of channelA and channelB use a and b, so the connections must be declared before
// the channels.
struct Pair {
  std::unique_ptr<rtc::PeerConnection> a = std::make_unique<rtc::PeerConnection>(Config());
  std::unique_ptr<rtc::PeerConnection> b = std::make_unique<rtc::PeerConnection>(Config());
  std::shared_ptr<rtc::DataChannel> channelA = a->createDataChannel("bench", Negotiated());
  std::shared_ptr<rtc::DataChannel> channelB = b->createDataChannel("bench", Negotiated());
  std::shared_ptr<rtc::Track> trackA;
  // Guards trackB, which the onTrack callback fills in while a benchmark thread polls for it.
  std::mutex mutex;
  std::shared_ptr<rtc::Track> trackB;

  Pair(bool video) {
    if (video) {
      // The track has to exist before Connect makes the offer, since the offer is what announces
      // it to b. Payload type 96 and SSRC 7 are repeated in the packetizer configurations below
      // and must match them.
      rtc::Description::Video description("video", rtc::Description::Direction::SendOnly);
      description.addH264Codec(96);
      description.addSSRC(7, "bench");
      trackA = a->addTrack(description);
    }
    // Registered in the constructor, ahead of Connect, so the callback is in place before b can
    // learn of the track from the offer.
    b->onTrack([this](std::shared_ptr<rtc::Track> track) {
      std::lock_guard lock(mutex);
      trackB = track;
    });
  }

  // Runs offer and answer by direct calls. Each side finishes gathering before its description is
  // read, because candidates found later would have no other way to reach the peer. The waits add
  // up to at most 3 + 3 + 10 = 16 s before it gives up and returns false.
  bool Connect() {
    a->setLocalDescription(rtc::Description::Type::Offer);
    if (!WaitUntil([&] { return a->gatheringState() == rtc::PeerConnection::GatheringState::Complete; }, 3)) return false;
    // The description goes through its SDP text and is parsed again, as it would be between two
    // machines, so that work is part of the connect time.
    b->setRemoteDescription(rtc::Description(a->localDescription()->generateSdp(), rtc::Description::Type::Offer));
    b->setLocalDescription(rtc::Description::Type::Answer);
    if (!WaitUntil([&] { return b->gatheringState() == rtc::PeerConnection::GatheringState::Complete; }, 3)) return false;
    a->setRemoteDescription(rtc::Description(b->localDescription()->generateSdp(), rtc::Description::Type::Answer));
    // A connected peer is not enough: the benchmarks send at once, so both ends of the data
    // channel must be open too.
    return WaitUntil(
        [&] {
          return a->state() == rtc::PeerConnection::State::Connected &&
                 b->state() == rtc::PeerConnection::State::Connected && channelA->isOpen() && channelB->isOpen();
        },
        10);
  }
};

void BenchConnect() {
  constexpr int kRuns = 10;
  double total = 0, worst = 0;
  int done = 0;
  for (int i = 0; i < kRuns; ++i) {
    // A new pair for each run makes every run pay for a full handshake. It is built before the
    // clock starts, so construction is not counted.
    Pair pair(true);
    const auto start = Clock::now();
    // A failed run is left out of mean and worst. The number of runs printed is then lower than
    // kRuns, which is how a partial failure shows.
    if (!pair.Connect()) continue;
    const double seconds = Seconds(start);
    total += seconds;
    worst = std::max(worst, seconds);
    ++done;
  }
  if (done == 0) {
    std::printf("offer-to-connected: FAILED\n");
    return;
  }
  const double mean = total / done;
  std::printf("offer-to-connected (gather, ICE, DTLS, SCTP) mean: %.1f ms, worst %.1f ms over %d runs\n", mean * 1000,
              worst * 1000, done);
  std::printf("  ratio to the 5000 ms readiness budget:          %.3f\n", mean / 5.0);
}

void BenchSrtp() {
  std::vector<uint8_t> keyA(30), keyB(30);
  // A fixed seed gives the same keys in every run, so runs differ only in timing.
  std::mt19937 random(1);
  for (auto& b : keyA) b = static_cast<uint8_t>(random());
  for (auto& b : keyB) b = static_cast<uint8_t>(random());
  auto sender = rtc::detail::SrtpSession::Create(keyA, keyB);
  // The keys are swapped: what the sender has as its first key the receiver has as its second, so
  // the receiver can authenticate what the sender protects.
  auto receiver = rtc::detail::SrtpSession::Create(keyB, keyA);
  constexpr int kPackets = 200000;
  constexpr size_t kSize = 1112;  // 12-byte header and a 1100-byte fragment
  std::vector<uint8_t> plain(kSize, 0x5A);
  // The first header byte says RTP version 2 with no padding, extension or contributing sources;
  // the second is payload type 96 with the marker bit clear.
  plain[0] = 0x80;
  plain[1] = 96;
  std::vector<std::vector<uint8_t>> protectedPackets;
  // Reserved up front so the timed loop never moves the outer vector while it grows.
  protectedPackets.reserve(kPackets);
  auto start = Clock::now();
  for (int i = 0; i < kPackets; ++i) {
    std::vector<uint8_t> packet = plain;
    // Writes the 16-bit sequence number in network order: i = 300 gives the bytes 1 and 44. With
    // 200000 packets the number wraps three times, at 65536, 131072 and 196608, so both sides also
    // go through rollover. Packets are unprotected in the order they were protected, which lets
    // the receiver follow the wraps.
    packet[2] = static_cast<uint8_t>(i >> 8);
    packet[3] = static_cast<uint8_t>(i);
    if (!sender->ProtectRtp(packet)) {
      std::printf("SRTP protect failed\n");
      return;
    }
    protectedPackets.push_back(std::move(packet));
  }
  const double protectSeconds = Seconds(start);
  start = Clock::now();
  int ok = 0;
  // A packet that fails does not stop the loop; it only lowers the authenticated count in the
  // output.
  for (auto& packet : protectedPackets) ok += receiver->UnprotectRtp(packet) ? 1 : 0;
  const double unprotectSeconds = Seconds(start);

  start = Clock::now();
  std::vector<uint8_t> copy(kSize + 16);
  // The sum depends on every copy and is printed at the end, so the compiler cannot drop the
  // memcpy loop as dead code.
  uint64_t guard = 0;
  for (int i = 0; i < kPackets; ++i) {
    // The baseline also builds a fresh vector per packet, as the protect loop does, so that
    // allocation weighs on both sides of the protect ratio.
    std::vector<uint8_t> packet = plain;
    packet[3] = static_cast<uint8_t>(i);
    std::memcpy(copy.data(), packet.data(), packet.size());
    guard += copy[3];
  }
  const double copySeconds = Seconds(start);
  std::printf("SRTP protect:   %.0f packets/s (%.0f MB/s)\n", kPackets / protectSeconds, kPackets * kSize / protectSeconds / 1e6);
  std::printf("SRTP unprotect: %.0f packets/s (%d/%d authenticated)\n", kPackets / unprotectSeconds, ok, kPackets);
  std::printf("  memcpy of the same packets: %.0f packets/s (check %llu)\n", kPackets / copySeconds,
              static_cast<unsigned long long>(guard % 10));
  // Both loops handle the same number of packets, so copy time over protect time equals the ratio
  // of their packet rates. A value of 0.1 means protecting runs at a tenth of the memcpy rate.
  std::printf("  ratio protect / memcpy:   %.3f\n", copySeconds / protectSeconds);
  std::printf("  ratio unprotect / memcpy: %.3f\n", copySeconds / unprotectSeconds);
  // 20e6 / 8 is 2.5 MB/s, and in 1100-byte fragments that is about 2273 packets/s.
  std::printf("  1080p60 at 20 Mbit/s needs ~%.0f packets/s\n", 20e6 / 8 / 1100);
}

// Sends count messages to a reader thread over loopback and returns decimal megabytes per second.
// It returns 0 when the listening socket cannot be set up, which the caller checks before
// dividing.
double TcpLoopbackMegabytesPerSecond(size_t messageSize, size_t count) {
  int server = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 address = {};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  socklen_t length = sizeof(address);
  // The address is zeroed, so bind asks for port 0 and the kernel picks a free one. getsockname
  // writes that port back into address, which the client then connects to.
  if (bind(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(server, 1) != 0 ||
      getsockname(server, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(server);
    return 0;
  }
  // The reader stops once it has the expected total, or earlier at end of stream or on an error.
  // It need not reach accept before the client connects, as the listen queue holds the connection.
  std::thread reader([server, total = messageSize * count] {
    int connection = accept(server, nullptr, nullptr);
    std::vector<char> buffer(1 << 16);
    size_t received = 0;
    while (received < total) {
      const ssize_t n = read(connection, buffer.data(), buffer.size());
      if (n <= 0) break;
      received += static_cast<size_t>(n);
    }
    close(connection);
  });
  int client = socket(AF_INET6, SOCK_STREAM, 0);
  connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  std::vector<char> message(messageSize, 'x');
  const auto start = Clock::now();
  for (size_t i = 0; i < count; ++i) {
    size_t sent = 0;
    // write may take only part of a message, so the rest is sent from the offset reached.
    while (sent < messageSize) {
      const ssize_t n = write(client, message.data() + sent, messageSize - sent);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  }
  // End of stream lets the reader finish even if it got less than the total. The clock stops only
  // after the join, so the time covers reading the bytes and not just handing them to the kernel.
  shutdown(client, SHUT_WR);
  reader.join();
  const double seconds = Seconds(start);
  close(client);
  close(server);
  return messageSize * count / seconds / 1e6;
}

void BenchDataChannel() {
  Pair pair(false);
  if (!pair.Connect()) {
    std::printf("data channel: connect FAILED\n");
    return;
  }
  struct Case {
    const char* name;
    size_t size;
    size_t count;
  };
  // The cases move 0.96 MB, 26.2 MB and 26.2 MB. The first is dominated by the cost per message,
  // the other two by the cost per byte.
  for (const Case& c : {Case{"cursor-state messages (48 B)", 48, 20000}, Case{"cursor images (64 KiB)", 65536, 400},
                        Case{"large messages (256 KiB)", 262144, 100}}) {
    std::atomic<size_t> received{0};
    pair.channelB->onMessage([&](rtc::message_variant) { ++received; });
    rtc::binary message(c.size, rtc::byte{0x42});
    const auto start = Clock::now();
    // The queue is checked before a send, so it can exceed 1 MiB by up to one message.
    for (size_t i = 0; i < c.count; ++i) {
      // Bounded like the session's sender: wait while a MiB is queued.
      while (pair.channelA->bufferedAmount() > (1u << 20)) std::this_thread::sleep_for(std::chrono::microseconds(100));
      pair.channelA->send(message);
    }
    // Timing runs until the last message has arrived, not until the last send returns. If 30 s
    // pass first, the line is marked INCOMPLETE, because the rates are worked out from c.count.
    const bool all = WaitUntil([&] { return received == c.count; }, 30);
    const double seconds = Seconds(start);
    const double megabytes = c.size * c.count / seconds / 1e6;
    const double tcp = TcpLoopbackMegabytesPerSecond(c.size, c.count);
    std::printf("data channel, %s: %.1f MB/s, %.0f messages/s%s\n", c.name, megabytes, c.count / seconds,
                all ? "" : " (INCOMPLETE)");
    std::printf("  loopback TCP stream of the same bytes: %.1f MB/s; ratio %.3f\n", tcp, tcp > 0 ? megabytes / tcp : 0.0);
  }
}

// Annex-B frames with the sizes of a 1080p60 stream at 20 Mbit/s: a key frame
// of ~300 KB every 2 s, ~40 KB otherwise.
std::vector<rtc::binary> SyntheticStream(int frames) {
  std::mt19937 random(7);
  std::vector<rtc::binary> stream;
  // Appends one NAL unit behind a four-byte start code. The size includes the header byte but not
  // the start code, so a size of 24 adds 28 bytes.
  auto unit = [&](rtc::binary& frame, uint8_t header, size_t size) {
    const uint8_t start[4] = {0, 0, 0, 1};
    for (uint8_t b : start) frame.push_back(static_cast<rtc::byte>(b));
    frame.push_back(static_cast<rtc::byte>(header));
    // Values run from 1 to 255. Without zero bytes the payload can never look like a start code,
    // which would make the packetizer split the unit.
    for (size_t i = 1; i < size; ++i) frame.push_back(static_cast<rtc::byte>(1 + random() % 255));
  };
  for (int i = 0; i < frames; ++i) {
    rtc::binary frame;
    // Frame 0 and every 120th after it carry SPS, PPS and an IDR slice; the others are one non-IDR
    // slice. Two seconds hold 300000 + 119 * 40000 = 5.06 MB, which is about 20.2 Mbit/s. The
    // slices are random bytes, so the stream can be transported but not decoded.
    if (i % 120 == 0) {
      unit(frame, 0x67, 24);
      unit(frame, 0x68, 6);
      unit(frame, 0x65, 300000);
    } else {
      unit(frame, 0x41, 40000);
    }
    stream.push_back(std::move(frame));
  }
  return stream;
}

void BenchVideo() {
  Pair pair(true);
  auto config = std::make_shared<rtc::RtpPacketizationConfig>(7, "bench", 96, 90000);
  // The separator must be the long one because SyntheticStream writes four-byte start codes.
  // Fragments are at most 1100 bytes, the size BenchSrtp uses as well.
  pair.trackA->setMediaHandler(
      std::make_shared<rtc::H264RtpPacketizer>(rtc::NalUnit::Separator::LongStartSequence, config, 1100));
  std::atomic<int> received{0};
  std::atomic<size_t> receivedBytes{0};
  std::shared_ptr<rtc::Track> remote;
  // The remote track arrives through a callback, so after connecting this still polls for it,
  // copying the pointer under the pair's mutex.
  if (!pair.Connect() || !WaitUntil([&] {
        std::lock_guard lock(pair.mutex);
        remote = pair.trackB;
        return remote && remote->isOpen();
      }, 5)) {
    std::printf("video: connect FAILED\n");
    return;
  }
  // The depacketizer turns packets back into whole frames for onFrame. It is installed before the
  // first sendFrame, so no frame arrives without it.
  remote->setMediaHandler(std::make_shared<rtc::H264RtpDepacketizer>());
  remote->onFrame([&](rtc::binary data, rtc::FrameInfo) {
    receivedBytes += data.size();
    ++received;
  });
  constexpr int kFrames = 600;
  const auto stream = SyntheticStream(kFrames);
  size_t sentBytes = 0;
  const auto start = Clock::now();
  // Frames go out as fast as the receiver keeps up, not at 60 a second, so the result can be far
  // above 60. Frame 5 waits until 3 frames have arrived. The wait ends after 0.2 s in any case, so
  // lost frames slow the loop but cannot block it.
  for (int i = 0; i < kFrames; ++i) {
    // At most a few frames in flight, as a paced encoder would have.
    WaitUntil([&] { return i - received.load() < 3; }, 0.2);
    // The RTP clock runs at 90000 Hz, so one frame at 60 fps is 1500 ticks.
    pair.trackA->sendFrame(stream[i], rtc::FrameInfo(static_cast<uint32_t>(i * 1500)));
    sentBytes += stream[i].size();
  }
  WaitUntil([&] { return received.load() >= kFrames; }, 2);
  const double seconds = Seconds(start);
  const double fps = received.load() / seconds;
  std::printf("video through the stack, 1080p60 frame sizes: %.0f frames/s, %.1f Mbit/s, %d/%d frames delivered\n", fps,
              receivedBytes.load() * 8 / seconds / 1e6, received.load(), kFrames);
  std::printf("  ratio to the 60 fps the stream needs: %.2f\n", fps / 60.0);
}

// One-way latencies in milliseconds, from a send time carried in each message.
struct Latencies {
  // Add runs on a receiving thread while the benchmark thread reads the vectors at the end, so
  // both take this lock.
  std::mutex mutex;
  std::vector<double> small, large;
  void Add(const uint8_t* data, size_t size) {
    // A message shorter than the 8-byte stamp has no send time and is ignored.
    if (size < 8) return;
    int64_t sent = 0;
    std::memcpy(&sent, data, sizeof(sent));
    // Sender and receiver share one process and one steady clock, so the difference is a true
    // one-way time. The division takes clock ticks to be nanoseconds.
    const double ms = (Clock::now().time_since_epoch().count() - sent) / 1e6;
    std::lock_guard lock(mutex);
    (size <= 64 ? small : large).push_back(ms);
  }
  // Takes a copy, so sorting leaves the recorded order alone. The index is q * n rounded down: of
  // 960 values p99 is index 950, but of 48 it is index 47, the slowest one. No values give zeros.
  static std::pair<double, double> Percentiles(std::vector<double> values) {
    if (values.empty()) return {0, 0};
    std::sort(values.begin(), values.end());
    auto at = [&](double q) { return values[std::min(values.size() - 1, size_t(q * double(values.size())))]; };
    return {at(0.50), at(0.99)};
  }
};

// The size must be at least 8 to hold the stamp. Call it right before sending, since time between
// the two counts as latency.
std::vector<uint8_t> StampedMessage(size_t size) {
  std::vector<uint8_t> message(size, 0x5A);
  const int64_t now = Clock::now().time_since_epoch().count();
  std::memcpy(message.data(), &now, sizeof(now));
  return message;
}

// A loopback TCP connection carrying length-prefixed messages to a reader thread.
class TcpMessageLink {
 public:
  explicit TcpMessageLink(Latencies& latencies) {
    server_ = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 address = {};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof(address);
    // On failure the constructor returns with client_ still -1 and no reader. Send then gives up
    // at its first write, and the destructor closes only what was opened.
    if (bind(server_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(server_, 1) != 0 ||
        getsockname(server_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    client_ = socket(AF_INET6, SOCK_STREAM, 0);
    if (connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return;
    const int on = 1;
    // Turns off Nagle's algorithm, which could hold back a small message until earlier data is
    // acknowledged and so inflate the baseline.
    setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    // The thread keeps a reference to latencies, so that object must outlive the link. It ends at
    // end of stream, which the destructor brings about.
    reader_ = std::thread([this, &latencies] {
      const int connection = accept(server_, nullptr, nullptr);
      std::vector<uint8_t> message;
      for (;;) {
        uint32_t size = 0;
        if (!ReadAll(connection, reinterpret_cast<uint8_t*>(&size), sizeof(size))) break;
        message.resize(size);
        if (!ReadAll(connection, message.data(), size)) break;
        latencies.Add(message.data(), size);
      }
      close(connection);
    });
  }
  // The order matters: shutting down the write side gives the reader its end of stream, the join
  // waits for it, and only then are the sockets closed.
  ~TcpMessageLink() {
    if (client_ >= 0) shutdown(client_, SHUT_WR);
    if (reader_.joinable()) reader_.join();
    if (client_ >= 0) close(client_);
    if (server_ >= 0) close(server_);
  }
  void Send(const std::vector<uint8_t>& message) {
    // Prefix and payload share one buffer, so they are offered to the socket in one write and not
    // as two small segments. The length stays in host byte order because both ends are this
    // process.
    std::vector<uint8_t> framed(4 + message.size());
    const uint32_t size = uint32_t(message.size());
    std::memcpy(framed.data(), &size, 4);
    std::memcpy(framed.data() + 4, message.data(), message.size());
    size_t sent = 0;
    while (sent < framed.size()) {
      const ssize_t n = write(client_, framed.data() + sent, framed.size() - sent);
      if (n <= 0) return;
      sent += size_t(n);
    }
  }

 private:
  // Returns true only when all the bytes arrived; end of stream in the middle of a message counts
  // as failure. A size of zero succeeds without reading.
  static bool ReadAll(int fd, uint8_t* data, size_t size) {
    size_t got = 0;
    while (got < size) {
      const ssize_t n = read(fd, data + got, size - got);
      if (n <= 0) return false;
      got += size_t(n);
    }
    return true;
  }
  int server_ = -1;
  int client_ = -1;
  std::thread reader_;
};

// Without video the pair still has its track and packetizer, so the two modes differ only in
// whether frames flow.
void BenchMessageLatency(bool withVideo) {
  Pair pair(true);
  auto config = std::make_shared<rtc::RtpPacketizationConfig>(7, "bench", 96, 90000);
  pair.trackA->setMediaHandler(
      std::make_shared<rtc::H264RtpPacketizer>(rtc::NalUnit::Separator::LongStartSequence, config, 1100));
  std::shared_ptr<rtc::Track> remote;
  if (!pair.Connect() || !WaitUntil([&] {
        std::lock_guard lock(pair.mutex);
        remote = pair.trackB;
        return remote && remote->isOpen();
      }, 5)) {
    std::printf("message latency beside video: connect FAILED\n");
    return;
  }
  remote->setMediaHandler(std::make_shared<rtc::H264RtpDepacketizer>());
  std::atomic<int> frames{0};
  remote->onFrame([&](rtc::binary, rtc::FrameInfo) { ++frames; });
  Latencies channel, tcp;
  pair.channelB->onMessage([&](rtc::message_variant message) {
    if (const auto* bytes = std::get_if<rtc::binary>(&message)) {
      channel.Add(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
    }
  });
  // Declared after tcp, so it is destroyed first and its reader has stopped before tcp goes away.
  TcpMessageLink link(tcp);

  // Video paced at 60 frames a second, as the encoder sends it.
  constexpr int kSeconds = 5;
  const auto stream = SyntheticStream(60 * kSeconds);
  std::atomic<bool> stop{false};
  std::thread video([&] {
    const auto start = Clock::now();
    // Without video the loop ends before its first frame.
    for (int i = 0; i < int(stream.size()) && !stop && withVideo; ++i) {
      // Each frame has a due time counted from the start, so a late one does not push back those
      // after it.
      std::this_thread::sleep_until(start + std::chrono::microseconds(i * 16667));
      pair.trackA->sendFrame(stream[i], rtc::FrameInfo(static_cast<uint32_t>(i * 1500)));
    }
  });
  // 64-byte messages every 5 ms (pointer input), a 60 KiB one every 100 ms (a
  // cursor image), on the data channel and on TCP alike.
  const auto start = Clock::now();
  // Stops at about 4.8 s, while the last of the 300 frames is due at 4.98 s, so every message
  // competes with video.
  for (int tick = 0; Seconds(start) < kSeconds - 0.2; ++tick) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(5 * tick));
    const auto small = StampedMessage(64);
    pair.channelA->send(reinterpret_cast<const rtc::byte*>(small.data()), small.size());
    // TCP gets a message with its own stamp, so the time spent in the data-channel send is not
    // charged to it.
    link.Send(StampedMessage(64));
    // One tick in 20 is every 100 ms. The first large message goes out at tick 10, 50 ms in.
    if (tick % 20 == 10) {
      const auto large = StampedMessage(60 * 1024);
      pair.channelA->send(reinterpret_cast<const rtc::byte*>(large.data()), large.size());
      link.Send(StampedMessage(60 * 1024));
    }
  }
  video.join();
  // Gives messages still under way time to arrive and be counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The handler refers to channel, a local, so it is removed before the results are read and the
  // function returns.
  pair.channelB->onMessage(nullptr);

  std::lock_guard a(channel.mutex), b(tcp.mutex);
  const auto [small50, small99] = Latencies::Percentiles(channel.small);
  const auto [large50, large99] = Latencies::Percentiles(channel.large);
  const auto [tcpSmall50, tcpSmall99] = Latencies::Percentiles(tcp.small);
  const auto [tcpLarge50, tcpLarge99] = Latencies::Percentiles(tcp.large);
  if (withVideo) {
    std::printf("data-channel latency beside 1080p60 20 Mbit/s video (%d frames delivered of %zu):\n", frames.load(),
                stream.size());
  } else {
    std::printf("data-channel latency without video:\n");
  }
  std::printf("  64 B:   p50 %.2f ms, p99 %.2f ms (%zu messages); TCP p50 %.2f ms, p99 %.2f ms\n", small50, small99,
              channel.small.size(), tcpSmall50, tcpSmall99);
  std::printf("  60 KiB: p50 %.2f ms, p99 %.2f ms (%zu messages); TCP p50 %.2f ms, p99 %.2f ms\n", large50, large99,
              channel.large.size(), tcpLarge50, tcpLarge99);
  if (withVideo) std::printf("  ratio 64 B p99 to the 5 ms target: %.3f\n", small99 / 5.0);
}

}  // namespace

int main(int argc, char** argv) {
  // "latency" runs only the latency measurement.
  if (argc > 1 && std::string(argv[1]) == "latency") {
    // The quiet run comes first as the reference for the run beside video.
    BenchMessageLatency(false);
    BenchMessageLatency(true);
    return 0;
  }
  BenchConnect();
  BenchSrtp();
  BenchDataChannel();
  BenchVideo();
  BenchMessageLatency(false);
  BenchMessageLatency(true);
  return 0;
}
