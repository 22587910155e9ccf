#include "rtc/detail/PeerConnectionCore.h"

#include <stdexcept>
#include <utility>

#include "log/ZolmarenLog.h"

#include "rtc/detail/DataChannelImpl.h"
#include "rtc/detail/DtlsTransport.h"
#include "rtc/detail/IceTransport.h"
#include "rtc/detail/SctpTransport.h"
#include "rtc/detail/SrtpSession.h"
#include "rtc/detail/TrackImpl.h"
#include "rtc/Rtp.h"

namespace rtc::detail {

using ZolmarenScreen::ZolmarenLog;

namespace {

constexpr uint16_t kSctpPort = 5000;
constexpr size_t kDefaultLocalMaxMessageSize = 262144;
constexpr size_t kDefaultRemoteMaxMessageSize = 65536;
constexpr int kDtlsTickMilliseconds = 50;
// How long a close waits for the peer to acknowledge our SCTP SHUTDOWN.
constexpr unsigned int kShutdownWaitMilliseconds = 500;
constexpr int kDtlsHandshakeTicks = 15000 / kDtlsTickMilliseconds;
// Inbound media packets waiting for the ICE thread (about a second of a
// 20 Mbit/s stream).
constexpr size_t kMaxQueuedMediaPackets = 4096;
// Reporting sources of RTCP that no description names (a receiver's own).
constexpr size_t kMaxUnannouncedRtcpSources = 4;
// A refused source is logged on its first packet and then every this many.
constexpr uint64_t kRefusedLogInterval = 1000;

const char* IceStateText(PeerConnection::IceState state) {
  switch (state) {
    case PeerConnection::IceState::New: return "new";
    case PeerConnection::IceState::Checking: return "checking";
    case PeerConnection::IceState::Connected: return "connected";
    case PeerConnection::IceState::Completed: return "completed";
    case PeerConnection::IceState::Failed: return "failed";
    case PeerConnection::IceState::Disconnected: return "disconnected";
    case PeerConnection::IceState::Closed: return "closed";
  }
  return "unknown";
}

uint32_t ReadU32(const uint8_t* data) {
  return (uint32_t(data[0]) << 24) | (uint32_t(data[1]) << 16) | (uint32_t(data[2]) << 8) | data[3];
}

std::vector<uint32_t> SourcesOf(const Description& description) {
  std::vector<uint32_t> sources;
  for (int i = 0; i < description.mediaCount(); ++i) {
    auto entry = description.media(i);
    if (auto* media = std::get_if<const Description::Media*>(&entry)) {
      for (uint32_t ssrc : (*media)->getSSRCs()) sources.push_back(ssrc);
    }
  }
  return sources;
}

}  // namespace

PeerConnectionCore::PeerConnectionCore(Configuration configuration)
    : config(std::move(configuration)), certificate_(Certificate::Generate()) {
  if (!certificate_) throw std::runtime_error("Certificate generation failed");
}

PeerConnectionCore::~PeerConnectionCore() { Close(); }

std::shared_ptr<Track> PeerConnectionCore::MakeTrack(Description::Media description) {
  return std::shared_ptr<Track>(new Track(std::make_shared<TrackImpl>(weak_from_this(), std::move(description))));
}

template <typename F, typename... Args>
void PeerConnectionCore::Fire(F Callbacks::*member, Args&&... args) {
  F callback;
  {
    std::lock_guard lock(mutex_);
    callback = callbacks_.*member;
  }
  if (callback) callback(std::forward<Args>(args)...);
}

void PeerConnectionCore::ResetCallbacks() {
  std::lock_guard lock(mutex_);
  callbacks_ = Callbacks();
}

PeerConnection::State PeerConnectionCore::GetState() const {
  std::lock_guard lock(mutex_);
  return state_;
}

PeerConnection::IceState PeerConnectionCore::GetIceState() const {
  std::lock_guard lock(mutex_);
  return iceState_;
}

PeerConnection::GatheringState PeerConnectionCore::GetGatheringState() const {
  std::lock_guard lock(mutex_);
  return gatheringState_;
}

PeerConnection::SignalingState PeerConnectionCore::GetSignalingState() const {
  std::lock_guard lock(mutex_);
  return signalingState_;
}

std::string PeerConnectionCore::LocalFingerprint() const { return certificate_->Fingerprint(); }

std::optional<Description> PeerConnectionCore::LocalDescription() const {
  std::shared_ptr<IceTransport> ice;
  std::optional<Description> description;
  bool complete = false;
  {
    std::lock_guard lock(mutex_);
    description = local_;
    ice = ice_;
    complete = gatheringState_ == GatheringState::Complete;
  }
  if (description && ice) {
    description->addCandidates(ice->LocalCandidates());
    if (complete) description->endCandidates();
  }
  return description;
}

std::optional<Description> PeerConnectionCore::RemoteDescription() const {
  std::lock_guard lock(mutex_);
  return remote_;
}

bool PeerConnectionCore::SelectedPair(Candidate* local, Candidate* remote) const {
  std::shared_ptr<IceTransport> ice;
  {
    std::lock_guard lock(mutex_);
    ice = ice_;
  }
  return ice && ice->SelectedPair(local, remote);
}

std::shared_ptr<IceTransport> PeerConnectionCore::EnsureIceLocked(bool controlling) {
  if (ice_) return ice_;
  std::weak_ptr<PeerConnectionCore> weak = weak_from_this();
  IceTransport::Callbacks callbacks;
  callbacks.packet = [weak](const uint8_t* data, size_t size) {
    if (auto self = weak.lock()) self->OnIcePacket(data, size);
  };
  callbacks.state = [weak](IceTransport::State state) {
    if (auto self = weak.lock()) self->OnIceState(static_cast<int>(state));
  };
  callbacks.gatheringDone = [weak] {
    if (auto self = weak.lock()) self->OnGatheringDone();
  };
  ice_ = IceTransport::Create(config, controlling, std::move(callbacks));
  if (!ice_) throw std::invalid_argument("ICE transport refused the configuration (bind address)");
  return ice_;
}

void PeerConnectionCore::SetLocalDescription(Description::Type type) {
  std::shared_ptr<IceTransport> ice;
  bool startGathering = false;
  std::optional<SignalingState> signaling;
  std::vector<std::shared_ptr<Track>> newTracks;
  {
    std::lock_guard lock(mutex_);
    if (closed_) throw std::logic_error("Peer connection is closed");
    if (type == Description::Type::Unspec) {
      type = remote_ && remote_->type() == Description::Type::Offer && !local_ ? Description::Type::Answer
                                                                                : Description::Type::Offer;
    }
    if (type != Description::Type::Offer && type != Description::Type::Answer) {
      throw std::logic_error("Unsupported local description type");
    }
    if (type == Description::Type::Answer && (!remote_ || remote_->type() != Description::Type::Offer)) {
      throw std::logic_error("An answer needs a remote offer");
    }
    if (type == Description::Type::Offer && remote_) throw std::logic_error("Renegotiation is not supported");
    ice = EnsureIceLocked(type == Description::Type::Offer);

    const size_t localMax = config.maxMessageSize.value_or(kDefaultLocalMaxMessageSize);
    Description description("v=0", type, Description::Role::ActPass);
    if (type == Description::Type::Offer) {
      for (const auto& track : tracks_) description.addMedia(track->description());
      if (!channels_.empty()) {
        Description::Application application("data");
        application.setSctpPort(kSctpPort);
        application.setMaxMessageSize(localMax);
        description.addMedia(std::move(application));
      }
      signaling = SignalingState::HaveLocalOffer;
    } else {
      description.setRole(remote_->role() == Description::Role::Active ? Description::Role::Passive
                                                                       : Description::Role::Active);
      const Description& remote = *remote_;
      for (int i = 0; i < remote.mediaCount(); ++i) {
        auto entry = remote.media(i);
        if (auto* media = std::get_if<const Description::Media*>(&entry)) {
          std::shared_ptr<Track> match;
          for (const auto& track : tracks_) {
            if (track->mid() == (*media)->mid()) match = track;
          }
          if (!match) {
            match = MakeTrack((*media)->reciprocate());
            tracks_.push_back(match);
            newTracks.push_back(match);
          }
          description.addMedia(match->description());
        } else {
          Description::Application application = std::get<const Description::Application*>(entry)->reciprocate();
          application.setSctpPort(kSctpPort);
          application.setMaxMessageSize(localMax);
          description.addMedia(std::move(application));
        }
      }
      signaling = SignalingState::Stable;
    }
    description.setIceAttribute(ice->LocalUfrag(), ice->LocalPwd());
    description.setFingerprint(certificate_->Fingerprint());
    local_ = std::move(description);
    NoteRemoteSourcesLocked();
    signalingState_ = *signaling;
    if (!gatheringStarted_) {
      gatheringStarted_ = true;
      startGathering = true;
      gatheringState_ = GatheringState::InProgress;
    }
  }
  if (signaling) Fire(&Callbacks::signalingState, *signaling);
  for (const auto& track : newTracks) Fire(&Callbacks::track, track);
  if (startGathering) {
    Fire(&Callbacks::gatheringState, GatheringState::InProgress);
    if (!ice->Gather()) {
      ZolmarenLog("[Zolmaren Screen][WebRTC] ICE state=failed error=%s", "gathering refused");
      ChangeState(State::Failed);
    }
  }
  if (auto description = LocalDescription()) Fire(&Callbacks::localDescription, *description);
  ConnectTransportsIfReady();
}

void PeerConnectionCore::SetRemoteDescription(Description description) {
  if (!description.iceUfrag() || !description.icePwd()) throw std::invalid_argument("Remote description has no ICE credentials");
  if (!description.fingerprint()) throw std::invalid_argument("Remote description has no fingerprint");
  const std::string fingerprint = *description.fingerprint();
  const size_t space = fingerprint.find(' ');
  if (space == std::string::npos || FingerprintOfDer({0}, fingerprint.substr(0, space)).empty()) {
    throw std::invalid_argument("Remote description has an unusable fingerprint");
  }
  if (description.mediaCount() == 0) throw std::invalid_argument("Remote description has no media");

  std::shared_ptr<IceTransport> ice;
  std::vector<std::shared_ptr<Track>> newTracks;
  bool answerNow = false;
  SignalingState signaling;
  {
    std::lock_guard lock(mutex_);
    if (closed_) throw std::logic_error("Peer connection is closed");
    if (description.type() == Description::Type::Unspec) {
      description.hintType(local_ && local_->type() == Description::Type::Offer ? Description::Type::Answer
                                                                                : Description::Type::Offer);
    }
    if (description.type() == Description::Type::Offer) {
      if (local_ || remote_) throw std::logic_error("Renegotiation is not supported");
      ice = EnsureIceLocked(false);
      for (int i = 0; i < description.mediaCount(); ++i) {
        auto entry = description.media(i);
        auto* media = std::get_if<Description::Media*>(&entry);
        if (!media) continue;
        bool known = false;
        for (const auto& track : tracks_) known = known || track->mid() == (*media)->mid();
        if (!known) {
          auto track = MakeTrack((*media)->reciprocate());
          tracks_.push_back(track);
          newTracks.push_back(track);
        }
      }
      signaling = SignalingState::HaveRemoteOffer;
      answerNow = !config.disableAutoNegotiation;
    } else if (description.type() == Description::Type::Answer) {
      if (!local_ || local_->type() != Description::Type::Offer || remote_) {
        throw std::logic_error("An answer needs a local offer");
      }
      ice = ice_;
      signaling = SignalingState::Stable;
    } else {
      throw std::logic_error("Unsupported remote description type");
    }
    if (const auto* application = description.application()) {
      const size_t announced = application->maxMessageSize().value_or(kDefaultRemoteMaxMessageSize);
      remoteMaxMessageSize_ = announced == 0 ? SIZE_MAX : announced;
    }
    remote_ = description;
    NoteRemoteSourcesLocked();
    signalingState_ = signaling;
  }
  ice->SetRemote(*description.iceUfrag(), *description.icePwd(), description.candidates());
  Fire(&Callbacks::signalingState, signaling);
  for (const auto& track : newTracks) Fire(&Callbacks::track, track);
  if (answerNow) SetLocalDescription(Description::Type::Answer);
  ConnectTransportsIfReady();
}

void PeerConnectionCore::AddRemoteCandidate(Candidate candidate) {
  std::shared_ptr<IceTransport> ice;
  {
    std::lock_guard lock(mutex_);
    if (!remote_ || !ice_) throw std::logic_error("A remote candidate needs a remote description");
    remote_->addCandidate(candidate);
    ice = ice_;
  }
  ice->AddRemoteCandidate(candidate);
}

std::shared_ptr<DataChannel> PeerConnectionCore::CreateDataChannel(std::string label, DataChannelInit init) {
  if (!init.negotiated || !init.id) {
    throw std::invalid_argument("Only data channels negotiated out of band with an id are supported");
  }
  std::shared_ptr<DataChannel> channel;
  bool openNow = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) throw std::logic_error("Peer connection is closed");
    if (channels_.count(*init.id)) throw std::invalid_argument("Data channel id already in use");
    channel = std::shared_ptr<DataChannel>(new DataChannel(std::make_shared<DataChannelImpl>(
        weak_from_this(), *init.id, std::move(label), std::move(init.protocol), init.reliability)));
    channels_[*init.id] = channel;
    openNow = sctp_ && sctp_->Connected();
  }
  if (openNow) {
    std::shared_ptr<IceTransport> ice;
    {
      std::lock_guard lock(mutex_);
      ice = ice_;
    }
    std::weak_ptr<DataChannel> weak = channel;
    if (ice) ice->Post([weak] {
      if (auto c = weak.lock()) c->impl_->Open();
    });
  }
  return channel;
}

