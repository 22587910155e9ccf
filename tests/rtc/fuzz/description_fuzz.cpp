// SDP text from a peer: parsing and regenerating never crashes.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "rtc/Description.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    rtc::Description description(text, rtc::Description::Type::Answer);
    (void)description.generateSdp("\r\n");
    for (int i = 0; i < description.mediaCount(); ++i) {
      auto entry = description.media(i);
      if (auto* media = std::get_if<rtc::Description::Media*>(&entry)) (void)(*media)->reciprocate().generateSdpLines("\n");
    }
    for (const auto& candidate : description.candidates()) (void)candidate.address();
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
