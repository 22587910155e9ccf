// Received RTP and RTCP from a peer through the receive-side handlers: both
// depacketizers, the receiving session and the PLI handler. Input: records of
// [kind byte][16-bit length][bytes]; the kind's low bit marks RTCP.
#include <cstddef>
#include <cstdint>

#include "rtc/PliHandler.h"
#include "rtc/RtcpReceivingSession.h"
#include "rtc/RtpDepacketizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto h264 = std::make_shared<rtc::H264RtpDepacketizer>();
  auto h265 = std::make_shared<rtc::H265RtpDepacketizer>(rtc::NalUnit::Separator::Length);
  auto session = std::make_shared<rtc::RtcpReceivingSession>();
  auto pli = std::make_shared<rtc::PliHandler>([] {});
  h264->addToChain(session);
  h265->addToChain(pli);
  const rtc::message_callback sink = [](rtc::message_ptr) {};
  size_t offset = 0;
  while (size - offset >= 3) {
    const uint8_t kind = data[offset];
    const size_t length = std::min<size_t>((size_t(data[offset + 1]) << 8) | data[offset + 2], size - offset - 3);
    offset += 3;
    auto message = rtc::make_message(reinterpret_cast<const std::byte*>(data + offset), length,
                                     (kind & 1) ? rtc::Message::Control : rtc::Message::Binary);
    offset += length;
    rtc::message_vector first{message};
    h264->incomingChain(first, sink);
    rtc::message_vector second{std::make_shared<rtc::Message>(*message)};
    h265->incomingChain(second, sink);
    if (kind & 2) session->requestKeyframe(sink);
  }
  return 0;
}
