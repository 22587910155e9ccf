#pragma once
// The machinery behind a PeerConnection handle: descriptions, transports,
// tracks and channels. Tracks and data channels hold it weakly.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "rtc/PeerConnection.h"

namespace rtc::detail {

class Certificate;
class DtlsTransport;
class IceTransport;
class SctpTransport;
class SrtpSession;

class PeerConnectionCore : public std::enable_shared_from_this<PeerConnectionCore> {
 public:
  using State = PeerConnection::State;
  using IceState = PeerConnection::IceState;
  using GatheringState = PeerConnection::GatheringState;
  using SignalingState = PeerConnection::SignalingState;

  explicit PeerConnectionCore(Configuration config);
  ~PeerConnectionCore();

  const Configuration config;

  void Close();
  State GetState() const;
  IceState GetIceState() const;
  GatheringState GetGatheringState() const;
  SignalingState GetSignalingState() const;
  std::optional<Description> LocalDescription() const;
  std::optional<Description> RemoteDescription() const;
  bool SelectedPair(Candidate* local, Candidate* remote) const;
  std::string LocalFingerprint() const;

  void SetLocalDescription(Description::Type type);
  void SetRemoteDescription(Description description);
  void AddRemoteCandidate(Candidate candidate);
  std::shared_ptr<DataChannel> CreateDataChannel(std::string label, DataChannelInit init);
  std::shared_ptr<Track> AddTrack(Description::Media description);

  // For tracks and channels.
  bool SendMedia(const message_ptr& message);
  bool SendData(uint16_t stream, message_variant message, bool unordered);
  size_t RemoteMaxMessageSize() const;
  size_t BufferedAmount(uint16_t stream) const;
  void CloseDataChannel(uint16_t stream);

  struct Callbacks {
    std::function<void(Description)> localDescription;
    std::function<void(Candidate)> localCandidate;
    std::function<void(State)> state;
    std::function<void(IceState)> iceState;
    std::function<void(GatheringState)> gatheringState;
    std::function<void(SignalingState)> signalingState;
    std::function<void(std::shared_ptr<DataChannel>)> dataChannel;
    std::function<void(std::shared_ptr<Track>)> track;
  };
  template <typename F>
  void SetCallback(F Callbacks::*member, F callback) {
    std::lock_guard lock(mutex_);
    callbacks_.*member = std::move(callback);
  }
  void ResetCallbacks();

 private:
  std::shared_ptr<Track> MakeTrack(Description::Media description);
  std::shared_ptr<IceTransport> EnsureIceLocked(bool controlling);
  void ConnectTransportsIfReady();
  void ScheduleDtlsTimer(std::shared_ptr<DtlsTransport> dtls, int remainingTicks);
  void ChangeState(State state);
  void ChangeIceState(IceState state);
  void OnIcePacket(const uint8_t* data, size_t size);
  void DrainMedia();
  void OnMediaPacket(std::vector<uint8_t> packet);
  void OnIceState(int state);
  void OnGatheringDone();
  void OnDtlsConnected(std::optional<std::vector<uint8_t>> localKey, std::optional<std::vector<uint8_t>> remoteKey);
  void OnSctpConnected();
  void OnSctpClosed();
  // Closes the transports, once; after a close that waited for the SCTP end.
  void FinishClose();
  template <typename F, typename... Args>
  void Fire(F Callbacks::*member, Args&&... args);

  // Inbound SRTP costs a libsrtp stream per source: only the sources the
  // remote description announced are taken, and a few that it could not
  // announce (the reporting source of a receiver's RTCP, the media of a
  // section announced without SSRC), taken once they authenticate.
  enum class Source { Announced, Unannounced, Refused };
  Source ClassifySourceLocked(uint32_t ssrc, bool rtcp) const;
  void NoteRemoteSourcesLocked();

  mutable std::mutex mutex_;
  Callbacks callbacks_;
  std::shared_ptr<Certificate> certificate_;
  State state_ = State::New;
  IceState iceState_ = IceState::New;
  GatheringState gatheringState_ = GatheringState::New;
  SignalingState signalingState_ = SignalingState::Stable;
  std::optional<Description> local_;
  std::optional<Description> remote_;
  std::vector<std::shared_ptr<Track>> tracks_;
  std::map<uint16_t, std::shared_ptr<DataChannel>> channels_;
  std::shared_ptr<IceTransport> ice_;
  std::shared_ptr<DtlsTransport> dtls_;
  std::shared_ptr<SrtpSession> srtp_;
  std::shared_ptr<SctpTransport> sctp_;
  bool gatheringStarted_ = false;
  bool iceConnected_ = false;
  size_t remoteMaxMessageSize_ = 65536;
  std::atomic<bool> closed_{false};
  std::atomic<bool> closing_{false};   // closed, the transports waiting for the SCTP end
  std::atomic<bool> finished_{false};  // the transports closed
  std::shared_ptr<PeerConnectionCore> holdWhileClosing_;  // itself, while the close waits
  // Under mutex_: a thread waits in Close for the end of the association.
  bool closeWaiter_ = false;
  bool shutdownAcknowledged_ = false;
  std::condition_variable shutdownHeard_;

  // Inbound RTP and RTCP between the socket read and their handling.
  std::mutex mediaMutex_;
  std::deque<std::vector<uint8_t>> mediaQueue_;
  bool mediaDrainPosted_ = false;
  uint64_t mediaOverflow_ = 0;

  // Resends on a retransmission stream (RFC 4588) are unwrapped into the
  // packets they resend before any handler sees them: the remote
  // description's retransmission types (to the type resent) and sources (to
  // the source resent, from its a=ssrc-group:FID).
  std::map<uint8_t, uint8_t> retransmissionTypes_;
  std::map<uint32_t, uint32_t> retransmissionSources_;
  bool unknownRetransmissionLogged_ = false;
  std::set<uint32_t> remoteSources_;  // the remote description's a=ssrc
  std::set<uint32_t> localSources_;   // ours: the remote's feedback may report as them
  std::set<uint32_t> unannouncedRtp_;
  std::set<uint32_t> unannouncedRtcp_;
  size_t unannouncedRtpSlots_ = 0;       // remote sending sections without a=ssrc
  uint64_t refusedPackets_ = 0;
};

}  // namespace rtc::detail
