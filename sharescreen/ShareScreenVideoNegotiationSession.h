#pragma once
// One video negotiation session: the side this machine plays, both sides'
// capabilities, the candidates and the one on the table, whether it
// committed, the viewer's count of decoded frames toward VideoReady, the
// deadline the engine's timer checks and, for a session the peer began, the
// bound on the whole of it. At most one session at a time: opening
// one replaces any other. Owns its state and its lock (a leaf): each call
// reads or changes the session in one step; the messages it returns are sent,
// and the starts and stops they lead to run, after the lock is released.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/ThreadAnnotations.h"
#include "sharescreen/ShareScreenConfig.h"
#include "sharescreen/ShareScreenVideoNegotiation.h"

namespace ZolmarenScreen::ShareScreen {

// A message of `type` for `requestId` that names `identity`'s stream epoch
// and negotiation id.
VideoNegotiationMessage MakeVideoNegotiationMessage(VideoNegotiationMessageType type, uint32_t requestId,
                                                    const VideoCandidate& identity);
// True when the message names this candidate.
bool NamesVideoCandidate(const VideoNegotiationMessage& message, const VideoCandidate& candidate);

class ShareScreenVideoNegotiationSession {
 public:
  // VideoReady goes once the viewer has decoded this many frames of the
  // candidate's size.
  static constexpr uint32_t kReadyDecodedFrames = 4;

  struct State {
    bool active = false;
    bool senderRole = false;
    bool committed = false;
    bool answering = false;  // the peer began it; its deadline runs until the stream starts
    VideoNegotiationOperation operation = VideoNegotiationOperation::Extend;
    uint32_t requestId = 0;
    ShareScreenConfig senderConfiguration;
    VideoCapabilities localCapabilities;
    VideoCapabilities peerCapabilities;
    std::vector<VideoCandidate> candidates;
    size_t candidateIndex = 0;
    VideoCandidate currentCandidate;
    // Viewer: VideoReady waits until the user lets the stream show
    // (WithholdReady); readyDue once the frames it counts were decoded.
    bool readyWithheld = false;
    bool readyDue = false;
    // Sender: the viewer's VideoReady came. Until then the viewer shows
    // nothing, so a stop it sends before is its refusal.
    bool peerReady = false;
  };

  // The request id of the next session this machine begins as sender.
  uint32_t NextRequestId();

  // --- Opening and ending ------------------------------------------------------------
  void OpenAsSender(VideoNegotiationOperation operation, uint32_t requestId, const ShareScreenConfig& configuration,
                    VideoCapabilities local, bool answering);
  // The viewer of a mirror this machine asked the peer for.
  void OpenAsRemoteStartViewer(uint32_t requestId, const ShareScreenConfig& configuration);
  // Ends the session: what it was (inactive when there was none).
  State End();

  // --- Reading ----------------------------------------------------------------------
  State Snapshot();
  // The session, when it is the active one of `requestId`.
  std::optional<State> SnapshotOf(uint32_t requestId);
  bool IsActive();
  uint32_t RequestId();
  struct Status {
    bool active = false;
    bool committed = false;
    uint32_t width = 0;  // the current candidate's
    uint32_t height = 0;
  };
  Status CurrentStatus();
  struct StreamFormat {
    ShareScreenCodec codec = ShareScreenCodec::H264;
    uint32_t width = 0;
    uint32_t height = 0;
  };
  // While this machine is the viewer of an active session: the format of the
  // candidate on the table, which every frame must have.
  std::optional<StreamFormat> ViewerStreamFormat();
  // The current candidate's codec, profile, chroma and bit depth, once known.
  bool CurrentFormat(ShareScreenCodec& codec, std::string& profile, std::string& chroma, uint32_t& bitDepth);