std::shared_ptr<Track> PeerConnectionCore::AddTrack(Description::Media description) {
  std::lock_guard lock(mutex_);
  if (closed_) throw std::logic_error("Peer connection is closed");
  if (local_) throw std::logic_error("Tracks must be added before the local description");
  for (const auto& track : tracks_) {
    if (track->mid() == description.mid()) {
      track->setDescription(std::move(description));
      return track;
    }
  }
  auto track = MakeTrack(std::move(description));
  tracks_.push_back(track);
  return track;
}

void PeerConnectionCore::ConnectTransportsIfReady() {
  std::shared_ptr<DtlsTransport> dtls;
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || dtls_ || !local_ || !remote_ || !ice_) return;
    bool client;
    if (local_->role() == Description::Role::Active) client = true;
    else if (local_->role() == Description::Role::Passive) client = false;
    else client = remote_->role() == Description::Role::Passive;
    std::weak_ptr<PeerConnectionCore> weak = weak_from_this();
    std::weak_ptr<IceTransport> weakIce = ice_;
    DtlsTransport::Callbacks callbacks;
    callbacks.send = [weakIce](const uint8_t* data, size_t size) {
      auto ice = weakIce.lock();
      return ice && ice->Send(data, size);
    };
    callbacks.connected = [weak](std::optional<SrtpKeys> keys) {
      auto self = weak.lock();
      if (!self) return;
      if (keys) self->OnDtlsConnected(keys->local, keys->remote);
      else self->OnDtlsConnected(std::nullopt, std::nullopt);
    };
    callbacks.failed = [weak](std::string error) {
      ZolmarenLog("[Zolmaren Screen][WebRTC] DTLS state=failed error=%s", error);
      // Whatever rode on DTLS ends with it: the channels close, the connection fails.
      if (auto self = weak.lock()) self->OnSctpClosed();
    };
    callbacks.data = [weak](const uint8_t* data, size_t size) {
      auto self = weak.lock();
      if (!self) return;
      std::shared_ptr<SctpTransport> sctp;
      {
        std::lock_guard lock(self->mutex_);
        sctp = self->sctp_;
      }
      if (sctp) sctp->Incoming(data, size);
    };
    dtls_ = DtlsTransport::Create(certificate_, client, *remote_->fingerprint(), std::move(callbacks));
    dtls = dtls_;
    start = iceConnected_;
  }
  if (!dtls) {
    ChangeState(State::Failed);
    return;
  }
  if (start) {
    dtls->Start();
    ScheduleDtlsTimer(dtls, kDtlsHandshakeTicks);
  }
}

