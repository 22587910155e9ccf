#pragma once
// Rebuilds frames from received RTP packets. Packets are taken in the order
// they come (a reordering step, if any, sits before this one); a frame ends
// at its marker packet, or when a packet of a later timestamp arrives. Each
// frame leaves as one binary message with a FrameInfo carrying its RTP
// timestamp and payload type. Control messages pass unchanged; malformed
// packets and broken fragment runs are dropped.

#include <optional>

#include "rtc/MediaHandler.h"
#include "rtc/NalUnit.h"

namespace rtc {

class RtpDepacketizer : public MediaHandler {
 public:
  // A frame that grows beyond this is dropped whole.
  static constexpr size_t kMaxFrameSize = 32 * 1024 * 1024;

  explicit RtpDepacketizer(NalUnit::Separator separator);
  void incoming(message_vector& messages, const message_callback& send) override;

 protected:
  // Adds what one RTP payload carries to the frame being built.
  virtual void addPayload(std::span<const byte> payload, uint16_t sequence) = 0;

  // Building blocks for the codecs.
  void appendUnit(std::span<const byte> unit);
  void beginFragmentedUnit(std::span<const byte> nalHeader, std::span<const byte> piece, uint16_t sequence);
  void continueFragmentedUnit(std::span<const byte> piece, uint16_t sequence, bool end);

 private:
  void finishFrame(message_vector& out);

  const NalUnit::Separator separator_;
  binary frame_;
  bool framing_ = false;
  bool oversized_ = false;
  uint32_t timestamp_ = 0;
  uint8_t payloadType_ = 0;
  // The fragmented unit in progress, and the sequence number of its last piece.
  std::optional<binary> fragmented_;
  uint16_t fragmentSequence_ = 0;
};

// H.264 (RFC 6184): single NAL units, STAP-A and FU-A.
class H264RtpDepacketizer : public RtpDepacketizer {
 public:
  explicit H264RtpDepacketizer(NalUnit::Separator separator = NalUnit::Separator::LongStartSequence);

 protected:
  void addPayload(std::span<const byte> payload, uint16_t sequence) override;
};

// H.265 (RFC 7798, without DONL): single NAL units, aggregation packets and FU.
class H265RtpDepacketizer : public RtpDepacketizer {
 public:
  explicit H265RtpDepacketizer(NalUnit::Separator separator = NalUnit::Separator::LongStartSequence);

 protected:
  void addPayload(std::span<const byte> payload, uint16_t sequence) override;
};

}  // namespace rtc
