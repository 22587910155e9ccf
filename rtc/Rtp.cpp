#include "rtc/Rtp.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace rtc {

namespace {

uint64_t ntohll(uint64_t value) {
  return (uint64_t(ntohl(uint32_t(value))) << 32) | ntohl(uint32_t(value >> 32));
}
uint64_t htonll(uint64_t value) { return ntohll(value); }

const uint8_t* BytesOf(const void* view) { return static_cast<const uint8_t*>(view); }
uint8_t* BytesOf(void* view) { return static_cast<uint8_t*>(view); }

uint32_t ReadU32(const uint8_t* bytes) {
  return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
}

}  // namespace

// RtpExtensionHeader

uint16_t RtpExtensionHeader::profileSpecificId() const { return ntohs(_profileSpecificId); }
uint16_t RtpExtensionHeader::headerLength() const { return ntohs(_headerLength); }

// RtpHeader

uint16_t RtpHeader::seqNumber() const { return ntohs(_seqNumber); }
uint32_t RtpHeader::timestamp() const { return ntohl(_timestamp); }
SSRC RtpHeader::ssrc() const { return ntohl(_ssrc); }
SSRC RtpHeader::csrc(unsigned int index) const { return ReadU32(BytesOf(this) + kMinSize + size_t(index) * 4); }

const RtpExtensionHeader* RtpHeader::getExtensionHeader() const {
  if (!extension()) return nullptr;
  return reinterpret_cast<const RtpExtensionHeader*>(BytesOf(this) + getSize());
}

size_t RtpHeader::getExtensionHeaderSize() const {
  const RtpExtensionHeader* header = getExtensionHeader();
  return header ? header->getSize() : 0;
}

const char* RtpHeader::getBody() const { return reinterpret_cast<const char*>(this) + getBodyOffset(); }
char* RtpHeader::getBody() { return reinterpret_cast<char*>(this) + getBodyOffset(); }

void RtpHeader::preparePacket() { _first = 0x80; }
void RtpHeader::setSeqNumber(uint16_t value) { _seqNumber = htons(value); }
void RtpHeader::setPayloadType(uint8_t value) { _payloadType = uint8_t((_payloadType & 0x80) | (value & 0x7F)); }
void RtpHeader::setSsrc(SSRC value) { _ssrc = htonl(value); }
void RtpHeader::setMarker(bool value) { _payloadType = uint8_t((_payloadType & 0x7F) | (value ? 0x80 : 0x00)); }
void RtpHeader::setTimestamp(uint32_t value) { _timestamp = htonl(value); }

// RtcpHeader

uint16_t RtcpHeader::length() const { return ntohs(_length); }

void RtcpHeader::prepareHeader(uint8_t payloadType, uint8_t reportCount, uint16_t length) {
  _first = uint8_t(0x80 | (reportCount & 0x1F));
  _payloadType = payloadType;
  _length = htons(length);
}

void RtcpHeader::setReportCount(uint8_t count) { _first = uint8_t((_first & 0xE0) | (count & 0x1F)); }
void RtcpHeader::setLength(uint16_t length) { _length = htons(length); }

// RtcpReportBlock

void RtcpReportBlock::preparePacket(SSRC ssrc, unsigned int packetsLost, unsigned int totalPackets,
                                    uint16_t highestSeqNo, uint16_t seqNoCycles, uint32_t jitter, uint32_t lastSrNtp,
                                    uint32_t lastSrDelay) {
  // Fraction lost over the whole reception, in 1/256 (RFC 3550 6.4.1).
  uint32_t fraction = 0;
  if (totalPackets > 0) fraction = std::min<uint64_t>(255, uint64_t(packetsLost) * 256 / totalPackets);
  const uint32_t lost = std::min<uint32_t>(packetsLost, 0x7FFFFF);
  _ssrc = htonl(ssrc);
  _fractionLostAndPacketLost = htonl((fraction << 24) | lost);
  _seqNoCycles = htons(seqNoCycles);
  _highestSeqNo = htons(highestSeqNo);
  _jitter = htonl(jitter);
  _lastReport = htonl(lastSrNtp);
  _delaySinceLastReport = htonl(lastSrDelay);
}