void PeerConnectionCore::ScheduleDtlsTimer(std::shared_ptr<DtlsTransport> dtls, int remainingTicks) {
  std::shared_ptr<IceTransport> ice;
  {
    std::lock_guard lock(mutex_);
    ice = ice_;
  }
  if (!ice) return;
  std::weak_ptr<PeerConnectionCore> weak = weak_from_this();
  std::weak_ptr<DtlsTransport> weakDtls = dtls;
  ice->PostDelayed(kDtlsTickMilliseconds, [weak, weakDtls, remainingTicks] {
    auto self = weak.lock();
    auto dtls = weakDtls.lock();
    if (!self || !dtls || self->closed_) return;
    if (!dtls->HandleTimeout()) return;  // connected or failed
    if (remainingTicks <= 0) {
      ZolmarenLog("[Zolmaren Screen][WebRTC] DTLS state=failed error=%s", "handshake timed out");
      self->ChangeState(State::Failed);
      return;
    }
    self->ScheduleDtlsTimer(dtls, remainingTicks - 1);
  });
}

void PeerConnectionCore::OnIceState(int value) {
  const auto state = static_cast<IceTransport::State>(value);
  if (state == IceTransport::State::Checking) {
    ChangeIceState(IceState::Checking);
    ChangeState(State::Connecting);
  } else if (state == IceTransport::State::Connected) {
    ChangeIceState(IceState::Connected);
    Candidate local, remote;
    if (SelectedPair(&local, &remote)) {
      ZolmarenLog("[Zolmaren Screen][WebRTC] ICE selected pair local=%s remote=%s", local.candidate(), remote.candidate());
    }
    std::shared_ptr<DtlsTransport> dtls;
    {
      std::lock_guard lock(mutex_);
      if (iceConnected_) return;
      iceConnected_ = true;
      dtls = dtls_;
    }
    ChangeState(State::Connecting);
    if (dtls) {
      dtls->Start();
      ScheduleDtlsTimer(dtls, kDtlsHandshakeTicks);
    }
  } else if (state == IceTransport::State::Failed) {
    ChangeIceState(IceState::Failed);
    ChangeState(State::Failed);
  }
}

