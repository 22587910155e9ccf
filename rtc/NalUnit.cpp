#include "rtc/NalUnit.h"

namespace rtc {

namespace {

bool IsZero(byte value) { return value == byte{0}; }

// Length of the start code at `at` (0 when there is none) under `separator`.
size_t StartCodeAt(std::span<const byte> frame, size_t at, NalUnit::Separator separator) {
  const size_t left = frame.size() - at;
  const bool longCode = left >= 4 && IsZero(frame[at]) && IsZero(frame[at + 1]) && IsZero(frame[at + 2]) &&
                        frame[at + 3] == byte{1};
  const bool shortCode = left >= 3 && IsZero(frame[at]) && IsZero(frame[at + 1]) && frame[at + 2] == byte{1};
  switch (separator) {
    case NalUnit::Separator::LongStartSequence:
      return longCode ? 4 : 0;
    case NalUnit::Separator::ShortStartSequence:
      return shortCode ? 3 : 0;
    case NalUnit::Separator::StartSequence:
      return longCode ? 4 : (shortCode ? 3 : 0);
    case NalUnit::Separator::Length:
      break;
  }
  return 0;
}

}  // namespace

std::vector<std::span<const byte>> NalUnit::Split(std::span<const byte> frame, Separator separator) {
  std::vector<std::span<const byte>> units;
  if (separator == Separator::Length) {
    size_t at = 0;
    while (frame.size() - at >= 4) {
      const size_t length = (size_t(frame[at]) << 24) | (size_t(frame[at + 1]) << 16) |
                            (size_t(frame[at + 2]) << 8) | size_t(frame[at + 3]);
      at += 4;
      if (length > frame.size() - at) break;
      if (length > 0) units.push_back(frame.subspan(at, length));
      at += length;
    }
    return units;
  }
  size_t unitStart = 0;
  bool inUnit = false;
  size_t at = 0;
  while (at + 3 <= frame.size()) {
    // A start code needs 00 00 at `at`: skip quickly otherwise.
    if (!IsZero(frame[at + 1])) {
      at += 2;
      continue;
    }
    const size_t code = StartCodeAt(frame, at, separator);
    if (code == 0) {
      ++at;
      continue;
    }
    if (inUnit && at > unitStart) units.push_back(frame.subspan(unitStart, at - unitStart));
    at += code;
    unitStart = at;
    inUnit = true;
  }
  if (inUnit && frame.size() > unitStart) units.push_back(frame.subspan(unitStart));
  return units;
}

void NalUnit::AppendSeparator(binary& out, Separator separator, size_t unitSize) {
  switch (separator) {
    case Separator::Length:
      out.push_back(byte(unitSize >> 24));
      out.push_back(byte(unitSize >> 16));
      out.push_back(byte(unitSize >> 8));
      out.push_back(byte(unitSize));
      return;
    case Separator::ShortStartSequence:
      out.insert(out.end(), {byte{0}, byte{0}, byte{1}});
      return;
    case Separator::LongStartSequence:
    case Separator::StartSequence:
      out.insert(out.end(), {byte{0}, byte{0}, byte{0}, byte{1}});
      return;
  }
}

}  // namespace rtc
