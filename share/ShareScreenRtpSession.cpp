// One share's WebRTC peer connection: setup, the offer and answer with the
// candidate rules, the readiness wait on the control connection's path, video
// out and in, and the data channel's auxiliary frames.

#include "share/ShareScreenRtpSession.h"

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "log/ZolmarenLog.h"
#include "rtc/rtc.h"
#include "share/ShareScreenRtpMediaHandlers.h"
#include "sharescreen/ShareScreenWireFormats.h"

namespace ZolmarenScreen::Share {

using namespace RtpDetail;
using ShareScreen::ShareScreenCodec;

namespace {

constexpr const char* kMediaId = "video";
constexpr const char* kVideoName = "zolmaren-screen-video";
constexpr const char* kChannelLabel = "zolmaren-screen-mouse-v2";
constexpr const char* kChannelProtocol = "zolmaren-screen-wire-v2";
constexpr size_t kMaxMessageSize = 524304;
constexpr size_t kMaxFragmentSize = 1100;
constexpr auto kGatherLimit = std::chrono::milliseconds(3000);
constexpr auto kReadyLimit = std::chrono::milliseconds(5000);
std::atomic<int64_t> gGatherLimitMs{kGatherLimit.count()};
std::atomic<int64_t> gReadyLimitMs{kReadyLimit.count()};
constexpr auto kPoll = std::chrono::milliseconds(10);
constexpr int64_t kKeyFrameRequestIntervalMs = 500;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool IsLinkLocal(const std::string& address) {
  const auto bare = AddressWithoutScope(address);
  return bare.size() >= 4 && (bare.compare(0, 3, "fe8") == 0 || bare.compare(0, 3, "fe9") == 0 ||
                              bare.compare(0, 3, "fea") == 0 || bare.compare(0, 3, "feb") == 0);
}

}  // namespace

class ShareScreenRtpSessionImpl : public std::enable_shared_from_this<ShareScreenRtpSessionImpl> {
 public:
  ShareScreenRtpSessionImpl(bool isSender, ShareScreenCodec codec, std::string localAddress,
                            std::string remoteAddress, uint32_t interfaceIndex, std::string profile,
                            std::string chroma, uint32_t bitDepth)
      : isSender(isSender),
        codec(codec),
        localAddress(std::move(localAddress)),
        remoteAddress(std::move(remoteAddress)),
        interfaceIndex(interfaceIndex),
        profile(std::move(profile)),
        chroma(std::move(chroma)),
        bitDepth(bitDepth),
        formatParameters(FormatParameters(codec, this->profile, this->chroma, bitDepth)),
        clockOrigin(std::chrono::steady_clock::now()) {
    std::random_device device;
    timestampBase = device();
  }

  ~ShareScreenRtpSessionImpl() { Close(); }

  bool Setup();
  std::string Gather(rtc::Description::Type type);
  bool ApplyRemote(const std::string& sdp, rtc::Description::Type type);
  bool WaitUntilReady();
  bool SendVideoPacket(const std::vector<uint8_t>& payload);
  bool SendAuxiliaryPacket(uint32_t type, const std::vector<uint8_t>& payload, bool droppable);
  void RequestKeyFrame();
  void Close();

  void AttachRemoteTrack(const std::shared_ptr<rtc::Track>& track);
  void ReceiveVideo(rtc::binary data);
  void ReceiveAuxiliary(const rtc::binary& data);
  void ReportFailure();

  template <typename Handler>
  Handler Copy(const Handler& handler) {
    std::lock_guard lock(handlersMutex);
    return handler;
  }

  const bool isSender;
  const ShareScreenCodec codec;
  const std::string localAddress;
  const std::string remoteAddress;
  const uint32_t interfaceIndex;
  const std::string profile;
  const std::string chroma;
  const uint32_t bitDepth;
  const std::string formatParameters;
  const std::chrono::steady_clock::time_point clockOrigin;
  uint32_t timestampBase = 0;