SSRC RtcpReportBlock::getSSRC() const { return ntohl(_ssrc); }
uint8_t RtcpReportBlock::getFractionLost() const { return uint8_t(ntohl(_fractionLostAndPacketLost) >> 24); }
int32_t RtcpReportBlock::getPacketsLostCount() const {
  const uint32_t raw = ntohl(_fractionLostAndPacketLost) & 0xFFFFFF;
  return (raw & 0x800000) ? int32_t(raw) - 0x1000000 : int32_t(raw);
}
uint16_t RtcpReportBlock::getSeqNoCycles() const { return ntohs(_seqNoCycles); }
uint16_t RtcpReportBlock::getHighestSeqNo() const { return ntohs(_highestSeqNo); }
uint32_t RtcpReportBlock::getJitter() const { return ntohl(_jitter); }
uint32_t RtcpReportBlock::getNTPOfSR() const { return ntohl(_lastReport); }
uint32_t RtcpReportBlock::getDelaySinceSR() const { return ntohl(_delaySinceLastReport); }

// RtcpSr

void RtcpSr::preparePacket(SSRC senderSSRC, uint8_t reportCount) {
  header.prepareHeader(kPayloadType, reportCount, uint16_t(Size(reportCount) / 4 - 1));
  _senderSSRC = htonl(senderSSRC);
}

SSRC RtcpSr::senderSSRC() const { return ntohl(_senderSSRC); }
uint64_t RtcpSr::ntpTimestamp() const { return ntohll(_ntpTimestamp); }
uint32_t RtcpSr::rtpTimestamp() const { return ntohl(_rtpTimestamp); }
uint32_t RtcpSr::packetCount() const { return ntohl(_packetCount); }
uint32_t RtcpSr::octetCount() const { return ntohl(_octetCount); }
void RtcpSr::setNtpTimestamp(uint64_t value) { _ntpTimestamp = htonll(value); }
void RtcpSr::setRtpTimestamp(uint32_t value) { _rtpTimestamp = htonl(value); }
void RtcpSr::setPacketCount(uint32_t value) { _packetCount = htonl(value); }
void RtcpSr::setOctetCount(uint32_t value) { _octetCount = htonl(value); }

RtcpReportBlock* RtcpSr::getReportBlock(unsigned int index) {
  return reinterpret_cast<RtcpReportBlock*>(BytesOf(this) + Size(index));
}
const RtcpReportBlock* RtcpSr::getReportBlock(unsigned int index) const {
  return reinterpret_cast<const RtcpReportBlock*>(BytesOf(this) + Size(index));
}

// RtcpRr

void RtcpRr::preparePacket(SSRC senderSSRC, uint8_t reportCount) {
  header.prepareHeader(kPayloadType, reportCount, uint16_t(Size(reportCount) / 4 - 1));
  _senderSSRC = htonl(senderSSRC);
}

SSRC RtcpRr::senderSSRC() const { return ntohl(_senderSSRC); }

RtcpReportBlock* RtcpRr::getReportBlock(unsigned int index) {
  return reinterpret_cast<RtcpReportBlock*>(BytesOf(this) + Size(index));
}
const RtcpReportBlock* RtcpRr::getReportBlock(unsigned int index) const {
  return reinterpret_cast<const RtcpReportBlock*>(BytesOf(this) + Size(index));
}

// RtcpSdes

size_t RtcpSdes::Size(size_t cnameLength) {
  const size_t items = 2 + std::min<size_t>(cnameLength, 255) + 1;  // type, length, text, end
  return 8 + (items + 3) / 4 * 4;
}

void RtcpSdes::preparePacket(SSRC ssrc, const std::string& cname) {
  const size_t length = std::min<size_t>(cname.size(), 255);
  const size_t size = Size(length);
  header.prepareHeader(kPayloadType, 1, uint16_t(size / 4 - 1));
  _ssrc = htonl(ssrc);
  uint8_t* items = BytesOf(this) + 8;
  std::memset(items, 0, size - 8);
  items[0] = kCnameItem;
  items[1] = uint8_t(length);
  std::memcpy(items + 2, cname.data(), length);
}

