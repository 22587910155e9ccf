#pragma once
// A session description (SDP) of the kind two WebRTC peers exchange: one
// BUNDLE transport with ICE credentials, a DTLS fingerprint and its setup
// role, then media sections (RTP video or audio) and at most one application
// section (the SCTP data channels).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rtc/Candidate.h"

namespace rtc {

inline constexpr const char* DEFAULT_H264_VIDEO_PROFILE =
    "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1";

class Description {
 public:
  enum class Type { Unspec, Offer, Answer, Pranswer, Rollback };
  enum class Role { ActPass, Passive, Active };
  enum class Direction { SendOnly, RecvOnly, SendRecv, Inactive, Unknown };

  class Entry {
   public:
    Entry(std::string type, std::string mid, Direction direction);
    virtual ~Entry() = default;

    std::string type() const { return type_; }          // "video", "audio", "application"
    std::string description() const { return description_; }  // the m-line after "m=<type> <port> "
    std::string mid() const { return mid_; }
    Direction direction() const { return direction_; }
    void setDirection(Direction direction) { direction_ = direction; }
    std::vector<std::string> attributes() const { return attributes_; }
    void addAttribute(std::string attribute) { attributes_.push_back(std::move(attribute)); }
    void removeAttribute(const std::string& attribute);

    virtual void parseSdpLine(std::string_view line);
    virtual std::string generateSdpLines(std::string_view eol) const;

   protected:
    std::string type_;
    std::string description_;
    std::string mid_;
    Direction direction_;
    std::vector<std::string> attributes_;

    friend class Description;
  };

  class Application : public Entry {
   public:
    explicit Application(std::string mid = "data");
    Application reciprocate() const;

    std::optional<uint16_t> sctpPort() const { return sctpPort_; }
    void setSctpPort(uint16_t port) { sctpPort_ = port; }
    void hintSctpPort(uint16_t port) { if (!sctpPort_) sctpPort_ = port; }
    std::optional<size_t> maxMessageSize() const { return maxMessageSize_; }
    void setMaxMessageSize(size_t size) { maxMessageSize_ = size; }

    void parseSdpLine(std::string_view line) override;
    std::string generateSdpLines(std::string_view eol) const override;

   private:
    std::optional<uint16_t> sctpPort_;
    std::optional<size_t> maxMessageSize_;
  };

  class Media : public Entry {
   public:
    struct RtpMap {
      explicit RtpMap(int payloadType = 0) : payloadType(payloadType) {}
      void removeFeedback(const std::string& text);  // drops rtcp-fb entries starting with text
      void addFeedback(std::string text) { rtcpFbs.push_back(std::move(text)); }
      void addParameter(std::string text) { fmtps.push_back(std::move(text)); }
      void removeParameter(const std::string& text);

      int payloadType;
      std::string format;  // "H264", "H265", "VP8", ...
      int clockRate = 0;
      std::string encParams;
      std::vector<std::string> rtcpFbs;
      std::vector<std::string> fmtps;
    };

    // mline: "video 9 UDP/TLS/RTP/SAVPF" (the payload types follow from the maps).
    Media(const std::string& mline, std::string mid, Direction direction = Direction::SendOnly);
    // The answer to this offered section: directions swapped, and only what
    // this layer implements of what was offered: the H.264 and H.265 payload
    // types with the parameters we use, the feedback we send or answer
    // (nack, nack pli, and ccm fir when we send), reduced-size RTCP when
    // offered, and no other attribute.
    Media reciprocate() const;
    // Reduced-size RTCP (a=rtcp-rsize): offered by us, in a peer's text only
    // when it says so.
    bool reducedSizeRtcp() const { return reducedSizeRtcp_; }

    bool hasPayloadType(int payloadType) const;
    std::vector<int> payloadTypes() const;
    RtpMap* rtpMap(int payloadType);
    const RtpMap* rtpMap(int payloadType) const;
    void addRtpMap(RtpMap map);
    void removeRtpMap(int payloadType);

    // Retransmission (RFC 4588): `rtxPayloadType` ("rtx", "apt=") carries
    // resends of `payloadType`, at its clock rate.
    void addRetransmission(int rtxPayloadType, int payloadType);
    // The retransmission type of `payloadType`, when one is listed.
    std::optional<int> retransmissionPayloadType(int payloadType) const;
    // The type whose resends `rtxPayloadType` carries, when it is a retransmission type.
    std::optional<int> retransmittedPayloadType(int rtxPayloadType) const;

