#include "rtc/PliHandler.h"

#include "rtc/Rtp.h"

namespace rtc {

PliHandler::PliHandler(std::function<void()> onPli) : onPli_(std::move(onPli)) {}

void PliHandler::incoming(message_vector& messages, const message_callback&) {
  size_t requests = 0;
  for (const auto& message : messages) {
    if (!message || message->type != Message::Control) continue;
    size_t offset = 0;
    while (message->size() - offset >= RtcpHeader::kSize) {
      const auto* header = reinterpret_cast<const RtcpHeader*>(message->data() + offset);
      const size_t length = header->lengthInBytes();
      if (header->version() != 2 || length > message->size() - offset) break;
      if (header->payloadType() == RtcpFbHeader::kPayloadFeedback &&
          (header->reportCount() == RtcpPli::kFormat || header->reportCount() == RtcpFir::kFormat) &&
          length >= RtcpFbHeader::kSize) {
        ++requests;
      }
      offset += length;
    }
  }
  if (onPli_) {
    for (size_t i = 0; i < requests; ++i) onPli_();
  }
}

}  // namespace rtc