  std::shared_ptr<rtc::PeerConnection> peerConnection;
  std::shared_ptr<rtc::DataChannel> channel;
  // Sender: answers NACKs, on the retransmission stream once the answer takes it.
  std::shared_ptr<VideoNackResponder> nackResponder;
  uint32_t retransmissionSsrc = 0;
  std::mutex stateMutex;  // the track
  std::shared_ptr<rtc::Track> track;
  std::mutex handlersMutex;
  ShareScreenRtpSession::VideoHandler videoHandler;
  ShareScreenRtpSession::PacketHandler packetHandler;
  ShareScreenRtpSession::KeyFrameHandler keyFrameHandler;
  ShareScreenRtpSession::FailureHandler failureHandler;
  std::mutex videoSendMutex;
  bool firstVideoSent = false;  // under videoSendMutex
  uint64_t skippedBeforeSend = 0;
  std::mutex receiveMutex;
  bool firstVideoReceived = false;  // under receiveMutex
  uint64_t skippedBeforeReceive = 0;
  std::atomic<int64_t> lastKeyFrameRequestMs{INT64_MIN / 2};
  std::atomic<bool> valid{false};
  std::atomic<bool> active{false};
  std::atomic<bool> closed{false};
  std::atomic<bool> failed{false};
};

// --- Setup ---------------------------------------------------------------------------------------

bool ShareScreenRtpSessionImpl::Setup() {
  if ((chroma != "420" && chroma != "422" && chroma != "444") || profile.empty() || bitDepth != 8) {
    ZolmarenLog("[Zolmaren Screen][RTP] setup rejected invalid video format profile=%s chroma=%s bitDepth=%u",
                profile, chroma, bitDepth);
    return false;
  }
  try {
    rtc::Configuration config;
    std::string bind = localAddress;
    if (IsLinkLocal(bind) && bind.find('%') == std::string::npos && interfaceIndex != 0) {
      bind += "%" + std::to_string(interfaceIndex);
    }
    config.bindAddress = bind;
    config.disableAutoNegotiation = true;
    config.portRangeBegin = 1024;
    config.portRangeEnd = 65535;
    config.maxMessageSize = kMaxMessageSize;
    peerConnection = std::make_shared<rtc::PeerConnection>(config);

    std::weak_ptr<ShareScreenRtpSessionImpl> weak = weak_from_this();
    peerConnection->onStateChange([weak](rtc::PeerConnection::State state) {
      if (state != rtc::PeerConnection::State::Failed && state != rtc::PeerConnection::State::Closed) return;
      if (auto self = weak.lock()) self->ReportFailure();
    });
    if (!isSender) {
      peerConnection->onTrack([weak](std::shared_ptr<rtc::Track> remote) {
        if (auto self = weak.lock()) self->AttachRemoteTrack(remote);
      });
    }

    rtc::DataChannelInit init;
    init.negotiated = true;
    init.id = 0;
    init.protocol = kChannelProtocol;
    channel = peerConnection->createDataChannel(kChannelLabel, init);
    channel->onClosed([weak] {
      if (auto self = weak.lock()) self->ReportFailure();
    });
    channel->onMessage(
        [weak](rtc::binary data) {
          if (auto self = weak.lock()) self->ReceiveAuxiliary(data);
        },
        [](std::string) {});

    if (isSender) {
      rtc::Description::Video video(kMediaId, rtc::Description::Direction::SendOnly);
      const std::optional<std::string> parameters =
          formatParameters.empty() ? std::nullopt : std::optional<std::string>(formatParameters);
      if (codec == ShareScreenCodec::H265) {
        video.addH265Codec(kVideoPayloadType, parameters);
      } else {
        video.addH264Codec(kVideoPayloadType, parameters);
      }
      if (auto* map = video.rtpMap(kVideoPayloadType)) map->removeFeedback("goog-remb");
      // Resends on a stream of their own, when the peer takes it (RFC 4588).
      video.addRetransmission(kRetransmissionPayloadType, kVideoPayloadType);
      std::random_device device;
      std::uniform_int_distribution<uint32_t> sources(1, 4294967294u);
      const uint32_t ssrc = sources(device);
      do {
        retransmissionSsrc = sources(device);
      } while (retransmissionSsrc == ssrc);
      video.addSSRC(ssrc, std::string(kVideoName));
      video.addSSRC(retransmissionSsrc, std::string(kVideoName));
      video.addRetransmissionSsrc(ssrc, retransmissionSsrc);
      auto local = peerConnection->addTrack(video);
      auto rtpConfig = std::make_shared<rtc::RtpPacketizationConfig>(ssrc, kVideoName, kVideoPayloadType,
                                                                     kVideoClockRate);
      if (codec == ShareScreenCodec::H265) {
        local->setMediaHandler(std::make_shared<rtc::H265RtpPacketizer>(rtc::NalUnit::Separator::LongStartSequence,
                                                                        rtpConfig, kMaxFragmentSize));
      } else {
        local->setMediaHandler(std::make_shared<rtc::H264RtpPacketizer>(rtc::NalUnit::Separator::LongStartSequence,
                                                                        rtpConfig, kMaxFragmentSize));
      }
      local->chainMediaHandler(std::make_shared<rtc::RtcpSrReporter>(rtpConfig));
      nackResponder = std::make_shared<VideoNackResponder>(VideoNackResponder::kDefaultCapacity);
      local->chainMediaHandler(nackResponder);
      local->chainMediaHandler(std::make_shared<rtc::PliHandler>([weak] {
        auto self = weak.lock();
        if (!self) return;
        if (auto handler = self->Copy(self->keyFrameHandler)) handler();
      }));
      std::lock_guard lock(stateMutex);
      track = local;
    }
  } catch (const std::exception& error) {
    ZolmarenLog("[Zolmaren Screen][RTP] setup failed error=%s", error.what());
    return false;
  }
  valid = true;
  return true;
}

// --- Descriptions --------------------------------------------------------------------------------

std::string ShareScreenRtpSessionImpl::Gather(rtc::Description::Type type) {
  try {
    peerConnection->setLocalDescription(type);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(gGatherLimitMs.load());
    while (!failed && !closed && std::chrono::steady_clock::now() < deadline) {
      if (peerConnection->gatheringState() == rtc::PeerConnection::GatheringState::Complete) {
        auto description = peerConnection->localDescription();
        if (!description) return {};
        auto sdp = description->generateSdp("\r\n");
        return sdp.size() > kMaxSdpBytes ? std::string() : sdp;
      }
      std::this_thread::sleep_for(kPoll);
    }
  } catch (const std::exception& error) {
    ZolmarenLog("[Zolmaren Screen][RTP] SDP generation failed error=%s", error.what());
  }
  return {};
}

bool ShareScreenRtpSessionImpl::ApplyRemote(const std::string& sdp, rtc::Description::Type type) {
  const auto rewritten = RewriteRemoteSdp(sdp, remoteAddress, interfaceIndex);
  if (rewritten.empty()) {
    ZolmarenLog("[Zolmaren Screen][RTP] rejected SDP without candidate on selected network path");
    return false;
  }
  if (!IsPlainFormat(profile, chroma, bitDepth)) {
    bool matched = false;
    const std::string prefix = "a=fmtp:" + std::to_string(kVideoPayloadType) + " ";
    size_t at = 0;
    while (!matched && (at = rewritten.find(prefix, at)) != std::string::npos) {
      if (at == 0 || rewritten[at - 1] == '\n') {
        const size_t end = rewritten.find("\r\n", at);
        matched = FormatParametersMatch(rewritten.substr(at + prefix.size(), end - at - prefix.size()), profile,
                                        chroma, bitDepth);
      }
      at += prefix.size();
    }
    if (!matched) {
      ZolmarenLog(
          "[Zolmaren Screen][RTP] rejected SDP video format expectedProfile=%s expectedChroma=%s "
          "expectedBitDepth=%u",
          profile, chroma, bitDepth);
      return false;
    }
  }
  try {
    rtc::Description description(rewritten, type);
    peerConnection->setRemoteDescription(description);
    if (nackResponder) {
      // The answer's video section lists our retransmission type when the
      // peer takes resends on their own stream; else they go as before.
      std::optional<int> retransmission;
      for (int i = 0; i < description.mediaCount(); ++i) {
        auto entry = description.media(i);
        if (auto* media = std::get_if<rtc::Description::Media*>(&entry); media && (*media)->mid() == kMediaId) {
          retransmission = (*media)->retransmissionPayloadType(kVideoPayloadType);
        }
      }
      if (retransmission == kRetransmissionPayloadType) {
        nackResponder->UseRetransmissionStream(uint8_t(kRetransmissionPayloadType), retransmissionSsrc);
      }
      ZolmarenLog("[Zolmaren Screen][RTP] video resends on retransmission stream=%@",
                  retransmission == kRetransmissionPayloadType);
    }
  } catch (const std::exception& error) {
    ZolmarenLog("[Zolmaren Screen][RTP] remote SDP rejected error=%s", error.what());
    return false;
  }
  return true;
}

// --- Readiness -----------------------------------------------------------------------------------

bool ShareScreenRtpSessionImpl::WaitUntilReady() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(gReadyLimitMs.load());
  while (!failed && !closed && std::chrono::steady_clock::now() < deadline) {
    std::shared_ptr<rtc::Track> current;
    {
      std::lock_guard lock(stateMutex);
      current = track;
    }
    if (peerConnection->state() == rtc::PeerConnection::State::Connected && current && current->isOpen() &&
        channel && channel->isOpen()) {
      rtc::Candidate local, remote;
      if (!peerConnection->getSelectedCandidatePair(&local, &remote)) return false;
      return SameIPv6Address(local.address().value_or(""), localAddress) &&
             SameIPv6Address(remote.address().value_or(""), remoteAddress);
    }
    std::this_thread::sleep_for(kPoll);
  }
  return false;
}

