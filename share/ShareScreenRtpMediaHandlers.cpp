#include "share/ShareScreenRtpMediaHandlers.h"

#include <algorithm>
#include <optional>
#include <random>
#include <unordered_set>
#include <vector>

#include "log/ZolmarenLog.h"
#include "rtc/Rtp.h"

namespace ZolmarenScreen::Share {

namespace {

constexpr uint8_t kVideoPayloadType = 96;

// Signed distance a - b on the circle of 32-bit timestamps.
int32_t TimestampDiff(uint32_t a, uint32_t b) { return int32_t(a - b); }

// Where an RTP packet's payload starts, when it is one we take: version 2
// without padding, a header shorter than the packet (the payload type is
// checked by the caller).
std::optional<size_t> VideoPayloadOffset(const rtc::Message& message) {
  if (message.size() < rtc::RtpHeader::kMinSize) return std::nullopt;
  const uint8_t first = uint8_t(message[0]);
  if (first < 0x80 || first > 0x9F) return std::nullopt;
  const auto* header = reinterpret_cast<const rtc::RtpHeader*>(message.data());
  size_t headerSize = header->getSize();
  if (header->extension()) {
    if (headerSize + 4 > message.size()) return std::nullopt;
    headerSize += header->getExtensionHeaderSize();
  }
  if (headerSize >= message.size()) return std::nullopt;
  return headerSize;
}

struct PayloadStart {
  bool start = false;
  bool pictureStart = false;
  bool firstKeySlice = false;
  bool randomAccess = false;
};

// How a NAL unit of `type` whose header is followed by `rest` can begin an
// access unit: an access unit delimiter or the first parameter set an encoder
// writes (VPS for H.265, SPS for H.264) always does, and so does a slice that
// says it is its picture's first (first_slice_segment_in_pic_flag, or
// first_mb_in_slice 0, whose ue(v) code is a single 1 bit) in a picture that
// is not a key picture. A key picture's first slice follows its parameter
// sets, which may have been lost; a PPS or SEI may follow a lost SPS, a later
// slice a lost first one.
void ClassifyUnit(unsigned type, const std::byte* rest, size_t restSize, bool h265, PayloadStart& result) {
  const bool firstSlice = restSize >= 1 && (uint8_t(rest[0]) & 0x80);
  if (h265) {
    result.pictureStart = type == 35 || type == 32 || (type <= 9 && firstSlice);
    result.firstKeySlice = type >= 16 && type <= 21 && firstSlice;
  } else {
    result.pictureStart = type == 9 || type == 7 || (type == 1 && firstSlice);
    result.firstKeySlice = type == 5 && firstSlice;
  }
}

PayloadStart ClassifyPayload(const std::byte* payload, size_t size, bool h265) {
  PayloadStart result;
  if (h265) {
    if (size < 2) return result;
    unsigned type = (uint8_t(payload[0]) >> 1) & 0x3F;
    if (type == 49) {
      if (size < 3) return result;
      result.start = uint8_t(payload[2]) & 0x80;
      type = uint8_t(payload[2]) & 0x3F;
      if (result.start) ClassifyUnit(type, payload + 3, size - 3, true, result);
    } else if (type == 48) {
      // An aggregation packet begins an access unit when its first unit does.
      result.start = true;
      if (size >= 6) {
        const unsigned first = (uint8_t(payload[4]) >> 1) & 0x3F;
        ClassifyUnit(first, payload + 6, size - 6, true, result);
      }
    } else {
      result.start = true;
      ClassifyUnit(type, payload + 2, size - 2, true, result);
    }
    result.randomAccess = type >= 16 && type <= 21;
  } else {
    if (size < 1) return result;
    unsigned type = uint8_t(payload[0]) & 0x1F;
    if (type == 28) {
      if (size >= 2) {
        result.start = uint8_t(payload[1]) & 0x80;
        type = uint8_t(payload[1]) & 0x1F;
        if (result.start) ClassifyUnit(type, payload + 2, size - 2, false, result);
      }
    } else if (type == 24) {
      // A single-time aggregation packet begins an access unit when its first unit does.
      result.start = true;
      if (size >= 4) {
        const unsigned first = uint8_t(payload[3]) & 0x1F;
        ClassifyUnit(first, payload + 4, size - 4, false, result);
      }
    } else {
      result.start = true;
      ClassifyUnit(type, payload + 1, size - 1, false, result);
    }
    result.randomAccess = type == 5;
  }
  return result;
}

}  // namespace

// VideoPacketAssembly

VideoPacketAssembly::VideoPacketAssembly(bool h265, std::function<void()> requestKeyFrame)
    : h265_(h265), requestKeyFrame_(std::move(requestKeyFrame)) {}

void VideoPacketAssembly::requestKeyFrame() const {
  if (requestKeyFrame_) requestKeyFrame_();
}

void VideoPacketAssembly::NoteDroppedEnd(const Picture& picture) {
  uint16_t highest = picture.lowestSequence;
  for (const auto& [sequence, packet] : picture.packets) {
    if (int16_t(uint16_t(sequence - highest)) > 0) highest = sequence;
  }
  afterLoss_ = true;
  droppedEnd_ = highest;
}

void VideoPacketAssembly::incoming(rtc::message_vector& messages, const rtc::message_callback& send) {
  rtc::message_vector output;
  for (const auto& message : messages) {
    if (!message) continue;
    if (message->type == rtc::Message::Control) {
      output.push_back(message);
      continue;
    }
    if (!accept(message)) continue;
    scan(output, send);
  }
  messages.swap(output);
}

bool VideoPacketAssembly::accept(const rtc::message_ptr& message) {
  const std::optional<size_t> payloadOffset = VideoPayloadOffset(*message);
  if (!payloadOffset) return false;
  const auto* header = reinterpret_cast<const rtc::RtpHeader*>(message->data());
  if (header->payloadType() != kVideoPayloadType) {
    // Once per track: a sender on another payload type would otherwise leave
    // the picture silently black.
    if (!foreignPayloadLogged_) {
      foreignPayloadLogged_ = true;
      ZolmarenLog("[Zolmaren Screen][RTP] video packets of another payload type dropped payloadType=%u expected=%u",
                  unsigned(header->payloadType()), unsigned(kVideoPayloadType));
    }
    return false;
  }
  const uint32_t timestamp = header->timestamp();
  const uint16_t sequence = header->seqNumber();
  if (emitted_ && TimestampDiff(timestamp, lastEmittedTimestamp_) <= 0) return false;

  auto at = pictures_.begin();
  while (at != pictures_.end() && TimestampDiff(at->timestamp, timestamp) < 0) ++at;
  if (at == pictures_.end() || at->timestamp != timestamp) {
    Picture picture;
    picture.timestamp = timestamp;
    picture.lowestSequence = sequence;
    picture.ssrc = header->ssrc();
    picture.firstArrival = Platform::MonotonicNow();
    at = pictures_.insert(at, std::move(picture));
  }
  Picture& picture = *at;
  if (picture.packets.contains(sequence)) return false;

  const size_t payloadSize = message->size() - *payloadOffset;
  if (picture.payloadBytes + payloadSize > kMaxPictureBytes || picture.packets.size() >= kMaxPicturePackets) {
    NoteDroppedEnd(*at);
    pictures_.erase(at);
    nextSequenceKnown_ = false;
    requestKeyFrame();
    return false;
  }

  if (int16_t(uint16_t(sequence - picture.lowestSequence)) < 0) picture.lowestSequence = sequence;
  const PayloadStart kind = ClassifyPayload(message->data() + *payloadOffset, payloadSize, h265_);
  if (kind.randomAccess) picture.randomAccess = true;
  if (header->marker()) {
    picture.markerSequence = sequence;
    picture.hasMarker = true;
  }
  picture.payloadBytes += payloadSize;
  picture.packets.emplace(sequence, Packet{message, kind.start, kind.pictureStart, kind.firstKeySlice});
  return true;
}

void VideoPacketAssembly::scan(rtc::message_vector& output, const rtc::message_callback& send) {
  const Platform::MonotonicTime now = Platform::MonotonicNow();
  while (!pictures_.empty()) {
    Picture* front = &pictures_.front();
    const uint16_t expectedFirst = nextSequenceKnown_ ? nextSequence_ : front->lowestSequence;
    const uint32_t span = front->hasMarker ? uint32_t(uint16_t(front->markerSequence - expectedFirst)) + 1 : 0;

    bool complete = false;
    if (span >= 1 && span <= kMaxPicturePackets && front->packets.size() >= span) {
      // Where the previous picture ended is unknown, the lowest packet seen
      // must begin the access unit: one beginning a later NAL unit may follow
      // lost ones, and the picture would go on mixed with what came before.
      // Right after the highest packet of a dropped picture nothing can be
      // lost in between; a key picture's first slice is taken at the stream's
      // start, where no loss is known.
      const auto first = front->packets.find(expectedFirst);
      if (first != front->packets.end() && first->second.start) {
        complete = nextSequenceKnown_ || first->second.pictureStart ||
                   (afterLoss_ ? expectedFirst == uint16_t(droppedEnd_ + 1) : first->second.firstKeySlice);
      }
      for (uint32_t i = 1; complete && i < span; ++i) {
        complete = front->packets.contains(uint16_t(expectedFirst + i));
      }
    }

    if (complete) {
      // Only the span goes on: a stray packet of this timestamp outside it
      // would end up inside the next picture in the depacketizer.
      for (uint32_t i = 0; i < span; ++i) output.push_back(front->packets[uint16_t(expectedFirst + i)].message);
      nextSequence_ = uint16_t(front->markerSequence + 1);
      nextSequenceKnown_ = true;
      afterLoss_ = false;
    } else {
      if (front->randomAccess && pictures_.size() > kMaxQueuedPictures) {
        // The pictures behind a key picture we are still repairing make way;
        // the stream cannot go on without a new key picture after them.
        // Erasing inside a deque moves its elements: look up the front again.
        pictures_.erase(pictures_.begin() + 1, pictures_.end() - ptrdiff_t(kMaxQueuedPictures - 1));
        front = &pictures_.front();
        requestKeyFrame();
      }
      // The picture's last packet: its marker, or, with the marker lost, the
      // one before the first packet seen of the picture behind it.
      std::optional<uint16_t> last;
      if (front->hasMarker) {
        last = front->markerSequence;
      } else if (pictures_.size() > 1) {
        last = uint16_t(pictures_[1].lowestSequence - 1);
      }
      const auto firstDelay = front->randomAccess ? kFirstNackDelay : kFirstDeltaNackDelay;
      const auto interval = front->randomAccess ? kNackInterval : kDeltaNackInterval;
      const uint16_t reach = last ? uint16_t(*last - expectedFirst) : 0;
      if (last && front->nackRounds < kMaxNackRounds && now - front->firstArrival >= firstDelay &&
          (front->nackRounds == 0 || now - front->lastNack >= interval) && reach <= kMaxPicturePackets - 1) {
        std::vector<uint16_t> missing;
        for (uint32_t i = 0; i <= reach && missing.size() < kMaxNackSequenceNumbers; ++i) {
          const uint16_t sequence = uint16_t(expectedFirst + i);
          if (!front->packets.contains(sequence)) missing.push_back(sequence);
        }
        if (!missing.empty()) {
          if (send) send(rtc::make_message(rtc::MakeNackPacket(front->ssrc, missing), rtc::Message::Control));
          front->lastNack = now;
          ++front->nackRounds;
          if (front->randomAccess && front->nackRounds == 1) {
            ZolmarenLog(
                "[Zolmaren Screen][RTP] incomplete video picture; NACK requested timestamp=%u missingPackets=%zu "
                "receivedPackets=%zu",
                front->timestamp, missing.size(), front->packets.size());
          } else if (!front->randomAccess && front->nackRounds == 1 && deltaNacks_++ % 100 == 0) {
            // Other pictures are asked for often under loss: the first and
            // every hundredth are logged.
            ZolmarenLog(
                "[Zolmaren Screen][RTP] incomplete non-key video picture; NACK requested timestamp=%u "
                "missingPackets=%zu receivedPackets=%zu picturesAsked=%llu",
                front->timestamp, missing.size(), front->packets.size(),
                static_cast<unsigned long long>(deltaNacks_));
          }
        }
      }
      const auto age = now - front->firstArrival;
      const auto wait = front->randomAccess ? std::chrono::nanoseconds(kKeyPictureWait)
                                             : std::chrono::nanoseconds(kPictureWait);
      if (pictures_.size() <= kMaxQueuedPictures && age < wait) break;
      ZolmarenLog(
          "[Zolmaren Screen][RTP] incomplete video picture dropped timestamp=%u randomAccess=%@ packets=%zu bytes=%zu "
          "waitMs=%lld nackRounds=%u",
          front->timestamp, front->randomAccess, front->packets.size(), size_t(front->payloadBytes),
          static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(age).count()),
          front->nackRounds);
      // The next picture begins right after this one's last packet, when that
      // came; else where it begins is unknown.
      nextSequence_ = uint16_t(front->markerSequence + 1);
      nextSequenceKnown_ = front->hasMarker;
      if (!front->hasMarker) NoteDroppedEnd(*front);
      requestKeyFrame();
    }
    lastEmittedTimestamp_ = front->timestamp;
    emitted_ = true;
    pictures_.pop_front();
  }
}

