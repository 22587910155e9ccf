#pragma once
// Views over RTP (RFC 3550) and RTCP packets (RFC 3550, RFC 4585 feedback,
// RFC 5104 FIR). Each view is laid over the bytes of a message:
//
//   auto rtp = reinterpret_cast<const rtc::RtpHeader*>(message->data());
//
// The views read and write in network byte order. They trust the bytes they
// lie over: for packets from a peer, RtpPayloadOffset() checks that an RTP
// header with its CSRCs and extension fits, and a caller checks an RTCP
// packet's lengthInBytes() against what it holds before reading further.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rtc {

using SSRC = uint32_t;

#pragma pack(push, 1)

struct RtpExtensionHeader {
  uint16_t _profileSpecificId;
  uint16_t _headerLength;  // in 32-bit words, without these 4 bytes

  uint16_t profileSpecificId() const;
  uint16_t headerLength() const;
  size_t getSize() const { return 4 + size_t(headerLength()) * 4; }
};

struct RtpHeader {
  uint8_t _first;
  uint8_t _payloadType;
  uint16_t _seqNumber;
  uint32_t _timestamp;
  SSRC _ssrc;
  // CSRC list and extension follow.

  static constexpr size_t kMinSize = 12;

  uint8_t version() const { return _first >> 6; }
  bool padding() const { return (_first >> 5) & 0x01; }
  bool extension() const { return (_first >> 4) & 0x01; }
  uint8_t csrcCount() const { return _first & 0x0F; }
  uint8_t marker() const { return _payloadType & 0x80; }
  uint8_t payloadType() const { return _payloadType & 0x7F; }
  uint16_t seqNumber() const;
  uint32_t timestamp() const;
  SSRC ssrc() const;
  SSRC csrc(unsigned int index) const;

  // The fixed header and its CSRC list.
  size_t getSize() const { return kMinSize + size_t(csrcCount()) * 4; }
  const RtpExtensionHeader* getExtensionHeader() const;
  // 0 without the extension bit; the extension's own header is part of it.
  size_t getExtensionHeaderSize() const;
  // Where the payload starts: fixed header, CSRCs and extension.
  size_t getBodyOffset() const { return getSize() + getExtensionHeaderSize(); }
  const char* getBody() const;
  char* getBody();

  // Version 2, no padding, no extension, no CSRC, no marker.
  void preparePacket();
  void setSeqNumber(uint16_t value);
  void setPayloadType(uint8_t value);
  void setSsrc(SSRC value);
  void setMarker(bool value);
  void setTimestamp(uint32_t value);
};

struct RtcpHeader {
  uint8_t _first;
  uint8_t _payloadType;
  uint16_t _length;  // in 32-bit words minus one

  static constexpr size_t kSize = 4;

  uint8_t version() const { return _first >> 6; }
  bool padding() const { return (_first >> 5) & 0x01; }
  // Report count, or the feedback message type (FMT) of RFC 4585.
  uint8_t reportCount() const { return _first & 0x1F; }
  uint8_t payloadType() const { return _payloadType; }
  uint16_t length() const;
  size_t lengthInBytes() const { return (size_t(length()) + 1) * 4; }

  void prepareHeader(uint8_t payloadType, uint8_t reportCount, uint16_t length);
  void setPayloadType(uint8_t type) { _payloadType = type; }
  void setReportCount(uint8_t count);
  void setLength(uint16_t length);
};

struct RtcpReportBlock {
  SSRC _ssrc;
  uint32_t _fractionLostAndPacketLost;
  uint16_t _seqNoCycles;
  uint16_t _highestSeqNo;
  uint32_t _jitter;
  uint32_t _lastReport;
  uint32_t _delaySinceLastReport;

  static constexpr size_t kSize = 24;

  void preparePacket(SSRC ssrc, unsigned int packetsLost, unsigned int totalPackets, uint16_t highestSeqNo,
                     uint16_t seqNoCycles, uint32_t jitter, uint32_t lastSrNtp, uint32_t lastSrDelay);
  SSRC getSSRC() const;
  uint8_t getFractionLost() const;
  int32_t getPacketsLostCount() const;  // signed 24-bit
  uint16_t getSeqNoCycles() const;
  uint16_t getHighestSeqNo() const;
  uint32_t getJitter() const;
  uint32_t getNTPOfSR() const;
  uint32_t getDelaySinceSR() const;
};

// Sender report (payload type 200).
struct RtcpSr {
  RtcpHeader header;
  SSRC _senderSSRC;
  uint64_t _ntpTimestamp;
  uint32_t _rtpTimestamp;
  uint32_t _packetCount;
  uint32_t _octetCount;
  // Report blocks follow.

  static constexpr uint8_t kPayloadType = 200;
  static constexpr size_t Size(unsigned int reportCount) { return 28 + size_t(reportCount) * RtcpReportBlock::kSize; }

  void preparePacket(SSRC senderSSRC, uint8_t reportCount);
  SSRC senderSSRC() const;
  uint64_t ntpTimestamp() const;
  uint32_t rtpTimestamp() const;
  uint32_t packetCount() const;
  uint32_t octetCount() const;
  void setNtpTimestamp(uint64_t value);
  void setRtpTimestamp(uint32_t value);
  void setPacketCount(uint32_t value);
  void setOctetCount(uint32_t value);
  RtcpReportBlock* getReportBlock(unsigned int index);
  const RtcpReportBlock* getReportBlock(unsigned int index) const;
};

// Receiver report (payload type 201).
struct RtcpRr {
  RtcpHeader header;
  SSRC _senderSSRC;
  // Report blocks follow.

