/*
 * Carries one negotiation through its steps for either side. A sender opens with its own
 * capabilities, gets up to three candidates from the peer's answer, and then offers the one at the
 * candidate index, stepping on until one is committed. A viewer session opens from the sender's
 * capabilities or from its own request for a mirror, takes an offer, and counts decoded frames
 * until VideoReady is due. The State, the frame count, the deadline and the bound share one mutex.
 * Most steps compare the request id first, so a late answer to a replaced session changes nothing.
 */
#include "sharescreen/ShareScreenVideoNegotiationSession.h"

#include <algorithm>
#include <utility>

#include "sharescreen/ShareScreenVideoCapabilities.h"

namespace ZolmarenScreen::ShareScreen {

namespace {
// Candidates a sender offers at most, best first.
constexpr size_t kMaxVideoCandidates = 3;
}  // namespace

// Copies just the two identity fields; a caller that needs the candidate itself in the message, as
// OfferCurrentCandidate does, sets it afterwards.
VideoNegotiationMessage MakeVideoNegotiationMessage(VideoNegotiationMessageType type, uint32_t requestId,
                                                    const VideoCandidate& identity) {
  VideoNegotiationMessage message;
  message.type = type;
  message.requestId = requestId;
  message.streamEpoch = identity.streamEpoch;
  message.negotiationId = identity.negotiationId;
  return message;
}

// Compares epoch and negotiation id but not the request id, which callers such as CommitAsViewer
// check for themselves.
bool NamesVideoCandidate(const VideoNegotiationMessage& message, const VideoCandidate& candidate) {
  return message.streamEpoch == candidate.streamEpoch && message.negotiationId == candidate.negotiationId;
}

uint32_t ShareScreenVideoNegotiationSession::NextRequestId() {
  Platform::MutexLock lock(mutex_);
  uint32_t id = ++requestCounter_;
  // Zero is skipped when the counter wraps: after 4294967295 the next id is 1. The first id handed
  // out is 100001, and since the counter lies outside State, ending a session does not restart it.
  if (id == 0) id = ++requestCounter_;
  return id;
}

// Leaves the deadline and the request counter as they are, so opening or ending a session does not
// clear a deadline set earlier; that takes a SetDeadline call.
void ShareScreenVideoNegotiationSession::ResetLocked() {
  state_ = State{};
  decodedFrames_ = 0;
  boundMs_ = 0;
}

// --- Opening and ending ------------------------------------------------------------------

void ShareScreenVideoNegotiationSession::OpenAsSender(VideoNegotiationOperation operation, uint32_t requestId,
                                                      const ShareScreenConfig& configuration, VideoCapabilities local,
                                                      bool answering) {
  Platform::MutexLock lock(mutex_);
  ResetLocked();
  state_.active = true;
  state_.senderRole = true;
  state_.answering = answering;
  state_.operation = operation;
  state_.requestId = requestId;
  state_.senderConfiguration = configuration;
  // Kept from the start, so that TakePeerCapabilities can choose candidates as soon as the viewer
  // answers.
  state_.localCapabilities = std::move(local);
}

void ShareScreenVideoNegotiationSession::OpenAsRemoteStartViewer(uint32_t requestId,
                                                                 const ShareScreenConfig& configuration) {
  Platform::MutexLock lock(mutex_);
  ResetLocked();
  // senderRole and answering stay false after the reset. Bound therefore does nothing for this
  // session, and Expire ends it instead of leaving it to the engine. Later capabilities must carry
  // this request id and Mirror to be taken.
  state_.active = true;
  state_.operation = VideoNegotiationOperation::Mirror;
  state_.requestId = requestId;
  state_.senderConfiguration = configuration;
}

ShareScreenVideoNegotiationSession::State ShareScreenVideoNegotiationSession::End() {
  Platform::MutexLock lock(mutex_);
  // The counters are cleared by hand because ResetLocked would wipe the state before it could be
  // returned.
  decodedFrames_ = 0;
  boundMs_ = 0;
  return std::exchange(state_, State{});
}

// --- Reading -----------------------------------------------------------------------------

ShareScreenVideoNegotiationSession::State ShareScreenVideoNegotiationSession::Snapshot() {
  // The copy can be out of date as soon as the lock is released; a later change has to go through
  // a method that checks the session again.
  Platform::MutexLock lock(mutex_);
  return state_;
}

std::optional<ShareScreenVideoNegotiationSession::State> ShareScreenVideoNegotiationSession::SnapshotOf(
    uint32_t requestId) {
  Platform::MutexLock lock(mutex_);
  // Test and copy happen under one lock. Separate calls to IsActive, RequestId and Snapshot could
  // mix two sessions.
  if (!state_.active || state_.requestId != requestId) return std::nullopt;
  return state_;
}

bool ShareScreenVideoNegotiationSession::IsActive() {
  Platform::MutexLock lock(mutex_);
  return state_.active;
}

uint32_t ShareScreenVideoNegotiationSession::RequestId() {
  Platform::MutexLock lock(mutex_);
  return state_.requestId;
}

ShareScreenVideoNegotiationSession::Status ShareScreenVideoNegotiationSession::CurrentStatus() {
  Platform::MutexLock lock(mutex_);
  // Width and height are 0 until a candidate has been offered or taken.
  return {state_.active, state_.committed, state_.currentCandidate.width, state_.currentCandidate.height};
}

std::optional<ShareScreenVideoNegotiationSession::StreamFormat>
ShareScreenVideoNegotiationSession::ViewerStreamFormat() {
  Platform::MutexLock lock(mutex_);
  // The viewer of a session without an offer yet gets 0x0 here, a size that
  // ParseShareScreenFramePayload accepts for no frame.
  if (!state_.active || state_.senderRole) return std::nullopt;
  const VideoCandidate& c = state_.currentCandidate;
  return StreamFormat{c.codec, c.width, c.height};
}

bool ShareScreenVideoNegotiationSession::CurrentFormat(ShareScreenCodec& codec, std::string& profile,
                                                       std::string& chroma, uint32_t& bitDepth) {
  Platform::MutexLock lock(mutex_);
  const VideoCandidate& c = state_.currentCandidate;
  // The outputs are written after this test, so on false the caller's values stay as they were.
  if (!state_.active || c.profile.empty() || c.chroma.empty() || c.bitDepth == 0) return false;
  codec = c.codec;
  profile = c.profile;
  chroma = c.chroma;
  bitDepth = c.bitDepth;
  return true;
}

// --- Capabilities --------------------------------------------------------------------------

bool ShareScreenVideoNegotiationSession::OpensViewerSession(const VideoNegotiationMessage& capabilities) {
  const VideoCapabilities& peer = capabilities.capabilities;
  if (peer.direction != VideoCapabilityDirection::Encode) return false;
  if (peer.operation != VideoNegotiationOperation::Extend && peer.operation != VideoNegotiationOperation::Mirror) {
    return false;
  }
  Platform::MutexLock lock(mutex_);
  // Changes nothing, and the answer may be outdated once the lock is gone; TakePeerCapabilities
  // repeats these tests before it opens a session.
  return !state_.active;
}

// Opens a viewer session if there is none, then handles the capabilities by role. Because both
// happen under one lock, no other session can slip in between.
ShareScreenVideoNegotiationSession::CapabilitiesStep ShareScreenVideoNegotiationSession::TakePeerCapabilities(
    const VideoNegotiationMessage& capabilities, const ShareScreenConfig* viewerConfiguration) {
  using Action = CapabilitiesStep::Action;
  const VideoCapabilities& peer = capabilities.capabilities;
  const bool fromSender = peer.direction == VideoCapabilityDirection::Encode;
  CapabilitiesStep step;
  Platform::MutexLock lock(mutex_);
  if (!state_.active) {
    // Only a sender opens a session, and only for the two operations.
    if (viewerConfiguration == nullptr || !fromSender) return step;
    if (peer.operation != VideoNegotiationOperation::Extend && peer.operation != VideoNegotiationOperation::Mirror) {
      return step;
    }
    // Clears what an ended session left, since the fields below set just part of the state.
    ResetLocked();
    state_.active = true;
    state_.answering = true;
    state_.operation = peer.operation;
    state_.requestId = capabilities.requestId;
    state_.peerCapabilities = peer;
    state_.senderConfiguration = *viewerConfiguration;
    step.opened = true;
  }
  // A session opened just above passes this test by construction. For an older one, a different
  // request id or operation returns with the action still Ignore.
  if (capabilities.requestId != state_.requestId || peer.operation != state_.operation) return step;
  step.action = Action::Keep;
  // Just the opposite side's capabilities are stored. A sender that receives encode capabilities,
  // or a viewer that receives decode ones, stays at Keep with its state unchanged.
  if (state_.senderRole && !fromSender) {
    const ShareScreenConfig& source = state_.senderConfiguration;
    state_.peerCapabilities = peer;
    // The source's size and bitrate cap go into the choice. The list replaces any earlier one,
    // hence the index goes back to 0, the best candidate.
    state_.candidates = SelectVideoCandidates(state_.localCapabilities, peer, source.width, source.height,
                                              source.bitrateCap, kMaxVideoCandidates);
    state_.candidateIndex = 0;
    step.action = Action::ChooseAsSender;
    step.candidates = state_.candidates.size();
  } else if (!state_.senderRole && fromSender) {
    state_.peerCapabilities = peer;
    step.action = Action::AnswerAsViewer;
  }
  step.operation = state_.operation;
  step.answering = state_.answering;
  return step;
}

bool ShareScreenVideoNegotiationSession::TakeLocalCapabilities(uint32_t requestId, const VideoCapabilities& local) {
  Platform::MutexLock lock(mutex_);
  // A probe may finish after its session ended or was replaced; the request id keeps its result
  // out of the new one.
  if (!state_.active || state_.senderRole || state_.requestId != requestId) return false;
  state_.localCapabilities = local;
  return true;
}

// --- Candidates ------------------------------------------------------------------------------

std::optional<VideoNegotiationMessage> ShareScreenVideoNegotiationSession::OfferCurrentCandidate() {
  Platform::MutexLock lock(mutex_);
  // The index test also covers an empty list. With three candidates, indexes 0 to 2 give an offer
  // and 3 gives none.
  if (!state_.active || !state_.senderRole || state_.candidateIndex >= state_.candidates.size()) {
    return std::nullopt;
  }
  // Puts the candidate on the table, where the status and format readers find it. The index does
  // not move, so a second call offers the same candidate again.
  state_.currentCandidate = state_.candidates[state_.candidateIndex];
  auto offer =
      MakeVideoNegotiationMessage(VideoNegotiationMessageType::VideoOffer, state_.requestId, state_.currentCandidate);
  offer.candidate = state_.currentCandidate;
  return offer;
}

std::optional<ShareScreenVideoNegotiationSession::State> ShareScreenVideoNegotiationSession::NextCandidate() {
  Platform::MutexLock lock(mutex_);
  if (!state_.active || !state_.senderRole) return std::nullopt;
  // May step past the last candidate; the caller can compare the index with the list size in the
  // returned copy. currentCandidate remains the former one until OfferCurrentCandidate runs.
  state_.candidateIndex += 1;
  return state_;
}

bool ShareScreenVideoNegotiationSession::TakeOffer(uint32_t requestId, const VideoCandidate& offered) {
  Platform::MutexLock lock(mutex_);
  if (!state_.active || state_.requestId != requestId) return false;
  state_.currentCandidate = offered;
  // A new offer reopens the format question, and CountDecodedFrame counts frames just while
  // nothing is committed.
  state_.committed = false;
  return true;
}

bool ShareScreenVideoNegotiationSession::CommitAsViewer(const VideoNegotiationMessage& commit) {
  Platform::MutexLock lock(mutex_);
  // Epoch and negotiation id must match as well, so a late commit for an earlier offer cannot
  // commit the present one.
  if (!state_.active || state_.requestId != commit.requestId || !NamesVideoCandidate(commit, state_.currentCandidate)) {
    return false;
  }
  state_.committed = true;
  return true;
}

bool ShareScreenVideoNegotiationSession::CommitAsSender(uint32_t requestId) {
  Platform::MutexLock lock(mutex_);
  // The session may have ended or been replaced while the acknowledgement was on its way.
  if (!state_.active || state_.requestId != requestId) return false;
  state_.committed = true;
  return true;
}

bool ShareScreenVideoNegotiationSession::TakePeerReady(uint32_t requestId) {
  Platform::MutexLock lock(mutex_);
  if (!state_.active || !state_.senderRole || state_.requestId != requestId) return false;
  state_.peerReady = true;
  return true;
}

// --- The viewer's stream ------------------------------------------------------------------------

std::optional<VideoNegotiationMessage> ShareScreenVideoNegotiationSession::CountDecodedFrame(uint32_t width,
                                                                                             uint32_t height) {
  Platform::MutexLock lock(mutex_);
  const VideoCandidate& c = state_.currentCandidate;
  // Frames of another size, such as leftovers of an earlier stream, neither count nor lift the
  // bound.
  if (!state_.active || state_.senderRole || c.width != width || c.height != height) return std::nullopt;
  // Done before the committed test, so the first matching frame lifts the bound of a committed
  // session too. Without a bound, the deadline stays.
  if (boundMs_ != 0) {
    boundMs_ = 0;
    deadlineMs_ = 0;
  }
  // Tests for equality, so the fourth frame gives the message and the fifth gives none. Once
  // committed, the count stands still.
  if (state_.committed || ++decodedFrames_ != kReadyDecodedFrames) return std::nullopt;
  // The fourth frame passes once, so it is noted here for ReleaseReady to act on.
  if (state_.readyWithheld) {
    state_.readyDue = true;
    return std::nullopt;
  }
  auto ready = MakeVideoNegotiationMessage(VideoNegotiationMessageType::VideoReady, state_.requestId, c);
  ready.decodedFrames = kReadyDecodedFrames;
  return ready;
}

void ShareScreenVideoNegotiationSession::WithholdReady() {
  Platform::MutexLock lock(mutex_);
  // Has to come before the fourth frame; after that the VideoReady has already been handed out.
  if (state_.active && !state_.senderRole) state_.readyWithheld = true;
}

std::optional<VideoNegotiationMessage> ShareScreenVideoNegotiationSession::ReleaseReady() {
  Platform::MutexLock lock(mutex_);
  // Read before both flags are cleared, so a second call returns nothing. If the frames are still
  // short, CountDecodedFrame returns the message itself when they are complete.
  const bool due = state_.readyDue;
  state_.readyWithheld = false;
  state_.readyDue = false;
  if (!due || !state_.active || state_.senderRole || state_.committed) return std::nullopt;
  auto ready =
      MakeVideoNegotiationMessage(VideoNegotiationMessageType::VideoReady, state_.requestId, state_.currentCandidate);
  ready.decodedFrames = kReadyDecodedFrames;
  return ready;
}

ShareScreenVideoNegotiationSession::StartClientMatch ShareScreenVideoNegotiationSession::MatchStartClient(
    uint32_t width, uint32_t height, ShareScreenCodec codec) {
  Platform::MutexLock lock(mutex_);
  StartClientMatch match;
  match.viewerSession = state_.active && !state_.senderRole;
  const VideoCandidate& c = state_.currentCandidate;
  // viewerSession true without a candidate tells a mismatch apart from having no viewer session at
  // all.
  if (match.viewerSession && c.width == width && c.height == height && c.codec == codec) match.candidate = c;
  return match;
}

// --- Deadline --------------------------------------------------------------------------------------

void ShareScreenVideoNegotiationSession::SetDeadline(uint64_t atMs) {
  Platform::MutexLock lock(mutex_);
  // Takes the earlier time: under a bound of 9000, a request for 12000 becomes 9000. Zero still
  // clears the deadline, while the bound stays for the next call.
  deadlineMs_ = atMs != 0 && boundMs_ != 0 ? std::min(atMs, boundMs_) : atMs;
}

bool ShareScreenVideoNegotiationSession::DeadlineSet() {
  Platform::MutexLock lock(mutex_);
  return deadlineMs_ != 0;
}

uint64_t ShareScreenVideoNegotiationSession::BoundAt() {
  Platform::MutexLock lock(mutex_);
  return boundMs_;
}

void ShareScreenVideoNegotiationSession::Bound(uint64_t atMs) {
  Platform::MutexLock lock(mutex_);
  // Later calls cannot push the bound back, so repeated messages from the peer do not prolong the
  // session.
  if (!state_.active || !state_.answering || boundMs_ != 0) return;
  boundMs_ = atMs;
  // Pulls in a later deadline, 12000 to a bound of 10000 for example. With no deadline set, the
  // bound takes effect at the next SetDeadline.
  if (deadlineMs_ != 0) deadlineMs_ = std::min(deadlineMs_, boundMs_);
}

bool ShareScreenVideoNegotiationSession::DeadlinePassed(uint64_t nowMs) {
  Platform::MutexLock lock(mutex_);
  return deadlineMs_ != 0 && nowMs >= deadlineMs_;
}

ShareScreenVideoNegotiationSession::Expiry ShareScreenVideoNegotiationSession::Expire(bool running,
                                                                                     uint64_t nowMs) {
  Platform::MutexLock lock(mutex_);
  Expiry expiry;
  if (state_.active && state_.answering) {
    expiry.bound = boundMs_ != 0 && nowMs >= boundMs_;
    // A running stream whose bound has not passed returns kind None and goes on.
    if (!running || expiry.bound) {
      expiry.kind = Expiry::Kind::Answering;
      expiry.state = state_;
    }
    return expiry;
  }
  // Empty formats stand for an answer that did not come. The state is copied here because the
  // reset below wipes it.
  if (state_.active && state_.senderRole && state_.peerCapabilities.formats.empty()) {
    expiry.kind = Expiry::Kind::NoAnswer;
    expiry.state = state_;
  }
  ResetLocked();
  return expiry;
}

}  // namespace ZolmarenScreen::ShareScreen
