#pragma once
// The two media handlers of our own in the RTP session's track chains.
//
// Receiving: VideoPacketAssembly holds back the packets of each picture until
// it is complete and hands complete pictures to the depacketizer strictly in
// RTP-timestamp order. Missing packets are asked for again with generic
// NACKs (those of key pictures patiently, those of other pictures at once:
// the pictures behind one wait for it); pictures that stay incomplete too
// long, or grow too large, are dropped with a key-frame request. Where the previous picture's
// end is unknown (at the start, or after a picture dropped before its last
// packet came), a picture is whole only when its first packet begins an
// access unit: a lost leading parameter set or slice is never papered over.
//
// Sending: VideoNackResponder keeps the last 8192 RTP packets sent and sends
// the ones a generic NACK names again, found anywhere in a compound RTCP
// packet: on the retransmission stream (RFC 4588) once the peer has taken
// one, with that stream's own sequence numbers, so that a receiver's replay
// window never mistakes a late resend for a replay; else as they were sent.
// A standard receiver names every packet it still misses in each NACK it
// sends (one at every new gap), so a packet resent moments ago is named again
// while its resend is on the way, and a receiver behind with its reading
// names packets whose resends wait unread in its socket buffer. A NACK shows
// how far the receiver has read: past every packet it names, and, when it
// names a packet for the first time (a new gap), up to about there. A packet
// named again is resent when the receiver has read past the place of its
// last resend in the stream (that resend was lost), and passed over,
// uncharged, when a new gap shows it has not read that far yet (the resend is
// still on its way). Without a new gap to tell, the first repeat within
// kRepeatHold of the last resend gets one more copy, charged to the bytes
// only, and later ones are passed over. A peer cannot turn
// NACKs into a flood: each packet goes out at most once per NACK, twice per
// kRepeatHold and a few times a second, and resends take at most a share of
// what the stream itself sent in the last second.
//
// Only the RTP session creates them.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "platform/Clock.h"
#include "rtc/MediaHandler.h"

namespace ZolmarenScreen::Share {

class VideoPacketAssembly final : public rtc::MediaHandler {
 public:
  static constexpr uint64_t kMaxPictureBytes = 16 * 1024 * 1024;
  static constexpr size_t kMaxPicturePackets = 16384;
  static constexpr size_t kMaxQueuedPictures = 8;
  static constexpr uint32_t kMaxNackRounds = 5;
  static constexpr size_t kMaxNackSequenceNumbers = 256;
  static constexpr std::chrono::milliseconds kFirstNackDelay{40};
  static constexpr std::chrono::milliseconds kNackInterval{100};
  // Any other picture is asked for sooner and more often: the pictures
  // behind it wait in order, and it is dropped after kPictureWait.
  static constexpr std::chrono::milliseconds kFirstDeltaNackDelay{5};
  static constexpr std::chrono::milliseconds kDeltaNackInterval{40};
  static constexpr std::chrono::milliseconds kKeyPictureWait{1500};
  static constexpr std::chrono::milliseconds kPictureWait{250};

  struct Packet {
    rtc::message_ptr message;
    bool start = false;         // begins a NAL unit
    bool pictureStart = false;  // begins an access unit (delimiter, first parameter set or first slice)
    bool firstKeySlice = false;  // begins a key picture's first slice (its parameter sets may come before)
  };

  struct Picture {
    uint32_t timestamp = 0;
    uint16_t lowestSequence = 0;
    uint32_t ssrc = 0;
    uint16_t markerSequence = 0;
    bool hasMarker = false;
    uint64_t payloadBytes = 0;
    Platform::MonotonicTime firstArrival;
    Platform::MonotonicTime lastNack{};  // zero: none sent
    uint32_t nackRounds = 0;
    bool randomAccess = false;
    std::unordered_map<uint16_t, Packet> packets;
  };

  // `requestKeyFrame` asks the sender for a key frame (the session limits how
  // often it really does).
  VideoPacketAssembly(bool h265, std::function<void()> requestKeyFrame);

  void incoming(rtc::message_vector& messages, const rtc::message_callback& send) override;

 private:
  // Takes one RTP packet into its picture; false when it was dropped.
  bool accept(const rtc::message_ptr& message);
  void scan(rtc::message_vector& output, const rtc::message_callback& send);
  void requestKeyFrame() const;
  // Where the next picture begins is no longer known: remember the highest
  // packet of the dropped `picture`.
  void NoteDroppedEnd(const Picture& picture);

  const bool h265_;
  const std::function<void()> requestKeyFrame_;
  std::deque<Picture> pictures_;
  uint16_t nextSequence_ = 0;
  bool nextSequenceKnown_ = false;
  uint32_t lastEmittedTimestamp_ = 0;
  bool emitted_ = false;
  // Where the next picture begins is unknown because a picture was dropped
  // before its last packet came; the highest sequence number it held.
  bool afterLoss_ = false;
  uint16_t droppedEnd_ = 0;
  bool foreignPayloadLogged_ = false;
  uint64_t deltaNacks_ = 0;  // pictures other than key pictures asked for again
};

class VideoNackResponder final : public rtc::MediaHandler {
 public:
  static constexpr size_t kDefaultCapacity = 8192;
  static constexpr uint32_t kMaxResendsPerPacket = 3;
  static constexpr std::chrono::milliseconds kResendWindow{1000};
  // Shorter than the interval at which receivers ask again for a resend that
  // was lost (ours: 40 ms), longer than a resend's trip on a LAN to a
  // receiver that is behind with its reading. A packet named again within it
  // gets one more copy, charged to the bytes only.
  static constexpr std::chrono::milliseconds kRepeatHold{25};
  // Resent bytes within a window: this share of the bytes sent in the
  // window before or this one (whichever is more), and at least the floor.
  static constexpr uint64_t kResendSharePercent = 50;
  static constexpr uint64_t kMinResendBytesPerWindow = 64 * 1024;

  explicit VideoNackResponder(size_t capacity = kDefaultCapacity);

  void incoming(rtc::message_vector& messages, const rtc::message_callback& send) override;
  void outgoing(rtc::message_vector& messages, const rtc::message_callback& send) override;

  // From now on resends go on the retransmission stream `ssrc` with
  // `payloadType`, numbered from a random start.
  void UseRetransmissionStream(uint8_t payloadType, uint32_t ssrc);

 private:
  struct Retransmission {
    uint8_t payloadType = 0;
    uint32_t ssrc = 0;
    uint16_t nextSequence = 0;
  };
  struct Stored {
    std::shared_ptr<const rtc::Message> packet;
    uint64_t position = 0;  // the packets sent before it
    Platform::MonotonicTime firstResend{};
    Platform::MonotonicTime lastResend{};
    uint64_t lastResendPosition = 0;  // the packets sent before its last resend
    uint32_t resends = 0;
    bool named = false;           // a NACK named it
    bool repeatAnswered = false;  // a repeat within the hold got its copy
  };

  // Starts a new window when the current one is over. Under the lock.
  void rollWindow(Platform::MonotonicTime now);

  std::mutex mutex_;
  const size_t capacity_;
  std::deque<std::pair<uint16_t, std::shared_ptr<const rtc::Message>>> history_;
  std::unordered_map<uint16_t, Stored> bySequence_;
  uint64_t sent_ = 0;  // packets sent
  Platform::MonotonicTime windowStart_{};
  uint64_t sentThisWindow_ = 0;
  uint64_t sentLastWindow_ = 0;
  uint64_t resentThisWindow_ = 0;
  bool capLogged_ = false;
  std::optional<Retransmission> retransmission_;
};

}  // namespace ZolmarenScreen::Share