// VideoNackResponder

VideoNackResponder::VideoNackResponder(size_t capacity) : capacity_(capacity) {}

void VideoNackResponder::rollWindow(Platform::MonotonicTime now) {
  if (now - windowStart_ < kResendWindow) return;
  sentLastWindow_ = now - windowStart_ < 2 * kResendWindow ? sentThisWindow_ : 0;
  sentThisWindow_ = 0;
  resentThisWindow_ = 0;
  capLogged_ = false;
  windowStart_ = now;
}

void VideoNackResponder::outgoing(rtc::message_vector& messages, const rtc::message_callback&) {
  const Platform::MonotonicTime now = Platform::MonotonicNow();
  std::lock_guard lock(mutex_);
  rollWindow(now);
  for (const auto& message : messages) {
    if (!message || message->type == rtc::Message::Control || message->size() <= 11) continue;
    const uint16_t sequence = reinterpret_cast<const rtc::RtpHeader*>(message->data())->seqNumber();
    // A copy of its own: later steps and the transport may change the sent
    // message in place (encryption), and a resend must go out as it was made.
    auto stored = std::make_shared<const rtc::Message>(*message);
    sentThisWindow_ += stored->size();
    history_.emplace_back(sequence, stored);
    bySequence_[sequence] = Stored{stored, sent_++};
    while (history_.size() > capacity_) {
      auto& [oldSequence, oldPacket] = history_.front();
      const auto entry = bySequence_.find(oldSequence);
      if (entry != bySequence_.end() && entry->second.packet == oldPacket) bySequence_.erase(entry);
      history_.pop_front();
    }
  }
}