SSRC RtcpSdes::ssrc() const { return ntohl(_ssrc); }

// RtcpFbHeader

SSRC RtcpFbHeader::getPacketSenderSSRC() const { return ntohl(_packetSender); }
SSRC RtcpFbHeader::getMediaSourceSSRC() const { return ntohl(_mediaSource); }
void RtcpFbHeader::setPacketSenderSSRC(SSRC ssrc) { _packetSender = htonl(ssrc); }
void RtcpFbHeader::setMediaSourceSSRC(SSRC ssrc) { _mediaSource = htonl(ssrc); }

// RtcpPli

void RtcpPli::preparePacket(SSRC ssrc) { preparePacket(ssrc, ssrc); }

void RtcpPli::preparePacket(SSRC packetSender, SSRC mediaSource) {
  header.header.prepareHeader(RtcpFbHeader::kPayloadFeedback, kFormat, uint16_t(Size() / 4 - 1));
  header.setPacketSenderSSRC(packetSender);
  header.setMediaSourceSSRC(mediaSource);
}

// RtcpFir

SSRC RtcpFirPart::ssrc() const { return ntohl(_ssrc); }

void RtcpFir::preparePacket(SSRC packetSender, SSRC mediaSource, uint8_t seqNo) {
  header.header.prepareHeader(RtcpFbHeader::kPayloadFeedback, kFormat, uint16_t(Size() / 4 - 1));
  header.setPacketSenderSSRC(packetSender);
  header.setMediaSourceSSRC(0);  // RFC 5104: the entries name the sources
  part._ssrc = htonl(mediaSource);
  part._seqNo = seqNo;
  part._reserved[0] = part._reserved[1] = part._reserved[2] = 0;
}

// RtcpNackPart

uint16_t RtcpNackPart::getPid() const { return ntohs(_pid); }
uint16_t RtcpNackPart::getBlp() const { return ntohs(_blp); }
void RtcpNackPart::setPid(uint16_t pid) { _pid = htons(pid); }
void RtcpNackPart::setBlp(uint16_t blp) { _blp = htons(blp); }

std::vector<uint16_t> RtcpNackPart::getSequenceNumbers() const {
  std::vector<uint16_t> result;
  const uint16_t pid = getPid();
  const uint16_t blp = getBlp();
  result.push_back(pid);
  for (unsigned int bit = 0; bit < 16; ++bit) {
    if (blp & (1u << bit)) result.push_back(uint16_t(pid + bit + 1));
  }
  return result;
}

// RtcpNack

unsigned int RtcpNack::ItemCount(const std::vector<uint16_t>& sequenceNumbers) {
  unsigned int count = 0;
  uint16_t pid = 0;
  for (uint16_t sequence : sequenceNumbers) {
    const uint16_t offset = uint16_t(sequence - pid);
    if (count == 0 || offset == 0 || offset > 16) {
      pid = sequence;
      ++count;
    }
  }
  return count;
}

void RtcpNack::preparePacket(SSRC ssrc, unsigned int itemCount) {
  header.header.prepareHeader(RtcpFbHeader::kTransportFeedback, kFormat, uint16_t(Size(itemCount) / 4 - 1));
  header.setPacketSenderSSRC(ssrc);
  header.setMediaSourceSSRC(ssrc);
}

unsigned int RtcpNack::getSeqNoCount() const {
  const unsigned int words = header.header.length();
  return words >= 2 ? words - 2 : 0;
}

RtcpNackPart* RtcpNack::getPart(unsigned int index) {
  return reinterpret_cast<RtcpNackPart*>(BytesOf(this) + Size(index));
}
const RtcpNackPart* RtcpNack::getPart(unsigned int index) const {
  return reinterpret_cast<const RtcpNackPart*>(BytesOf(this) + Size(index));
}

