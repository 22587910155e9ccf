// Received RTP and RTCP from a peer through the picture assembly (H.264 and
// H.265) and the NACK responder. Input: records of [kind byte][16-bit
// length][bytes]; the kind's low bit marks RTCP, its upper bits advance the
// clock in milliseconds, and bit 1 also records the bytes as a sent packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "platform/Clock.h"
#include "platform/SystemLog.h"
#include "share/ShareScreenRtpMediaHandlers.h"

using namespace ZolmarenScreen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool prepared = [] {
    // Log lines go nowhere: no system log, and day files in a scratch folder.
    const auto folder = std::filesystem::temp_directory_path() / "zm-fuzz-assembly";
    setenv("XDG_DATA_HOME", folder.c_str(), 1);
    Platform::SetSystemLogSinkForTesting([](std::string_view) {});
    return true;
  }();
  (void)prepared;
  Platform::ManualClock clock;
  Platform::ScopedClockOverride clockOverride(clock);
  auto h264 = std::make_shared<Share::VideoPacketAssembly>(false, [] {});
  auto h265 = std::make_shared<Share::VideoPacketAssembly>(true, [] {});
  auto responder = std::make_shared<Share::VideoNackResponder>(64);
  const rtc::message_callback sink = [](rtc::message_ptr) {};
  size_t offset = 0;
  while (size - offset >= 3) {
    const uint8_t kind = data[offset];
    const size_t length = std::min<size_t>((size_t(data[offset + 1]) << 8) | data[offset + 2], size - offset - 3);
    offset += 3;
    clock.Advance(std::chrono::milliseconds(kind >> 2));
    auto message = rtc::make_message(reinterpret_cast<const std::byte*>(data + offset), length,
                                     (kind & 1) ? rtc::Message::Control : rtc::Message::Binary);
    offset += length;
    rtc::message_vector a{message};
    h264->incoming(a, sink);
    rtc::message_vector b{message};
    h265->incoming(b, sink);
    rtc::message_vector c{message};
    if (kind & 2) {
      responder->outgoing(c, sink);
    } else {
      responder->incoming(c, sink);
    }
  }
  return 0;
}