  static constexpr uint8_t kPayloadType = 201;
  static constexpr size_t Size(unsigned int reportCount) { return 8 + size_t(reportCount) * RtcpReportBlock::kSize; }

  void preparePacket(SSRC senderSSRC, uint8_t reportCount);
  SSRC senderSSRC() const;
  RtcpReportBlock* getReportBlock(unsigned int index);
  const RtcpReportBlock* getReportBlock(unsigned int index) const;
};

// Source description with one chunk holding one CNAME item (payload type 202).
struct RtcpSdes {
  RtcpHeader header;
  SSRC _ssrc;
  // Items follow: type 1 (CNAME), length, text, then a zero end and padding.

  static constexpr uint8_t kPayloadType = 202;
  static constexpr uint8_t kCnameItem = 1;
  // The CNAME is cut at 255 bytes.
  static size_t Size(size_t cnameLength);
  void preparePacket(SSRC ssrc, const std::string& cname);
  SSRC ssrc() const;
};

// The common part of a feedback message (RFC 4585 6.1).
struct RtcpFbHeader {
  RtcpHeader header;
  SSRC _packetSender;
  SSRC _mediaSource;

  static constexpr size_t kSize = 12;
  static constexpr uint8_t kTransportFeedback = 205;  // RTPFB
  static constexpr uint8_t kPayloadFeedback = 206;    // PSFB

  SSRC getPacketSenderSSRC() const;
  SSRC getMediaSourceSSRC() const;
  void setPacketSenderSSRC(SSRC ssrc);
  void setMediaSourceSSRC(SSRC ssrc);
};

// Picture loss indication (PSFB, FMT 1).
struct RtcpPli {
  RtcpFbHeader header;

  static constexpr uint8_t kFormat = 1;
  static constexpr size_t Size() { return RtcpFbHeader::kSize; }
  // Sender and media source are both `ssrc`, as most stacks write it.
  void preparePacket(SSRC ssrc);
  void preparePacket(SSRC packetSender, SSRC mediaSource);
};

struct RtcpFirPart {
  SSRC _ssrc;
  uint8_t _seqNo;
  uint8_t _reserved[3];

  SSRC ssrc() const;
  uint8_t seqNo() const { return _seqNo; }
};

// Full intra request (PSFB, FMT 4) with one entry.
struct RtcpFir {
  RtcpFbHeader header;
  RtcpFirPart part;

  static constexpr uint8_t kFormat = 4;
  static constexpr size_t Size() { return RtcpFbHeader::kSize + sizeof(RtcpFirPart); }
  void preparePacket(SSRC packetSender, SSRC mediaSource, uint8_t seqNo);
};

// One generic NACK item: a packet id and a bitmask of the 16 that follow it.
struct RtcpNackPart {
  uint16_t _pid;
  uint16_t _blp;

  uint16_t getPid() const;
  uint16_t getBlp() const;
  void setPid(uint16_t pid);
  void setBlp(uint16_t blp);
  // Every sequence number this item names, in order.
  std::vector<uint16_t> getSequenceNumbers() const;
};

// Generic NACK (RTPFB, FMT 1).
struct RtcpNack {
  RtcpFbHeader header;
  // NACK items follow.

  static constexpr uint8_t kFormat = 1;
  static constexpr size_t Size(unsigned int itemCount) { return RtcpFbHeader::kSize + size_t(itemCount) * 4; }
  // How many items a list of sequence numbers needs (in the order given).
  static unsigned int ItemCount(const std::vector<uint16_t>& sequenceNumbers);

  // Header for `itemCount` items; sender and media source are both `ssrc`.
  void preparePacket(SSRC ssrc, unsigned int itemCount);
  // Items held, from the header's length.
  unsigned int getSeqNoCount() const;
  RtcpNackPart* getPart(unsigned int index);
  const RtcpNackPart* getPart(unsigned int index) const;
  // Adds `missingPacket` to the last item when it lies within its 16 followers,
  // else starts a new item (which the packet must have room for). Returns true
  // when a new item was started.
  bool addMissingPacket(unsigned int* itemCount, uint16_t* itemPid, uint16_t missingPacket);
};

#pragma pack(pop)

// Where the payload of the RTP packet in `data` starts, when its fixed
// header, CSRCs and extension all fit in `size` bytes (the payload may be empty).
std::optional<size_t> RtpPayloadOffset(const std::byte* data, size_t size);

// A whole generic NACK packet naming `sequenceNumbers`.
std::vector<std::byte> MakeNackPacket(SSRC ssrc, const std::vector<uint16_t>& sequenceNumbers);

// Retransmission packets (RFC 4588): an original packet resent on its own
// stream, whose payload begins with the original sequence number (OSN).
// MakeRtxPacket keeps the original's marker, timestamp, CSRCs and
// extension and gives it the retransmission stream's payload type, SSRC and
// sequence number; empty when `original` is no RTP packet. UnwrapRtxPacket
// is the reverse; empty for a packet without an OSN.
std::vector<std::byte> MakeRtxPacket(const std::byte* original, size_t size, uint8_t payloadType, SSRC ssrc,
                                     uint16_t sequenceNumber);
std::vector<std::byte> UnwrapRtxPacket(const std::byte* rtx, size_t size, uint8_t payloadType, SSRC ssrc);

// RTP and RTCP share a port (RFC 5761): RTCP packet types 192 to 223 sit
// where an RTP packet keeps marker and payload type.
bool IsRtcpPacket(const std::byte* data, size_t size);

}  // namespace rtc