void PeerConnectionCore::OnGatheringDone() {
  std::vector<Candidate> candidates;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || gatheringState_ == GatheringState::Complete) return;
    gatheringState_ = GatheringState::Complete;
  }
  if (auto description = LocalDescription()) candidates = description->candidates();
  for (const auto& candidate : candidates) Fire(&Callbacks::localCandidate, candidate);
  Fire(&Callbacks::gatheringState, GatheringState::Complete);
}

void PeerConnectionCore::OnIcePacket(const uint8_t* data, size_t size) {
  if (size == 0 || finished_ || (closed_ && !IsDtls(data[0]))) return;
  if (IsDtls(data[0])) {
    std::shared_ptr<DtlsTransport> dtls;
    {
      std::lock_guard lock(mutex_);
      dtls = dtls_;
    }
    if (dtls) dtls->Incoming(data, size);
    return;
  }
  if (!IsRtpOrRtcp(data[0])) return;
  // Media waits for the end of the socket read it came in: the data-channel
  // packets of the same read go first, so pointer input never queues behind
  // a key frame's few hundred packets (all of this runs on the ICE thread).
  bool schedule = false;
  {
    std::lock_guard lock(mediaMutex_);
    if (mediaQueue_.size() >= kMaxQueuedMediaPackets) {
      mediaQueue_.pop_front();  // lost like any other: NACK and key-frame requests repair it
      ++mediaOverflow_;
    }
    mediaQueue_.emplace_back(data, data + size);
    schedule = !mediaDrainPosted_;
    mediaDrainPosted_ = true;
  }
  if (!schedule) return;
  std::shared_ptr<IceTransport> ice;
  {
    std::lock_guard lock(mutex_);
    ice = ice_;
  }
  if (!ice) return;
  std::weak_ptr<PeerConnectionCore> weak = weak_from_this();
  ice->Post([weak] {
    if (auto self = weak.lock()) self->DrainMedia();
  });
}

