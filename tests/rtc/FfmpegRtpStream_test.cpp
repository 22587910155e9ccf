// An RTP stream sent by another implementation, ffmpeg's RTP muxer, over
// loopback UDP: depacketized into Annex-B and decoded to the same pictures as
// the bitstream ffmpeg encoded.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "rtc/Rtp.h"
#include "rtc/RtpDepacketizer.h"
#include "tests/support/RtcMediaTestSupport.h"
#include "tests/support/TestSupport.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;
using ZolmarenScreen::Testing::Bytes;
using ZolmarenScreen::Testing::ChildProcess;
using ZolmarenScreen::Testing::DecodeFrameHashes;
using ZolmarenScreen::Testing::TempDir;
using ZolmarenScreen::Testing::TestVideoCodec;
using ZolmarenScreen::Testing::WriteFileBytes;

// A UDP socket on 127.0.0.1 with a port of the system's choice.
class UdpReceiver {
 public:
  UdpReceiver() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int size = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~UdpReceiver() { close(fd_); }
  uint16_t Port() const { return port_; }

  // The next datagram, or none after `timeout`.
  std::optional<Bytes> Receive(std::chrono::milliseconds timeout) {
    pollfd descriptor{fd_, POLLIN, 0};
    if (poll(&descriptor, 1, int(timeout.count())) != 1) return std::nullopt;
    Bytes buffer(65536);
    const ssize_t size = recv(fd_, buffer.data(), buffer.size(), 0);
    if (size < 0) return std::nullopt;
    buffer.resize(size_t(size));
    return buffer;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

struct Case {
  TestVideoCodec codec;
  const char* name;
  const char* encoder;
  const char* rawFormat;
};

class FfmpegRtpStreamTest : public ::testing::TestWithParam<Case> {};

TEST_P(FfmpegRtpStreamTest, DepacketizedStreamDecodesLikeTheEncodedOne) {
  const Case& c = GetParam();
  TempDir dir;
  UdpReceiver receiver;
  const std::string reference = (dir / "reference.bin").string();
  const int frames = 12;
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi",
                                   "-i", "testsrc2=size=352x288:rate=30", "-frames:v", std::to_string(frames),
                                   "-pix_fmt", "yuv420p", "-c:v", c.encoder};
  if (c.codec == TestVideoCodec::H264) {
    argv.insert(argv.end(), {"-preset", "ultrafast", "-bf", "0", "-g", "5"});
  } else {
    argv.insert(argv.end(), {"-preset", "ultrafast", "-x265-params", "log-level=error:keyint=5:bframes=0"});
  }
  // One encode, two outputs: the raw bitstream and the RTP stream.
  argv.insert(argv.end(), {"-map", "0:v", "-f", "tee",
                           std::string("[f=") + c.rawFormat + "]" + reference +
                               "|[f=rtp:payload_type=96]rtp://127.0.0.1:" + std::to_string(receiver.Port()) +
                               "?pkt_size=1200"});
  ChildProcess ffmpeg(argv);

  auto depacketizer = c.codec == TestVideoCodec::H264
                          ? std::shared_ptr<RtpDepacketizer>(std::make_shared<H264RtpDepacketizer>())
                          : std::shared_ptr<RtpDepacketizer>(std::make_shared<H265RtpDepacketizer>());
  Bytes annexB;
  std::set<int> packetTypes;
  size_t packets = 0;
  size_t frameCount = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto datagram = receiver.Receive(300ms);
    if (!datagram) {
      if (!ffmpeg.Running()) break;  // it has sent everything
      continue;
    }
    auto message = make_message(std::move(*datagram));
    const auto* header = reinterpret_cast<const RtpHeader*>(message->data());
    ASSERT_EQ(header->payloadType(), 96);
    const std::byte first = (*message)[header->getBodyOffset()];
    packetTypes.insert(c.codec == TestVideoCodec::H264 ? (uint8_t(first) & 0x1F) : ((uint8_t(first) >> 1) & 0x3F));
    ++packets;
    message_vector messages{message};
    depacketizer->incoming(messages, nullptr);
    for (const auto& frame : messages) {
      annexB.insert(annexB.end(), frame->begin(), frame->end());
      ++frameCount;
    }
  }
  ASSERT_EQ(ffmpeg.Wait(5s), 0) << "ffmpeg failed";
  EXPECT_GT(packets, size_t(frames));
  EXPECT_EQ(frameCount, size_t(frames));
  // ffmpeg sends parameter sets aggregated and large slices fragmented.
  EXPECT_TRUE(packetTypes.count(c.codec == TestVideoCodec::H264 ? 28 : 49)) << "no fragmentation units were sent";
  EXPECT_TRUE(packetTypes.count(c.codec == TestVideoCodec::H264 ? 24 : 48)) << "no aggregation packets were sent";

  const auto received = dir / "received.bin";
  ASSERT_TRUE(WriteFileBytes(received, annexB));
  auto decodedReceived = DecodeFrameHashes(received, c.codec);
  auto decodedReference = DecodeFrameHashes(reference, c.codec);
  ASSERT_TRUE(decodedReference.has_value());
  ASSERT_TRUE(decodedReceived.has_value()) << "the depacketized stream does not decode";
  EXPECT_EQ(decodedReceived->size(), size_t(frames));
  EXPECT_EQ(*decodedReceived, *decodedReference);
}

INSTANTIATE_TEST_SUITE_P(Codecs, FfmpegRtpStreamTest,
                         ::testing::Values(Case{TestVideoCodec::H264, "H264", "libx264", "h264"},
                                           Case{TestVideoCodec::H265, "HEVC", "libx265", "hevc"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rtc