// --- Video ---------------------------------------------------------------------------------------

bool ShareScreenRtpSessionImpl::SendVideoPacket(const std::vector<uint8_t>& payload) {
  if (!active || closed || !isSender) return false;
  ShareScreen::ShareScreenFrameHeader header;
  const uint8_t* frame = nullptr;
  size_t frameSize = 0;
  if (!ShareScreen::ParseShareScreenFramePayload(payload, header, frame, frameSize) ||
      header.codec != uint32_t(codec) || frameSize == 0 || frameSize > kMaxVideoBytes) {
    return false;
  }
  std::shared_ptr<rtc::Track> local;
  {
    std::lock_guard lock(stateMutex);
    local = track;
  }
  if (!local) return false;
  std::lock_guard sendLock(videoSendMutex);
  const std::vector<uint8_t> bitstream(frame, frame + frameSize);
  if (!firstVideoSent) {
    std::vector<uint8_t> ordered;
    bool randomAccess = false;
    if (!SplitVideo(bitstream.data(), bitstream.size(), codec == ShareScreenCodec::H265, ordered, randomAccess,
                    true) ||
        !randomAccess) {
      if (skippedBeforeSend++ == 0) {
        ZolmarenSendLog(
            "[Zolmaren Screen][RTP] startup picture skipped; waiting for random-access picture with complete "
            "parameter sets");
      }
      return true;
    }
  }
  try {
    const uint32_t timestamp = RtpTimestamp(std::chrono::steady_clock::now() - clockOrigin, timestampBase);
    if (!local->sendFrame(reinterpret_cast<const rtc::byte*>(bitstream.data()), bitstream.size(),
                          rtc::FrameInfo(timestamp))) {
      return false;
    }
  } catch (const std::exception&) {
    ReportFailure();
    return false;
  }
  if (!firstVideoSent) {
    firstVideoSent = true;
    ZolmarenSendLog("[Zolmaren Screen][RTP] first video sent keyFrame=YES sequence=%u bytes=%zu skippedStartupPictures=%llu",
                    header.sequence, bitstream.size(), (unsigned long long)skippedBeforeSend);
  }
  return true;
}