void PeerConnectionCore::DrainMedia() {
  std::deque<std::vector<uint8_t>> packets;
  uint64_t overflow = 0;
  {
    std::lock_guard lock(mediaMutex_);
    packets.swap(mediaQueue_);
    mediaDrainPosted_ = false;
    overflow = std::exchange(mediaOverflow_, 0);
  }
  if (overflow > 0) {
    ZolmarenLog("[Zolmaren Screen][WebRTC] inbound media queue full; packets dropped=%llu",
                static_cast<unsigned long long>(overflow));
  }
  for (auto& packet : packets) {
    if (closed_) return;
    OnMediaPacket(std::move(packet));
  }
}

void PeerConnectionCore::OnMediaPacket(std::vector<uint8_t> packet) {
  const uint8_t* data = packet.data();
  const size_t size = packet.size();
  const bool rtcp = IsRtcpPacket(data, size);
  if (size < (rtcp ? 8u : 12u)) return;
  // The source libsrtp keys its stream on: the sender of SRTCP, the SSRC of SRTP.
  const uint32_t source = ReadU32(data + (rtcp ? 4 : 8));
  std::shared_ptr<SrtpSession> srtp;
  std::vector<std::shared_ptr<Track>> tracks;
  Source kind;
  std::optional<uint64_t> refusedToLog;
  {
    std::lock_guard lock(mutex_);
    srtp = srtp_;
    tracks = tracks_;
    kind = ClassifySourceLocked(source, rtcp);
    if (kind == Source::Refused && refusedPackets_++ % kRefusedLogInterval == 0) refusedToLog = refusedPackets_;
  }
  if (refusedToLog) {
    ZolmarenLog("[Zolmaren Screen][WebRTC] inbound packet from an unannounced source dropped ssrc=%u rtcp=%@ dropped=%llu",
                source, rtcp, static_cast<unsigned long long>(*refusedToLog));
  }
  if (kind == Source::Refused || !srtp || tracks.empty()) return;
  if (rtcp) {
    if (!srtp->UnprotectRtcp(packet)) return;
    if (kind == Source::Unannounced) {
      std::lock_guard lock(mutex_);
      unannouncedRtcp_.insert(source);
    }
    for (const auto& track : tracks) {
      auto message = make_message(reinterpret_cast<const byte*>(packet.data()), packet.size(), Message::Control);
      track->impl_->Incoming(std::move(message));
    }
    return;
  }
  if (!srtp->UnprotectRtp(packet) || packet.size() < 12) return;
  uint32_t ssrc = source;
  bool logUnknownRetransmission = false;
  {
    std::lock_guard lock(mutex_);
    if (kind == Source::Unannounced) unannouncedRtp_.insert(source);
    const auto type = retransmissionTypes_.find(uint8_t(packet[1]) & 0x7F);
    if (type != retransmissionTypes_.end()) {
      const auto resent = retransmissionSources_.find(source);
      if (resent == retransmissionSources_.end()) {
        logUnknownRetransmission = !std::exchange(unknownRetransmissionLogged_, true);
        ssrc = 0;
      } else {
        auto original = UnwrapRtxPacket(reinterpret_cast<const byte*>(packet.data()), packet.size(), type->second,
                                        resent->second);
        ssrc = original.empty() ? 0 : resent->second;  // empty: padding only, nothing resent
        packet.assign(reinterpret_cast<const uint8_t*>(original.data()),
                      reinterpret_cast<const uint8_t*>(original.data()) + original.size());
      }
    }
  }
  if (logUnknownRetransmission) {
    ZolmarenLog("[Zolmaren Screen][WebRTC] retransmission from a source no FID group names dropped ssrc=%u", source);
  }
  if (ssrc == 0) return;
  // The section whose SSRC the peer announced, else the first that receives.
  std::shared_ptr<Track> target;
  std::string mid;
  {
    std::lock_guard lock(mutex_);
    if (remote_) {
      const Description& remote = *remote_;
      for (int i = 0; i < remote.mediaCount() && mid.empty(); ++i) {
        auto entry = remote.media(i);
        if (auto* media = std::get_if<const Description::Media*>(&entry); media && (*media)->hasSSRC(ssrc)) {
          mid = (*media)->mid();
        }
      }
    }
  }
  for (const auto& track : tracks) {
    if (!mid.empty() && track->mid() == mid) target = track;
  }
  if (!target) {
    for (const auto& track : tracks) {
      const auto direction = track->direction();
      if (direction == Description::Direction::RecvOnly || direction == Description::Direction::SendRecv) {
        target = track;
        break;
      }
    }
  }
  if (!target) return;
  target->impl_->Incoming(make_message(reinterpret_cast<const byte*>(packet.data()), packet.size(), Message::Binary));
}

