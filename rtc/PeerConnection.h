#pragma once
// A WebRTC peer connection: ICE (host candidates only), DTLS 1.2 with
// certificate fingerprints, SRTP media tracks and SCTP data channels, all on
// one bundled transport.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "rtc/Candidate.h"
#include "rtc/Configuration.h"
#include "rtc/DataChannel.h"
#include "rtc/Description.h"
#include "rtc/Track.h"

namespace rtc {

namespace detail {
class PeerConnectionCore;
}

class PeerConnection final {
 public:
  enum class State { New, Connecting, Connected, Disconnected, Failed, Closed };
  enum class IceState { New, Checking, Connected, Completed, Failed, Disconnected, Closed };
  enum class GatheringState { New, InProgress, Complete };
  enum class SignalingState { Stable, HaveLocalOffer, HaveRemoteOffer, HaveLocalPranswer, HaveRemotePranswer };

  PeerConnection();
  explicit PeerConnection(Configuration config);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Closes every channel and track and stops the transports. Callable from
  // any thread, the connection's own callbacks included; never waits for the
  // thread it runs on.
  void close();

  const Configuration* config() const;
  State state() const;
  IceState iceState() const;
  GatheringState gatheringState() const;
  SignalingState signalingState() const;
  std::optional<Description> localDescription() const;
  std::optional<Description> remoteDescription() const;
  bool getSelectedCandidatePair(Candidate* local, Candidate* remote);
  std::string localFingerprint() const;

  // Throws std::logic_error when the call does not fit the signalling state,
  // std::invalid_argument for a description that cannot be used.
  void setLocalDescription(Description::Type type = Description::Type::Unspec);
  void setRemoteDescription(Description description);
  void addRemoteCandidate(Candidate candidate);

  std::shared_ptr<DataChannel> createDataChannel(std::string label, DataChannelInit init = {});
  std::shared_ptr<Track> addTrack(Description::Media description);

  // Callbacks run on the connection's own thread (or the calling thread for
  // changes the caller makes); each may call close().
  void onLocalDescription(std::function<void(Description description)> callback);
  void onLocalCandidate(std::function<void(Candidate candidate)> callback);
  void onStateChange(std::function<void(State state)> callback);
  void onIceStateChange(std::function<void(IceState state)> callback);
  void onGatheringStateChange(std::function<void(GatheringState state)> callback);
  void onSignalingStateChange(std::function<void(SignalingState state)> callback);
  void onDataChannel(std::function<void(std::shared_ptr<DataChannel> channel)> callback);
  void onTrack(std::function<void(std::shared_ptr<Track> track)> callback);
  void resetCallbacks();

 private:
  std::shared_ptr<detail::PeerConnectionCore> core_;
};

std::string to_string(PeerConnection::State state);
std::string to_string(PeerConnection::GatheringState state);

// Loads the process-wide crypto state now instead of when the first
// connection's keys are made (it takes a second or more); false when it
// failed.
bool Preload();

}  // namespace rtc