void ShareScreenRtpSessionImpl::AttachRemoteTrack(const std::shared_ptr<rtc::Track>& remote) {
  if (closed || !remote) return;
  try {
    const auto description = remote->description();
    bool accepted = remote->mid() == kMediaId;
    const auto* map = description.rtpMap(kVideoPayloadType);
    const char* expectedCodec = codec == ShareScreenCodec::H265 ? "H265" : "H264";
    accepted = accepted && map && map->clockRate == int(kVideoClockRate) && map->format == expectedCodec;
    if (accepted && !IsPlainFormat(profile, chroma, bitDepth)) {
      bool matched = false;
      for (const auto& parameters : map->fmtps) matched = matched || FormatParametersMatch(parameters, profile, chroma, bitDepth);
      accepted = matched;
    }
    if (!accepted) {
      ZolmarenLog(
          "[Zolmaren Screen][RTP] rejected unexpected track mid=%s expectedProfile=%s expectedChroma=%s "
          "expectedBitDepth=%u",
          remote->mid(), profile, chroma, bitDepth);
      remote->close();
      return;
    }
    std::weak_ptr<ShareScreenRtpSessionImpl> weak = weak_from_this();
    if (codec == ShareScreenCodec::H265) {
      remote->setMediaHandler(std::make_shared<rtc::H265RtpDepacketizer>(rtc::NalUnit::Separator::LongStartSequence));
    } else {
      remote->setMediaHandler(std::make_shared<rtc::H264RtpDepacketizer>(rtc::NalUnit::Separator::LongStartSequence));
    }
    remote->chainMediaHandler(std::make_shared<VideoPacketAssembly>(codec == ShareScreenCodec::H265, [weak] {
      if (auto self = weak.lock()) self->RequestKeyFrame();
    }));
    remote->chainMediaHandler(std::make_shared<rtc::RtcpReceivingSession>());
    remote->onFrame([weak](rtc::binary data, rtc::FrameInfo) {
      if (auto self = weak.lock()) self->ReceiveVideo(std::move(data));
    });
    std::lock_guard lock(stateMutex);
    track = remote;
  } catch (const std::exception& error) {
    ZolmarenLog("[Zolmaren Screen][RTP] track setup failed error=%s", error.what());
    ReportFailure();
  }
}