void PeerConnectionCore::NoteRemoteSourcesLocked() {
  remoteSources_.clear();
  localSources_.clear();
  retransmissionTypes_.clear();
  retransmissionSources_.clear();
  unannouncedRtpSlots_ = 0;
  if (local_) {
    for (uint32_t ssrc : SourcesOf(*local_)) localSources_.insert(ssrc);
  }
  if (!remote_) return;
  for (uint32_t ssrc : SourcesOf(*remote_)) remoteSources_.insert(ssrc);
  const Description& remote = *remote_;
  for (int i = 0; i < remote.mediaCount(); ++i) {
    auto entry = remote.media(i);
    auto* media = std::get_if<const Description::Media*>(&entry);
    if (!media) continue;
    const auto direction = (*media)->direction();
    const bool sends = direction == Description::Direction::SendOnly || direction == Description::Direction::SendRecv;
    if (sends && (*media)->getSSRCs().empty()) ++unannouncedRtpSlots_;
    for (int payloadType : (*media)->payloadTypes()) {
      if (auto resent = (*media)->retransmittedPayloadType(payloadType)) {
        retransmissionTypes_[uint8_t(payloadType)] = uint8_t(*resent);
      }
    }
    for (uint32_t ssrc : (*media)->getSSRCs()) {
      if (auto resent = (*media)->retransmittedSsrc(ssrc)) retransmissionSources_[ssrc] = *resent;
    }
  }
}

PeerConnectionCore::Source PeerConnectionCore::ClassifySourceLocked(uint32_t ssrc, bool rtcp) const {
  if (remoteSources_.count(ssrc) || (rtcp && localSources_.count(ssrc))) return Source::Announced;
  const auto& taken = rtcp ? unannouncedRtcp_ : unannouncedRtp_;
  if (taken.count(ssrc)) return Source::Announced;
  const size_t room = rtcp ? kMaxUnannouncedRtcpSources : unannouncedRtpSlots_;
  return taken.size() < room ? Source::Unannounced : Source::Refused;
}