void VideoNackResponder::incoming(rtc::message_vector& messages, const rtc::message_callback& send) {
  // The sequence numbers named, each once, in the order first named.
  std::vector<uint16_t> named;
  std::unordered_set<uint16_t> seen;
  for (const auto& message : messages) {
    if (!message || message->type != rtc::Message::Control) continue;
    // A compound packet: each part by its own header and length, whatever its
    // type (a standard peer puts an 8-byte receiver report before its NACK).
    size_t offset = 0;
    while (message->size() - offset >= rtc::RtcpHeader::kSize) {
      const auto* header = reinterpret_cast<const rtc::RtcpHeader*>(message->data() + offset);
      const size_t length = header->lengthInBytes();
      if (header->version() != 2 || length > message->size() - offset) break;
      if (header->payloadType() == rtc::RtcpFbHeader::kTransportFeedback &&
          header->reportCount() == rtc::RtcpNack::kFormat && length >= rtc::RtcpNack::Size(1)) {
        const auto* nack = reinterpret_cast<const rtc::RtcpNack*>(header);
        const size_t items = (length - rtc::RtcpFbHeader::kSize) / 4;
        for (size_t i = 0; i < items; ++i) {
          for (uint16_t sequence : nack->getPart(unsigned(i))->getSequenceNumbers()) {
            if (seen.insert(sequence).second) named.push_back(sequence);
          }
        }
      }
      offset += length;
    }
  }
  if (named.empty()) return;

  std::vector<rtc::message_ptr> resend;
  size_t refused = 0;
  bool logCap = false;
  uint64_t budget = 0;
  {
    const Platform::MonotonicTime now = Platform::MonotonicNow();
    std::lock_guard lock(mutex_);
    rollWindow(now);
    budget = std::max(kMinResendBytesPerWindow,
                      std::max(sentThisWindow_, sentLastWindow_) * kResendSharePercent / 100);
    // How far the receiver has read: past every packet named; when one is
    // named for the first time (a new gap), that is about where it is.
    uint64_t readPast = 0;
    bool newGap = false;
    for (uint16_t sequence : named) {
      const auto entry = bySequence_.find(sequence);
      if (entry == bySequence_.end()) continue;
      readPast = std::max(readPast, entry->second.position + 1);
      newGap = newGap || !entry->second.named;
    }
    for (uint16_t sequence : named) {
      const auto entry = bySequence_.find(sequence);
      if (entry == bySequence_.end()) continue;
      Stored& stored = entry->second;
      stored.named = true;
      const size_t size = stored.packet->size();
      const bool resendLost = stored.resends > 0 && readPast >= stored.lastResendPosition;
      if (stored.resends > 0 && !resendLost && newGap) {
        // Its last resend waits in the receiver's buffer, unread.
        continue;
      }
      if (stored.resends > 0 && !resendLost && now - stored.lastResend < kRepeatHold) {
        // Named again soon after its resend, nothing to tell whether that
        // was lost: one more copy, in case (a receiver that asks only at new
        // gaps may not ask again before the packet is out of its buffer),
        // charged to the bytes only; further repeats are passed over.
        if (stored.repeatAnswered) continue;
        if (resentThisWindow_ + size > budget) {
          ++refused;
          continue;
        }
        stored.repeatAnswered = true;
      } else {
        if (stored.resends > 0 && now - stored.firstResend >= kResendWindow) stored.resends = 0;
        if (stored.resends >= kMaxResendsPerPacket || resentThisWindow_ + size > budget) {
          ++refused;
          continue;
        }
        if (stored.resends == 0) stored.firstResend = now;
        stored.lastResend = now;
        ++stored.resends;
        stored.repeatAnswered = false;
      }
      stored.lastResendPosition = sent_;
      resentThisWindow_ += size;
      if (retransmission_) {
        auto rtx = rtc::MakeRtxPacket(stored.packet->data(), stored.packet->size(), retransmission_->payloadType,
                                      retransmission_->ssrc, retransmission_->nextSequence++);
        if (!rtx.empty()) resend.push_back(rtc::make_message(std::move(rtx)));
      } else {
        resend.push_back(std::make_shared<rtc::Message>(*stored.packet));
      }
    }
    if (refused > 0 && !capLogged_) logCap = capLogged_ = true;
  }
  if (logCap) {
    ZolmarenLog("[Zolmaren Screen][RTP] NACK resends limited requested=%zu resent=%zu budgetBytes=%llu",
                named.size(), resend.size(), static_cast<unsigned long long>(budget));
  }
  if (!send) return;
  for (const auto& packet : resend) send(packet);
}

void VideoNackResponder::UseRetransmissionStream(uint8_t payloadType, uint32_t ssrc) {
  std::random_device device;
  std::lock_guard lock(mutex_);
  retransmission_ = Retransmission{payloadType, ssrc, uint16_t(device())};
}

}  // namespace ZolmarenScreen::Share
