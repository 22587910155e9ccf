#pragma once
// NAL units of H.264 (RFC 6184) and H.265 (RFC 7798) as the packetizers and
// depacketizers see them: how units are separated in a frame's bytes, and
// splitting a frame into its units.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rtc/Message.h"

namespace rtc {

struct NalUnit {
  // How the units of a frame are separated.
  enum class Separator : uint8_t {
    Length,              // each unit behind its 4-byte big-endian length
    LongStartSequence,   // 00 00 00 01
    ShortStartSequence,  // 00 00 01
    StartSequence,       // either start code
  };

  // The units of `frame`, without their separators. Bytes before the first
  // separator are ignored; a length that runs past the end ends the list.
  static std::vector<std::span<const byte>> Split(std::span<const byte> frame, Separator separator);

  // Appends the separator for a unit of `unitSize` bytes (start-code kinds
  // write 00 00 00 01, except ShortStartSequence).
  static void AppendSeparator(binary& out, Separator separator, size_t unitSize);
};

using H265NalUnit = NalUnit;

}  // namespace rtc