void PeerConnectionCore::OnDtlsConnected(std::optional<std::vector<uint8_t>> localKey,
                                         std::optional<std::vector<uint8_t>> remoteKey) {
  std::vector<std::shared_ptr<Track>> tracks;
  std::shared_ptr<SctpTransport> sctp;
  bool failed = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    if (localKey && remoteKey) {
      srtp_ = SrtpSession::Create(*localKey, *remoteKey);
      failed = !srtp_ && !tracks_.empty();
    } else {
      failed = !tracks_.empty();  // media without SRTP keys cannot flow
      if (failed) ZolmarenLog("[Zolmaren Screen][WebRTC] SRTP failed error=%s", "no SRTP profile negotiated");
    }
    if (!failed) {
      tracks = tracks_;
      if (local_ && local_->hasApplication() && remote_ && remote_->hasApplication()) {
        std::weak_ptr<PeerConnectionCore> weak = weak_from_this();
        std::weak_ptr<DtlsTransport> weakDtls = dtls_;
        std::weak_ptr<IceTransport> weakIce = ice_;
        SctpTransport::Callbacks callbacks;
        callbacks.send = [weakDtls](const uint8_t* data, size_t size) {
          auto dtls = weakDtls.lock();
          return dtls && dtls->Send(data, size);
        };
        callbacks.connected = [weak] {
          if (auto self = weak.lock()) self->OnSctpConnected();
        };
        callbacks.closed = [weak] {
          if (auto self = weak.lock()) self->OnSctpClosed();
        };
        callbacks.message = [weak](uint16_t stream, message_variant message) {
          auto self = weak.lock();
          if (!self) return;
          std::shared_ptr<DataChannel> channel;
          {
            std::lock_guard lock(self->mutex_);
            auto it = self->channels_.find(stream);
            if (it != self->channels_.end()) channel = it->second;
          }
          if (channel) channel->impl_->Incoming(std::move(message));
        };
        callbacks.buffered = [weak](uint16_t stream, size_t amount) {
          auto self = weak.lock();
          if (!self) return;
          std::shared_ptr<DataChannel> channel;
          {
            std::lock_guard lock(self->mutex_);
            auto it = self->channels_.find(stream);
            if (it != self->channels_.end()) channel = it->second;
          }
          if (channel) channel->impl_->SetBufferedAmount(amount);
        };
        callbacks.streamReset = [weak](uint16_t stream) {
          auto self = weak.lock();
          if (!self) return;
          std::shared_ptr<DataChannel> channel;
          {
            std::lock_guard lock(self->mutex_);
            auto it = self->channels_.find(stream);
            if (it != self->channels_.end()) {
              channel = it->second;
              self->channels_.erase(it);
            }
          }
          if (channel) {
            // Our half of the stream goes too, as the peer expects.
            std::shared_ptr<SctpTransport> transport;
            {
              std::lock_guard lock(self->mutex_);
              transport = self->sctp_;
            }
            if (transport && !channel->isClosed()) transport->ResetStream(stream);
            channel->impl_->CloseFromCore();
          }
        };
        callbacks.post = [weakIce](std::function<void()> task) {
          if (auto ice = weakIce.lock()) ice->Post(std::move(task));
        };
        const size_t localMax = config.maxMessageSize.value_or(kDefaultLocalMaxMessageSize);
        const uint16_t remotePort = remote_->application()->sctpPort().value_or(kSctpPort);
        sctp_ = SctpTransport::Create(std::move(callbacks), kSctpPort, remotePort, localMax);
        sctp = sctp_;
      }
    }
  }
  if (failed) {
    ChangeState(State::Failed);
    return;
  }
  for (const auto& track : tracks) track->impl_->Open();
  if (sctp) {
    if (!sctp->Start()) ChangeState(State::Failed);  // the transport logged why
  } else {
    ChangeState(State::Connected);
  }
}

void PeerConnectionCore::OnSctpConnected() {
  std::vector<std::shared_ptr<DataChannel>> channels;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    for (const auto& [id, channel] : channels_) channels.push_back(channel);
  }
  ChangeState(State::Connected);
  for (const auto& channel : channels) channel->impl_->Open();
}

void PeerConnectionCore::OnSctpClosed() {
  if (closed_) {
    // Our SHUTDOWN was acknowledged (or DTLS ended): nothing more to wait
    // for. A waiting close finishes on its own thread.
    if (!closing_) return;
    bool waiter = false;
    {
      std::lock_guard lock(mutex_);
      shutdownAcknowledged_ = true;
      waiter = closeWaiter_;
    }
    shutdownHeard_.notify_all();
    if (!waiter) FinishClose();
    return;
  }
  std::vector<std::shared_ptr<DataChannel>> channels;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    for (const auto& [id, channel] : channels_) channels.push_back(channel);
    channels_.clear();
  }
  for (const auto& channel : channels) channel->impl_->CloseFromCore();
  ChangeState(State::Failed);
}

bool PeerConnectionCore::SendMedia(const message_ptr& message) {
  if (!message || closed_) return false;
  std::shared_ptr<SrtpSession> srtp;
  std::shared_ptr<IceTransport> ice;
  {
    std::lock_guard lock(mutex_);
    srtp = srtp_;
    ice = ice_;
  }
  if (!srtp || !ice) return false;
  std::vector<uint8_t> packet(reinterpret_cast<const uint8_t*>(message->data()),
                              reinterpret_cast<const uint8_t*>(message->data()) + message->size());
  const bool ok = message->type == Message::Control ? srtp->ProtectRtcp(packet) : srtp->ProtectRtp(packet);
  return ok && ice->Send(packet.data(), packet.size());
}

bool PeerConnectionCore::SendData(uint16_t stream, message_variant message, bool unordered) {
  std::shared_ptr<SctpTransport> sctp;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    sctp = sctp_;
  }
  return sctp && sctp->Send(stream, std::move(message), unordered);
}

