#pragma once
// What this machine can encode and decode, and which stream formats to offer
// a peer: the local capability probe (trial sessions whose cost is measured,
// results kept for the process; run once at launch off the main thread), the
// sender's candidate selection and the viewer's test of an offered candidate.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sharescreen/ShareScreenVideoNegotiation.h"

namespace ZolmarenScreen::ShareScreen {

// Runs trial sessions (at most six formats, H.265 before H.264, 4:4:4 before
// 4:2:2 before 4:2:0, none above maxChroma). May take a noticeable time the
// first time a trial runs; its result is kept for the process. While the
// launch's probe (VideoCapabilityWarmUp) runs, the answer is what it has
// learned so far, at once; only when that is no format does it wait for it.
// Once `stopped` (when given) holds, no further trial starts and no wait
// goes on: the answer is what was found so far.
VideoCapabilities ProbeLocalVideoCapabilities(VideoCapabilityDirection direction, VideoNegotiationOperation operation,
                                              uint32_t pixelWidth, uint32_t pixelHeight, uint32_t logicalWidth,
                                              uint32_t logicalHeight, float backingScale, uint32_t requestId,
                                              bool rtpTransport, const std::string& maxChroma,
                                              const std::function<bool()>& stopped = {});

// Runs, on a thread of its own, the trials a share from or to this machine
// asks for: every decode format (their trials do not depend on a size) and
// every encode format at the main display's size. A peer's request is then
// answered from their results at once, and a share started from here finds
// them ready. Afterwards it runs, one size at a time, the encode trials of an
// Extend to a listed device whose screen differs from the main display
// (PrepareExtendSize), so that the click finds them known too. The destructor
// lets the trial in hand finish and runs no other.
class VideoCapabilityWarmUp {
 public:
  // Extend sizes warmed up besides the main display's, for the process: a
  // LAN announcing devices by the hundred, sizes made up, costs at most this
  // many sizes' trials; a device beyond them has its trials run at the click.
  static constexpr size_t kMaxExtendSizes = 4;

  VideoCapabilityWarmUp(uint32_t displayWidth, uint32_t displayHeight);
  ~VideoCapabilityWarmUp();
  VideoCapabilityWarmUp(const VideoCapabilityWarmUp&) = delete;
  VideoCapabilityWarmUp& operator=(const VideoCapabilityWarmUp&) = delete;
  // Queues the encode trials of an Extend at this size (a valid frame size),
  // run after the launch's trials. False when the size is not taken: not a
  // valid frame size, the main display's, already taken, or past the limit.
  bool PrepareExtendSize(uint32_t width, uint32_t height);
  // While a share runs, no queued size's trial starts (the one in hand
  // finishes); the queue goes on once it ended.
  void SetShareActive(bool active);
  // No trial starts after the one in hand; the destructor, which stops it
  // too, then joins its thread.
  void Stop();
  // True once every trial asked for so far ran (false after the timeout).
  bool WaitUntilDone(std::chrono::milliseconds timeout);

 private:
  void Run(uint32_t displayWidth, uint32_t displayHeight);

  std::atomic<bool> stop_{false};
  // Set while a share runs or once stopping: ends a queued size's trials
  // before the next one.
  std::atomic<bool> holdExtendSizes_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool launchDone_ = false;
  bool shareActive_ = false;
  uint64_t sharesStarted_ = 0;  // a change tells a size's trials a share began meanwhile
  bool extendInHand_ = false;
  bool limitLogged_ = false;
  std::vector<std::pair<uint32_t, uint32_t>> takenSizes_;  // the display's and each queued one
  size_t extendSizes_ = 0;
  std::deque<std::pair<uint32_t, uint32_t>> queuedSizes_;
  std::thread thread_;
};

// Up to `limit` candidates in the order to offer them, stream epochs 1, 2, 3...
std::vector<VideoCandidate> SelectVideoCandidates(const VideoCapabilities& encodeCapabilities,
                                                  const VideoCapabilities& decodeCapabilities,
                                                  uint32_t requestedWidth, uint32_t requestedHeight,
                                                  uint32_t bitrateCap, size_t limit);

// The viewer's test of one offered candidate.
bool VideoCandidateSupported(const VideoCandidate& candidate, const VideoCapabilities& encodeCapabilities,
                             const VideoCapabilities& decodeCapabilities);

// True when both are chroma names ("420" < "422" < "444") and chroma is not
// above limit.
bool VideoChromaWithinLimit(const std::string& chroma, const std::string& limit);

namespace Detail {
// One trial of the probe, kept under its key for the process: four frames
// of a moving picture with the stream's settings, checked as hardware output
// would be, their cost measured in the process's CPU time (the encode's in an
// encode trial, the decode's in a decode trial). A format whose frames after
// the key frame cost more than a frame interval at 60 fps fails, as if it had no encoder; a busy moment that only
// makes them wait does not. With `requireFrameRate` false the trial's cost is
// not judged (the floor kept when cost alone refused every format);
// `tooSlow`, when given, tells whether cost alone failed the trial.
bool ProbeVideoFormat(ShareScreenCodec codec, const std::string& profile, const std::string& chroma, uint32_t width,
                      uint32_t height, bool decode, bool requireFrameRate = true, bool* tooSlow = nullptr);
// Forgets every cached trial result.
void ClearProbeCacheForTesting();
}  // namespace Detail

}  // namespace ZolmarenScreen::ShareScreen
