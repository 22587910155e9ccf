#include "rtc/PeerConnection.h"

#include "rtc/detail/PeerConnectionCore.h"
#include "rtc/detail/SrtpSession.h"

namespace rtc {

std::string to_string(PeerConnection::State state) {
  switch (state) {
    case PeerConnection::State::New: return "new";
    case PeerConnection::State::Connecting: return "connecting";
    case PeerConnection::State::Connected: return "connected";
    case PeerConnection::State::Disconnected: return "disconnected";
    case PeerConnection::State::Failed: return "failed";
    case PeerConnection::State::Closed: return "closed";
  }
  return "unknown";
}

std::string to_string(PeerConnection::GatheringState state) {
  switch (state) {
    case PeerConnection::GatheringState::New: return "new";
    case PeerConnection::GatheringState::InProgress: return "in-progress";
    case PeerConnection::GatheringState::Complete: return "complete";
  }
  return "unknown";
}

PeerConnection::PeerConnection() : PeerConnection(Configuration()) {}

PeerConnection::PeerConnection(Configuration config)
    : core_(std::make_shared<detail::PeerConnectionCore>(std::move(config))) {}

PeerConnection::~PeerConnection() {
  core_->ResetCallbacks();
  core_->Close();
}

void PeerConnection::close() { core_->Close(); }
const Configuration* PeerConnection::config() const { return &core_->config; }
PeerConnection::State PeerConnection::state() const { return core_->GetState(); }
PeerConnection::IceState PeerConnection::iceState() const { return core_->GetIceState(); }
PeerConnection::GatheringState PeerConnection::gatheringState() const { return core_->GetGatheringState(); }
PeerConnection::SignalingState PeerConnection::signalingState() const { return core_->GetSignalingState(); }
std::optional<Description> PeerConnection::localDescription() const { return core_->LocalDescription(); }
std::optional<Description> PeerConnection::remoteDescription() const { return core_->RemoteDescription(); }
bool PeerConnection::getSelectedCandidatePair(Candidate* local, Candidate* remote) {
  return core_->SelectedPair(local, remote);
}
std::string PeerConnection::localFingerprint() const { return core_->LocalFingerprint(); }
void PeerConnection::setLocalDescription(Description::Type type) { core_->SetLocalDescription(type); }
void PeerConnection::setRemoteDescription(Description description) { core_->SetRemoteDescription(std::move(description)); }
void PeerConnection::addRemoteCandidate(Candidate candidate) { core_->AddRemoteCandidate(std::move(candidate)); }
std::shared_ptr<DataChannel> PeerConnection::createDataChannel(std::string label, DataChannelInit init) {
  return core_->CreateDataChannel(std::move(label), std::move(init));
}
std::shared_ptr<Track> PeerConnection::addTrack(Description::Media description) {
  return core_->AddTrack(std::move(description));
}

using Core = detail::PeerConnectionCore;
void PeerConnection::onLocalDescription(std::function<void(Description)> callback) {
  core_->SetCallback(&Core::Callbacks::localDescription, std::move(callback));
}
void PeerConnection::onLocalCandidate(std::function<void(Candidate)> callback) {
  core_->SetCallback(&Core::Callbacks::localCandidate, std::move(callback));
}
void PeerConnection::onStateChange(std::function<void(State)> callback) {
  core_->SetCallback(&Core::Callbacks::state, std::move(callback));
}
void PeerConnection::onIceStateChange(std::function<void(IceState)> callback) {
  core_->SetCallback(&Core::Callbacks::iceState, std::move(callback));
}
void PeerConnection::onGatheringStateChange(std::function<void(GatheringState)> callback) {
  core_->SetCallback(&Core::Callbacks::gatheringState, std::move(callback));
}
void PeerConnection::onSignalingStateChange(std::function<void(SignalingState)> callback) {
  core_->SetCallback(&Core::Callbacks::signalingState, std::move(callback));
}
void PeerConnection::onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback) {
  core_->SetCallback(&Core::Callbacks::dataChannel, std::move(callback));
}
void PeerConnection::onTrack(std::function<void(std::shared_ptr<Track>)> callback) {
  core_->SetCallback(&Core::Callbacks::track, std::move(callback));
}
void PeerConnection::resetCallbacks() { core_->ResetCallbacks(); }

bool Preload() { return detail::SrtpSession::Load(); }

}  // namespace rtc