void ShareScreenRtpSessionImpl::ReceiveVideo(rtc::binary data) {
  if (!active || closed) return;
  if (data.empty() || data.size() > kMaxVideoBytes) return;
  std::vector<uint8_t> ordered;
  bool randomAccess = false;
  bool deliver = false;
  {
    std::lock_guard lock(receiveMutex);
    const bool ok = SplitVideo(reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                               codec == ShareScreenCodec::H265, ordered, randomAccess, !firstVideoReceived);
    deliver = ok && (firstVideoReceived || randomAccess);
    if (deliver && !firstVideoReceived) {
      firstVideoReceived = true;
      ZolmarenReceiveLog("[Zolmaren Screen][RTP] first video received keyFrame=YES bytes=%zu skippedStartupPictures=%llu",
                         data.size(), (unsigned long long)skippedBeforeReceive);
    } else if (!deliver && !firstVideoReceived && skippedBeforeReceive++ == 0) {
      ZolmarenReceiveLog(
          "[Zolmaren Screen][RTP] startup picture skipped; waiting for random-access picture with complete "
          "parameter sets");
    }
  }
  if (!deliver) {
    RequestKeyFrame();
    return;
  }
  if (auto handler = Copy(videoHandler)) handler(ordered, randomAccess);
}

void ShareScreenRtpSessionImpl::RequestKeyFrame() {
  if (closed) return;
  std::shared_ptr<rtc::Track> current;
  {
    std::lock_guard lock(stateMutex);
    current = track;
  }
  if (!current || isSender) return;
  const int64_t now = NowMs();
  int64_t last = lastKeyFrameRequestMs.load();
  do {
    if (now - last < kKeyFrameRequestIntervalMs) return;
  } while (!lastKeyFrameRequestMs.compare_exchange_weak(last, now));
  try {
    current->requestKeyframe();
  } catch (const std::exception&) {
  }
}

// --- Auxiliary frames ----------------------------------------------------------------------------

bool ShareScreenRtpSessionImpl::SendAuxiliaryPacket(uint32_t type, const std::vector<uint8_t>& payload,
                                                    bool droppable) {
  if (!active || closed || !channel || !channel->isOpen()) return false;
  const auto frame = MakeAuxiliaryFrame(type, payload);
  if (frame.empty()) return false;
  try {
    const size_t buffered = channel->bufferedAmount();
    if (droppable && buffered >= kDroppableBufferLimit) return true;
    if (buffered + frame.size() >= kBufferLimit) return false;
    return channel->send(reinterpret_cast<const rtc::byte*>(frame.data()), frame.size());
  } catch (const std::exception&) {
    return false;
  }
}