bool RtcpNack::addMissingPacket(unsigned int* itemCount, uint16_t* itemPid, uint16_t missingPacket) {
  // Offsets are taken modulo 2^16 so that a run across 65535 -> 0 stays in one item.
  const uint16_t offset = uint16_t(missingPacket - *itemPid);
  if (*itemCount == 0 || offset == 0 || offset > 16) {
    RtcpNackPart* part = getPart(*itemCount);
    part->setPid(missingPacket);
    part->setBlp(0);
    *itemPid = missingPacket;
    ++*itemCount;
    return true;
  }
  RtcpNackPart* part = getPart(*itemCount - 1);
  part->setBlp(uint16_t(part->getBlp() | (1u << (offset - 1))));
  return false;
}

std::vector<std::byte> MakeNackPacket(SSRC ssrc, const std::vector<uint16_t>& sequenceNumbers) {
  const unsigned int items = RtcpNack::ItemCount(sequenceNumbers);
  std::vector<std::byte> packet(RtcpNack::Size(items));
  auto* nack = reinterpret_cast<RtcpNack*>(packet.data());
  nack->preparePacket(ssrc, items);
  unsigned int count = 0;
  uint16_t pid = 0;
  for (uint16_t sequence : sequenceNumbers) nack->addMissingPacket(&count, &pid, sequence);
  return packet;
}

std::optional<size_t> RtpPayloadOffset(const std::byte* data, size_t size) {
  if (size < RtpHeader::kMinSize) return std::nullopt;
  const auto* header = reinterpret_cast<const RtpHeader*>(data);
  size_t offset = header->getSize();
  if (header->extension()) {
    if (offset + 4 > size) return std::nullopt;
    offset += header->getExtensionHeaderSize();
  }
  if (offset > size) return std::nullopt;
  return offset;
}

std::vector<std::byte> MakeRtxPacket(const std::byte* original, size_t size, uint8_t payloadType, SSRC ssrc,
                                     uint16_t sequenceNumber) {
  const std::optional<size_t> offset = RtpPayloadOffset(original, size);
  if (!offset || (uint8_t(original[0]) >> 6) != 2) return {};
  const auto* header = reinterpret_cast<const RtpHeader*>(original);
  // Padding is the original's own business: it is left out.
  size_t end = size;
  if (header->padding()) {
    const size_t padding = uint8_t(original[size - 1]);
    if (padding == 0 || padding > size - *offset) return {};
    end -= padding;
  }
  std::vector<std::byte> packet;
  packet.reserve(end + 2);
  packet.insert(packet.end(), original, original + *offset);
  const uint16_t osn = header->seqNumber();
  packet.push_back(std::byte(osn >> 8));
  packet.push_back(std::byte(osn & 0xFF));
  packet.insert(packet.end(), original + *offset, original + end);
  auto* rtx = reinterpret_cast<RtpHeader*>(packet.data());
  rtx->_first &= 0xDF;  // no padding
  rtx->setPayloadType(payloadType);
  rtx->setSsrc(ssrc);
  rtx->setSeqNumber(sequenceNumber);
  return packet;
}

std::vector<std::byte> UnwrapRtxPacket(const std::byte* rtx, size_t size, uint8_t payloadType, SSRC ssrc) {
  const std::optional<size_t> offset = RtpPayloadOffset(rtx, size);
  if (!offset || (uint8_t(rtx[0]) >> 6) != 2) return {};
  size_t end = size;
  if (reinterpret_cast<const RtpHeader*>(rtx)->padding()) {
    const size_t padding = uint8_t(rtx[size - 1]);
    if (padding == 0 || padding > size - *offset) return {};
    end -= padding;
  }
  if (end < *offset + 2) return {};
  std::vector<std::byte> packet;
  packet.reserve(end - 2);
  packet.insert(packet.end(), rtx, rtx + *offset);
  packet.insert(packet.end(), rtx + *offset + 2, rtx + end);
  auto* header = reinterpret_cast<RtpHeader*>(packet.data());
  header->_first &= 0xDF;
  header->setPayloadType(payloadType);
  header->setSsrc(ssrc);
  header->setSeqNumber(uint16_t((uint16_t(uint8_t(rtx[*offset])) << 8) | uint8_t(rtx[*offset + 1])));
  return packet;
}

bool IsRtcpPacket(const std::byte* data, size_t size) {
  if (size < 2) return false;
  const uint8_t type = uint8_t(data[1]);
  return type >= 192 && type <= 223;
}

}  // namespace rtc
