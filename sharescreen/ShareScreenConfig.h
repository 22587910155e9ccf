#pragma once
// The parameters of one sender start and how its owner frames its begin, the
// bit rate the engine derives from a stream size, the states of a request
// that the peer send its screen here, why a session ended before it ran or
// after, and the devices the owner knows.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ZolmarenScreen::ShareScreen {

struct ShareScreenConfig {
  uint32_t width = 1280;
  uint32_t height = 720;
  uint32_t fps = 60;
  uint32_t bitrate = 20'000'000;      // bits per second
  uint32_t bitrateCap = 400'000'000;  // 0 = none
  float quality = 0.8f;               // 0..1
  uint32_t maxQP = 38;
  uint32_t baseQP = 0;  // 0 = the encoder's default
  uint32_t placement = 1;  // VirtualDisplayPlacement: 1 right, 2 left
  bool virtualDisplay = true;  // Extend; false mirrors the main display
  bool hiDPI = false;
  bool cursor = true;
  bool videoInfo = false;  // statistics overlay on (adds the capture-time SEI)
  bool forceH264 = false;
  bool negotiated = false;  // size, codec, profile and chroma fixed by the negotiation
  std::string profile = "main";
  std::string chroma = "420";
  std::string transport;  // "webrtc-rtp-v2", "tcp-media-v1" or empty

  ShareScreenConfig() = default;
  ShareScreenConfig(const ShareScreenConfig&) = default;
  ShareScreenConfig& operator=(const ShareScreenConfig&) = default;
};

// How the owner frames a sender start's negotiation begin. `standing` tells
// whether the start still stands: the user's Stop, a newer start or quit end
// it, and a begin that no longer stands brings nothing up (its capability
// probe stops at its next trial). `send` carries the opening capabilities on
// the start's own control connection, never on a session that began since.
// Empty members: the start stands, and the packet sender carries them.
struct ShareScreenSenderBegin {
  std::function<bool()> standing;
  std::function<bool(uint32_t packetType, std::vector<uint8_t> payload)> send;

  bool Standing() const { return !standing || standing(); }
};

// The cap the bit-rate rule applies: 400 Mbit/s for 0, at least 20 Mbit/s.
uint32_t ShareScreenEffectiveBitrateCap(uint32_t bitrateCap);
// 20 Mbit/s per 1280 x 720 pixels, never below 20 Mbit/s, never above the
// effective cap.
uint32_t ShareScreenBitrateForSize(uint32_t width, uint32_t height, uint32_t bitrateCap);

// A request by this machine that the peer send its screen here.
enum class RemoteSenderStartState : uint32_t {
  Idle = 0,
  Pending = 1,
  Accepted = 2,
  Started = 3,
  Rejected = 4,
  StartFailed = 5,
  TimedOut = 6,
};

// "Idle" ... "TimedOut"; "Unknown" for any other value.
const char* RemoteSenderStartStateName(RemoteSenderStartState state);

// Why a session ended before any sender ran: the engine's terminal report.
// The share layer hands the same values to the application.
enum class ShareStartFailure : uint32_t {
  None = 0,
  NoEncoder = 1,            // no encoder could be started
  NoCommonFormat = 2,       // the peer accepted none of the formats offered
  PeerAborted = 3,          // the peer aborted the negotiation
  SenderStartFailed = 4,    // the sender's bring-up failed
  NegotiationTimedOut = 5,  // the peer went silent during the negotiation
  Refused = 6,              // the local user or the engine refused the peer's start
  Declined = 7,             // the peer stopped this machine's stream before it showed it: its user said no
  Busy = 8,                 // this machine's start found it taken by another device's share
  PeerBusy = 9,             // the other device answered that another share holds it
};

inline const char* ShareStartFailureName(ShareStartFailure failure) {
  switch (failure) {
    case ShareStartFailure::None: return "none";
    case ShareStartFailure::NoEncoder: return "no-encoder";
    case ShareStartFailure::NoCommonFormat: return "no-common-format";
    case ShareStartFailure::PeerAborted: return "peer-aborted";
    case ShareStartFailure::SenderStartFailed: return "sender-start-failed";
    case ShareStartFailure::NegotiationTimedOut: return "negotiation-timed-out";
    case ShareStartFailure::Refused: return "refused";
    case ShareStartFailure::Declined: return "declined";
    case ShareStartFailure::Busy: return "busy";
    case ShareStartFailure::PeerBusy: return "peer-busy";
  }
  return "unknown";
}

// Why a session that ran ended, told with its end: the owner tells its user
// a lost connection only when it was one. An end the engine was not told the
// cause of (its owner's own stop, the control connection's close) counts as
// a lost connection; the owner knows its own stops.
enum class ShareEndReason : uint32_t {
  ConnectionLost = 0,      // the peer went silent or its connection ended
  LocalStop = 1,           // this machine's user ended it (the viewer window's Stop)
  PeerStoppedSending = 2,  // the sender ended it: its user's Stop, or its screen recording withdrawn
  PeerStoppedViewing = 3,  // the viewer ended it: its user closed the stream there
  ViewDenied = 4,          // this machine's user said no to showing the peer's screen (or could not be asked)
  ViewUnanswered = 5,      // the question whether to show it here went unanswered
};

inline const char* ShareEndReasonName(ShareEndReason reason) {
  switch (reason) {
    case ShareEndReason::ConnectionLost: return "connection-lost";
    case ShareEndReason::LocalStop: return "local-stop";
    case ShareEndReason::PeerStoppedSending: return "peer-stopped-sending";
    case ShareEndReason::PeerStoppedViewing: return "peer-stopped-viewing";
    case ShareEndReason::ViewDenied: return "view-denied";
    case ShareEndReason::ViewUnanswered: return "view-unanswered";
  }
  return "unknown";
}

// A device as discovery lists it, which its owner hands to the engine so that
// a question names a peer as the menu names it and a refusal holds for every
// address of its machine: the device's label as the menu shows it (escaped
// and isolated; empty when it has no name) and each address it was found at
// (numeric; a link-local one with its "%" zone).
struct ShareScreenKnownDevice {
  std::string label;
  std::vector<std::string> addresses;
};

}  // namespace ZolmarenScreen::ShareScreen