size_t PeerConnectionCore::RemoteMaxMessageSize() const {
  std::lock_guard lock(mutex_);
  return remoteMaxMessageSize_;
}

size_t PeerConnectionCore::BufferedAmount(uint16_t stream) const {
  std::shared_ptr<SctpTransport> sctp;
  {
    std::lock_guard lock(mutex_);
    sctp = sctp_;
  }
  return sctp ? sctp->BufferedAmount(stream) : 0;
}

void PeerConnectionCore::CloseDataChannel(uint16_t stream) {
  std::shared_ptr<SctpTransport> sctp;
  {
    std::lock_guard lock(mutex_);
    channels_.erase(stream);
    sctp = sctp_;
  }
  if (sctp) sctp->ResetStream(stream);
}

void PeerConnectionCore::ChangeState(State state) {
  std::function<void(State)> callback;
  {
    std::lock_guard lock(mutex_);
    if (state_ == state || state_ == State::Closed) return;
    if (state_ == State::Failed && state != State::Closed) return;
    state_ = state;
    callback = callbacks_.state;
  }
  ZolmarenLog("[Zolmaren Screen][WebRTC] peer connection state=%s", to_string(state));
  if (callback) callback(state);
}

void PeerConnectionCore::ChangeIceState(IceState state) {
  std::function<void(IceState)> callback;
  {
    std::lock_guard lock(mutex_);
    if (iceState_ == state || iceState_ == IceState::Closed) return;
    iceState_ = state;
    callback = callbacks_.iceState;
  }
  ZolmarenLog("[Zolmaren Screen][WebRTC] ICE state=%s", IceStateText(state));
  if (callback) callback(state);
}

void PeerConnectionCore::Close() {
  std::shared_ptr<IceTransport> ice;
  std::shared_ptr<SctpTransport> sctp;
  std::vector<std::shared_ptr<Track>> tracks;
  std::vector<std::shared_ptr<DataChannel>> channels;
  {
    std::lock_guard lock(mutex_);
    if (closed_.exchange(true)) return;
    ice = ice_;
    sctp = sctp_;
    tracks = tracks_;
    for (const auto& [id, channel] : channels_) channels.push_back(channel);
    channels_.clear();
  }
  for (const auto& channel : channels) channel->impl_->CloseFromCore();
  for (const auto& track : tracks) track->impl_->CloseFromCore();
  // A healthy association ends in order: the transports stay up until the
  // peer acknowledges our SHUTDOWN (sent again until it does) or the wait
  // is over, so that a lost SHUTDOWN does not leave the peer to its own
  // time-out. The caller waits for that; a close on the ICE thread cannot,
  // and the connection holds itself until it is over.
  bool waiting = false;
  const bool onIceThread = ice && ice->OnOwnThread();
  if (auto self = weak_from_this().lock(); self && ice && sctp) {
    {
      std::lock_guard lock(mutex_);
      holdWhileClosing_ = std::move(self);
      closeWaiter_ = !onIceThread;
    }
    closing_ = true;  // before the acknowledgement can come
    waiting = sctp->Shutdown();
  }
  if (waiting && !onIceThread) {
    // The acknowledgement comes on the ICE thread; the caller waits for it
    // (a round trip on a LAN) and closes the transports itself, so nothing
    // runs on after its close.
    std::unique_lock lock(mutex_);
    shutdownHeard_.wait_for(lock, std::chrono::milliseconds(kShutdownWaitMilliseconds),
                            [this] { return shutdownAcknowledged_; });
    lock.unlock();
    FinishClose();
  } else if (waiting) {
    // Closed from the ICE thread itself, which must go on to hear the answer.
    std::weak_ptr<PeerConnectionCore> weak = weak_from_this();
    ice->PostDelayed(kShutdownWaitMilliseconds, [weak] {
      if (auto core = weak.lock()) core->FinishClose();
    });
  } else {
    FinishClose();
  }
  ChangeIceState(IceState::Closed);
  ChangeState(State::Closed);
}

void PeerConnectionCore::FinishClose() {
  if (finished_.exchange(true)) return;
  // Released last: this may be the connection's last reference.
  std::shared_ptr<PeerConnectionCore> hold;
  std::shared_ptr<IceTransport> ice;
  std::shared_ptr<DtlsTransport> dtls;
  std::shared_ptr<SctpTransport> sctp;
  {
    std::lock_guard lock(mutex_);
    hold = std::move(holdWhileClosing_);
    ice = ice_;
    dtls = dtls_;
    sctp = sctp_;
  }
  if (sctp) sctp->Close();
  if (dtls) dtls->Close();
  if (ice) ice->Close();
}

}  // namespace rtc::detail