    void addSSRC(uint32_t ssrc, std::optional<std::string> name, std::optional<std::string> msid = std::nullopt,
                 std::optional<std::string> trackId = std::nullopt);
    // "a=ssrc-group:FID <ssrc> <rtxSsrc>": the retransmission stream of a source.
    void addRetransmissionSsrc(uint32_t ssrc, uint32_t rtxSsrc);
    std::optional<uint32_t> retransmissionSsrc(uint32_t ssrc) const;
    // The source whose resends `rtxSsrc` carries.
    std::optional<uint32_t> retransmittedSsrc(uint32_t rtxSsrc) const;
    bool hasSSRC(uint32_t ssrc) const;
    std::vector<uint32_t> getSSRCs() const;
    std::optional<std::string> getCNameForSsrc(uint32_t ssrc) const;

    void parseSdpLine(std::string_view line) override;
    std::string generateSdpLines(std::string_view eol) const override;

   protected:
    std::vector<int> order_;
    std::map<int, RtpMap> maps_;
    std::vector<uint32_t> ssrcs_;
    std::map<uint32_t, std::string> cnames_;
    std::map<uint32_t, std::string> msids_;
    std::vector<std::pair<uint32_t, uint32_t>> fidGroups_;  // (source, its retransmission source)
    bool reducedSizeRtcp_ = true;

    friend class Description;
  };

  class Video : public Media {
   public:
    explicit Video(std::string mid = "video", Direction direction = Direction::SendOnly);
    void addVideoCodec(int payloadType, std::string codec, std::optional<std::string> profile = std::nullopt);
    void addH264Codec(int payloadType, std::optional<std::string> profile = DEFAULT_H264_VIDEO_PROFILE);
    void addH265Codec(int payloadType, std::optional<std::string> profile = std::nullopt);
  };

  // Parses an SDP text; throws std::invalid_argument when it is not one.
  Description(const std::string& sdp, Type type = Type::Unspec, Role role = Role::ActPass);
  Description(const std::string& sdp, std::string typeString);

  Type type() const { return type_; }
  std::string typeString() const { return typeToString(type_); }
  Role role() const { return role_; }
  void hintType(Type type) { if (type_ == Type::Unspec) type_ = type; }
  void setRole(Role role) { role_ = role; }

  std::optional<std::string> iceUfrag() const { return iceUfrag_; }
  std::optional<std::string> icePwd() const { return icePwd_; }
  void setIceAttribute(std::string ufrag, std::string pwd);
  // "sha-256 AB:CD:..." as in "a=fingerprint:".
  std::optional<std::string> fingerprint() const { return fingerprint_; }
  void setFingerprint(std::string fingerprint) { fingerprint_ = std::move(fingerprint); }

  std::vector<Candidate> candidates() const { return candidates_; }
  void addCandidate(Candidate candidate);
  void addCandidates(std::vector<Candidate> candidates);
  void endCandidates() { ended_ = true; }
  bool ended() const { return ended_; }

  bool hasApplication() const;
  bool hasAudioOrVideo() const;
  bool hasMid(std::string_view mid) const;
  std::string bundleMid() const;

  int addMedia(Media media);
  int addMedia(Application application);
  int addVideo(std::string mid = "video", Direction direction = Direction::SendOnly);
  int addApplication(std::string mid = "data");
  int mediaCount() const { return static_cast<int>(entries_.size()); }
  std::variant<Media*, Application*> media(int index);
  std::variant<const Media*, const Application*> media(int index) const;
  Application* application();
  const Application* application() const;

  std::string generateSdp(std::string_view eol = "\r\n") const;
  operator std::string() const { return generateSdp(); }

  static std::string typeToString(Type type);
  static Type stringToType(const std::string& text);

 private:
  Type type_ = Type::Unspec;
  Role role_ = Role::ActPass;
  std::string sessionId_;
  std::optional<std::string> iceUfrag_;
  std::optional<std::string> icePwd_;
  std::optional<std::string> fingerprint_;
  std::vector<std::string> iceOptions_;
  std::vector<Candidate> candidates_;
  bool ended_ = false;
  std::vector<std::variant<Media, Application>> entries_;
};

std::string to_string(Description::Type type);
std::string to_string(Description::Direction direction);

}  // namespace rtc