  // --- Capabilities -----------------------------------------------------------------
  // True when these capabilities would open a viewer session: none is
  // active and they are a sender's, for Extend or Mirror.
  bool OpensViewerSession(const VideoNegotiationMessage& capabilities);
  struct CapabilitiesStep {
    enum class Action {
      Ignore,          // no session of theirs, or another request or operation
      Keep,            // taken, nothing to answer
      AnswerAsViewer,  // probe the decoders and answer with their capabilities
      ChooseAsSender,  // offer `candidates` one at a time (none: no common format)
    };
    Action action = Action::Ignore;
    bool opened = false;  // a viewer session opened for them
    bool answering = false;
    VideoNegotiationOperation operation = VideoNegotiationOperation::Extend;
    size_t candidates = 0;
  };
  // The peer's capabilities. `viewerConfiguration` is this machine's display,
  // for a viewer session they open (none: they open nothing).
  CapabilitiesStep TakePeerCapabilities(const VideoNegotiationMessage& capabilities,
                                        const ShareScreenConfig* viewerConfiguration);
  // The viewer's decode probe, kept only by the session it was made for.
  bool TakeLocalCapabilities(uint32_t requestId, const VideoCapabilities& local);

  // --- Candidates -------------------------------------------------------------------
  // Sender: the offer of the candidate on the table, none past the last.
  std::optional<VideoNegotiationMessage> OfferCurrentCandidate();
  // Sender: the next candidate goes on the table; the session after the step
  // (none when this machine is not an active sender).
  std::optional<State> NextCandidate();
  // Viewer: the peer's offer of `requestId`, accepted.
  bool TakeOffer(uint32_t requestId, const VideoCandidate& offered);
  // Viewer: the peer's VideoCommit of the candidate on the table.
  bool CommitAsViewer(const VideoNegotiationMessage& commit);
  // Sender: the peer's VideoCommitAck of `requestId`.
  bool CommitAsSender(uint32_t requestId);
  // Sender: the viewer's VideoReady of `requestId`.
  bool TakePeerReady(uint32_t requestId);

  // --- The viewer's stream ----------------------------------------------------------
  // A frame of this size decoded: VideoReady when it is the one that makes
  // kReadyDecodedFrames of an uncommitted candidate of that size. The first
  // one lifts the session's bound and the deadline with it: the picture
  // flows, and the stream's own heartbeat notices a silent peer.
  std::optional<VideoNegotiationMessage> CountDecodedFrame(uint32_t width, uint32_t height);
  // Viewer: VideoReady waits for ReleaseReady (the stream is taken but not
  // shown until the user allows it); frames decoded meanwhile still count.
  void WithholdReady();
  // Viewer: the wait ends; the VideoReady that waited for it, if its frames
  // were decoded meanwhile.
  std::optional<VideoNegotiationMessage> ReleaseReady();
  struct StartClientMatch {
    bool viewerSession = false;
    std::optional<VideoCandidate> candidate;  // the one on the table, when it matches
  };
  // A Start Client of this size and codec against the viewer's candidate.
  StartClientMatch MatchStartClient(uint32_t width, uint32_t height, ShareScreenCodec codec);

  // --- Deadline ---------------------------------------------------------------------
  // The time (engine milliseconds) the timer ends the wait at; 0: none. A
  // session under a bound never waits past it, whatever the peer sends.
  void SetDeadline(uint64_t atMs);
  bool DeadlinePassed(uint64_t nowMs);
  bool DeadlineSet();
  // Bounds a session the peer began, from its opening to the first decoded
  // frame of its stream: the first call for the session sets it.
  void Bound(uint64_t atMs);
  uint64_t BoundAt();  // 0: none
  struct Expiry {
    enum class Kind {
      None,       // nothing to do
      Answering,  // a session the peer began heard nothing in time; it stays for the engine to end
      NoAnswer,   // this machine's capabilities were never answered; the session ended
    };
    Kind kind = Kind::None;
    bool bound = false;  // the bound, not the peer's silence, ended it
    State state;
  };
  // The deadline passed at `nowMs`. `running`: a sender or receiver runs.
  // An answering session stays; any other ends here. A running answering
  // session expires only at its bound.
  Expiry Expire(bool running, uint64_t nowMs);

 private:
  void ResetLocked() ZM_REQUIRES(mutex_);

  Platform::Mutex mutex_;
  State state_ ZM_GUARDED_BY(mutex_);
  uint32_t decodedFrames_ ZM_GUARDED_BY(mutex_) = 0;
  uint32_t requestCounter_ ZM_GUARDED_BY(mutex_) = 100'000;
  uint64_t deadlineMs_ ZM_GUARDED_BY(mutex_) = 0;
  uint64_t boundMs_ ZM_GUARDED_BY(mutex_) = 0;  // 0: none, or lifted by the first decoded frame
};

}  // namespace ZolmarenScreen::ShareScreen
