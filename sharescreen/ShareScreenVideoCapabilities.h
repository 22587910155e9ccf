#pragma once
// What this machine can encode and decode, and which stream formats to offer
// a peer: the local capability probe (timed trial sessions, results cached
// for 30 seconds), the sender's candidate selection and the viewer's test of an
// offered candidate.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sharescreen/ShareScreenVideoNegotiation.h"

namespace ZolmarenScreen::ShareScreen {

// Runs trial sessions (at most six formats, H.265 before H.264, 4:4:4 before
// 4:2:2 before 4:2:0, none above maxChroma). May take a noticeable time
// unless cached.
VideoCapabilities ProbeLocalVideoCapabilities(VideoCapabilityDirection direction, VideoNegotiationOperation operation,
                                              uint32_t pixelWidth, uint32_t pixelHeight, uint32_t logicalWidth,
                                              uint32_t logicalHeight, float backingScale, uint32_t requestId,
                                              bool rtpTransport, const std::string& maxChroma);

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
// One trial of the probe, cached under its key for 30 seconds: four frames
// of a moving picture with the stream's settings, checked as hardware output
// would be and timed on the platform clock. A format whose frames after the
// key frame cannot keep 60 fps here fails, as if it had no encoder.
// With `requireFrameRate` false the trial's speed is not judged (the floor
// kept when speed alone refused every format); `tooSlow`, when given, tells
// whether speed alone failed the trial.
bool ProbeVideoFormat(ShareScreenCodec codec, const std::string& profile, const std::string& chroma, uint32_t width,
                      uint32_t height, bool decode, bool requireFrameRate = true, bool* tooSlow = nullptr);
// Forgets every cached trial result.
void ClearProbeCacheForTesting();
}  // namespace Detail

}  // namespace ZolmarenScreen::ShareScreen