void ShareScreenRtpSessionImpl::ReceiveAuxiliary(const rtc::binary& data) {
  if (!active || closed) return;
  uint32_t type = 0;
  std::vector<uint8_t> payload;
  if (!ParseAuxiliaryFrame(reinterpret_cast<const uint8_t*>(data.data()), data.size(), type, payload)) return;
  if (auto handler = Copy(packetHandler)) handler(type, payload);
}

// --- Failure and close ---------------------------------------------------------------------------

void ShareScreenRtpSessionImpl::ReportFailure() {
  failed = true;
  if (!active || closed) return;
  if (auto handler = Copy(failureHandler)) handler();
}

void ShareScreenRtpSessionImpl::Close() {
  if (closed.exchange(true)) return;
  active = false;
  if (peerConnection) {
    try {
      peerConnection->close();
    } catch (const std::exception&) {
    }
  }
}

// --- Handle --------------------------------------------------------------------------------------

ShareScreenRtpSession::ShareScreenRtpSession(bool isSender, ShareScreenCodec codec, const std::string& localAddress,
                                             const std::string& remoteAddress, uint32_t interfaceIndex,
                                             const std::string& profile, const std::string& chroma,
                                             uint32_t bitDepth) {
  auto impl = std::make_shared<ShareScreenRtpSessionImpl>(isSender, codec, localAddress, remoteAddress,
                                                          interfaceIndex, profile, chroma, bitDepth);
  if (impl->Setup()) {
    impl_ = std::move(impl);
  } else {
    impl->Close();
  }
}

ShareScreenRtpSession::~ShareScreenRtpSession() { Close(); }

bool ShareScreenRtpSession::IsValid() const { return impl_ != nullptr; }

void ShareScreenRtpSession::SetVideoHandler(VideoHandler handler) {
  if (!impl_) return;
  std::lock_guard lock(impl_->handlersMutex);
  impl_->videoHandler = std::move(handler);
}
void ShareScreenRtpSession::SetPacketHandler(PacketHandler handler) {
  if (!impl_) return;
  std::lock_guard lock(impl_->handlersMutex);
  impl_->packetHandler = std::move(handler);
}
void ShareScreenRtpSession::SetKeyFrameHandler(KeyFrameHandler handler) {
  if (!impl_) return;
  std::lock_guard lock(impl_->handlersMutex);
  impl_->keyFrameHandler = std::move(handler);
}
void ShareScreenRtpSession::SetFailureHandler(FailureHandler handler) {
  if (!impl_) return;
  std::lock_guard lock(impl_->handlersMutex);
  impl_->failureHandler = std::move(handler);
}

std::string ShareScreenRtpSession::CreateOffer() {
  return impl_ ? impl_->Gather(rtc::Description::Type::Offer) : std::string();
}

std::string ShareScreenRtpSession::AnswerOffer(const std::string& offer) {
  if (!impl_ || !impl_->ApplyRemote(offer, rtc::Description::Type::Offer)) return {};
  return impl_->Gather(rtc::Description::Type::Answer);
}

bool ShareScreenRtpSession::AcceptAnswer(const std::string& answer) {
  return impl_ && impl_->ApplyRemote(answer, rtc::Description::Type::Answer);
}

bool ShareScreenRtpSession::WaitUntilReady() { return impl_ && impl_->WaitUntilReady(); }

void ShareScreenRtpSession::SetTimeLimitsForTesting(std::chrono::milliseconds gather, std::chrono::milliseconds ready) {
  gGatherLimitMs = gather.count() > 0 ? gather.count() : kGatherLimit.count();
  gReadyLimitMs = ready.count() > 0 ? ready.count() : kReadyLimit.count();
}

void ShareScreenRtpSession::Activate() {
  if (impl_) impl_->active = true;
}

bool ShareScreenRtpSession::SendVideoPacket(const std::vector<uint8_t>& payload) {
  return impl_ && impl_->SendVideoPacket(payload);
}

bool ShareScreenRtpSession::SendAuxiliaryPacket(uint32_t type, const std::vector<uint8_t>& payload, bool droppable) {
  return impl_ && impl_->SendAuxiliaryPacket(type, payload, droppable);
}

void ShareScreenRtpSession::RequestKeyFrame() {
  if (impl_) impl_->RequestKeyFrame();
}

void ShareScreenRtpSession::Close() {
  if (impl_) impl_->Close();
}

}  // namespace ZolmarenScreen::Share
