#include "rtc/Description.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <random>
#include <sstream>
#include <stdexcept>

namespace rtc {

namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

// For "a=key:value" returns key and value; for "a=flag" the flag and "".
std::pair<std::string, std::string> SplitAttribute(std::string_view line) {
  line.remove_prefix(2);
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {std::string(line), ""};
  return {std::string(line.substr(0, colon)), std::string(line.substr(colon + 1))};
}

// A decimal number of digits only (no sign, no space) within [min, max]; a
// peer's number too large for any type is refused like one out of range.
bool ParseInt(std::string_view text, long long min, long long max, long long& out) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return false;
  if (value < min || value > max) return false;
  out = value;
  return true;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

// "key=value" pairs of format parameters, in order.
std::vector<std::pair<std::string, std::string>> SplitParameters(const std::vector<std::string>& fmtps) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& line : fmtps) {
    std::string_view rest = line;
    while (!rest.empty()) {
      const size_t end = std::min(rest.find(';'), rest.size());
      const std::string_view item = Trim(rest.substr(0, end));
      rest.remove_prefix(std::min(end + 1, rest.size()));
      if (item.empty()) continue;
      const size_t equals = item.find('=');
      if (equals == std::string_view::npos) continue;
      out.emplace_back(Lower(std::string(Trim(item.substr(0, equals)))), std::string(Trim(item.substr(equals + 1))));
    }
  }
  return out;
}

// The format parameters of our answer for an offered H.264 or H.265 type,
// none when we cannot take it. H.264 keeps the packetization mode offered
// (RFC 6184 allows no other in the answer): mode 1 (single units, STAP-A and
// FU-A) always, mode 0 (single units only, the mode of an offer without the
// parameter) only where we do not send, for we fragment what we send; with
// the offered profile and level. H.265 keeps the offered profile, tier and
// level. Either keeps our own x-zolmaren parameters (the picture format
// beyond what the standard parameters say, which our peer checks in the
// answer). The sender's parameter sets and anything else offered stay out.
std::optional<std::vector<std::string>> AnsweredParameters(const std::string& format,
                                                            const std::vector<std::string>& offered, bool weSend) {
  const auto parameters = SplitParameters(offered);
  std::string joined;
  auto add = [&](const std::string& key, const std::string& value) {
    joined += (joined.empty() ? "" : ";") + key + "=" + value;
  };
  if (format == "h264") {
    std::string profile = "42e01f";
    std::optional<std::string> mode;
    for (const auto& [key, value] : parameters) {
      if (key == "profile-level-id" && value.size() == 6) profile = value;
      if (key == "packetization-mode") mode = value;
    }
    if (mode.value_or("0") != "1" && (mode.value_or("0") != "0" || weSend)) return std::nullopt;
    add("profile-level-id", profile);
    if (mode) add("packetization-mode", *mode);
    add("level-asymmetry-allowed", "1");
    for (const auto& [key, value] : parameters) {
      if (key.rfind("x-zolmaren-", 0) == 0) add(key, value);
    }
  } else {
    for (const auto& [key, value] : parameters) {
      if (key == "profile-space" || key == "profile-id" || key == "tier-flag" || key == "level-id" ||
          key.rfind("x-zolmaren-", 0) == 0) {
        add(key, value);
      }
    }
  }
  if (joined.empty()) return std::vector<std::string>{};
  return std::vector<std::string>{joined};
}

// The payload type a retransmission type's "apt=" names, when it names one.
std::optional<int> AssociatedPayloadType(const std::vector<std::string>& fmtps) {
  for (const auto& [key, value] : SplitParameters(fmtps)) {
    long long number = 0;
    if (key == "apt" && ParseInt(value, 0, 127, number)) return static_cast<int>(number);
  }
  return std::nullopt;
}

std::optional<Description::Direction> DirectionFromText(std::string_view text) {
  if (text == "sendonly") return Description::Direction::SendOnly;
  if (text == "recvonly") return Description::Direction::RecvOnly;
  if (text == "sendrecv") return Description::Direction::SendRecv;
  if (text == "inactive") return Description::Direction::Inactive;
  return std::nullopt;
}

std::string RandomSessionId() {
  std::random_device device;
  std::uniform_int_distribution<uint64_t> distribution(1, 0x7FFFFFFFFFFFFFFFull);
  return std::to_string(distribution(device));
}

}  // namespace

std::string to_string(Description::Type type) { return Description::typeToString(type); }

std::string to_string(Description::Direction direction) {
  switch (direction) {
    case Description::Direction::SendOnly: return "sendonly";
    case Description::Direction::RecvOnly: return "recvonly";
    case Description::Direction::SendRecv: return "sendrecv";
    case Description::Direction::Inactive: return "inactive";
    case Description::Direction::Unknown: break;
  }
  return "unknown";
}

// ---- Entry

Description::Entry::Entry(std::string type, std::string mid, Direction direction)
    : type_(std::move(type)), mid_(std::move(mid)), direction_(direction) {}

void Description::Entry::removeAttribute(const std::string& attribute) {
  attributes_.erase(std::remove_if(attributes_.begin(), attributes_.end(),
                                   [&](const std::string& a) { return a.rfind(attribute, 0) == 0; }),
                    attributes_.end());
}

void Description::Entry::parseSdpLine(std::string_view line) {
  if (line.rfind("a=", 0) == 0) attributes_.emplace_back(line.substr(2));
}

std::string Description::Entry::generateSdpLines(std::string_view eol) const {
  std::string out;
  for (const auto& attribute : attributes_) out += "a=" + attribute + std::string(eol);
  return out;
}

// ---- Application

Description::Application::Application(std::string mid) : Entry("application", std::move(mid), Direction::Unknown) {
  description_ = "UDP/DTLS/SCTP webrtc-datachannel";
}

Description::Application Description::Application::reciprocate() const {
  Application copy(mid_);
  copy.sctpPort_ = sctpPort_;
  copy.maxMessageSize_ = maxMessageSize_;
  return copy;
}

void Description::Application::parseSdpLine(std::string_view line) {
  auto [key, value] = SplitAttribute(line);
  long long number = 0;
  if (key == "sctp-port") {
    if (ParseInt(Trim(value), 0, 65535, number)) sctpPort_ = static_cast<uint16_t>(number);
  } else if (key == "sctpmap") {
    const std::string_view port = std::string_view(value).substr(0, value.find(' '));
    if (ParseInt(port, 0, 65535, number)) sctpPort_ = static_cast<uint16_t>(number);
  } else if (key == "max-message-size") {
    if (ParseInt(Trim(value), 0, 0x7FFFFFFFFFFFll, number)) maxMessageSize_ = static_cast<size_t>(number);
  } else {
    Entry::parseSdpLine(line);
  }
}

std::string Description::Application::generateSdpLines(std::string_view eol) const {
  std::string out;
  if (sctpPort_) out += "a=sctp-port:" + std::to_string(*sctpPort_) + std::string(eol);
  if (maxMessageSize_) out += "a=max-message-size:" + std::to_string(*maxMessageSize_) + std::string(eol);
  return out + Entry::generateSdpLines(eol);
}

// ---- Media

void Description::Media::RtpMap::removeFeedback(const std::string& text) {
  rtcpFbs.erase(std::remove_if(rtcpFbs.begin(), rtcpFbs.end(), [&](const std::string& fb) { return fb.rfind(text, 0) == 0; }),
                rtcpFbs.end());
}

void Description::Media::RtpMap::removeParameter(const std::string& text) {
  fmtps.erase(std::remove_if(fmtps.begin(), fmtps.end(), [&](const std::string& p) { return p.rfind(text, 0) == 0; }),
              fmtps.end());
}

Description::Media::Media(const std::string& mline, std::string mid, Direction direction)
    : Entry("", std::move(mid), direction) {
  std::istringstream in(mline);
  std::string type, port, proto;
  in >> type >> port >> proto;
  type_ = type;
  description_ = proto.empty() ? "UDP/TLS/RTP/SAVPF" : proto;
  std::string payloadType;
  while (in >> payloadType) {
    long long number = 0;
    if (ParseInt(payloadType, 0, 127, number)) addRtpMap(RtpMap(static_cast<int>(number)));
  }
}

Description::Media Description::Media::reciprocate() const {
  Media copy = *this;
  if (direction_ == Direction::SendOnly) copy.direction_ = Direction::RecvOnly;
  else if (direction_ == Direction::RecvOnly) copy.direction_ = Direction::SendOnly;
  copy.ssrcs_.clear();
  copy.fidGroups_.clear();
  copy.cnames_.clear();
  copy.msids_.clear();
  copy.attributes_.clear();  // extmap, rtcp-mux-only, ...: nothing we implement
  const bool weSend = copy.direction_ == Direction::SendOnly || copy.direction_ == Direction::SendRecv;
  copy.order_.clear();
  copy.maps_.clear();
  for (int payloadType : order_) {
    const RtpMap& offered = maps_.at(payloadType);
    const std::string format = Lower(offered.format);
    if (format != "h264" && format != "h265") continue;
    auto parameters = AnsweredParameters(format, offered.fmtps, weSend);
    if (!parameters) continue;
    RtpMap answered(payloadType);
    answered.format = offered.format;
    answered.clockRate = offered.clockRate;
    for (const auto& feedback : offered.rtcpFbs) {
      const std::string normal = Lower(std::string(Trim(feedback)));
      if (normal == "nack" || normal == "nack pli" || (normal == "ccm fir" && weSend)) answered.rtcpFbs.push_back(normal);
    }
    answered.fmtps = std::move(*parameters);
    copy.addRtpMap(std::move(answered));
  }
  // Retransmission (RFC 4588) of the types answered, each on its own offered type.
  for (int payloadType : order_) {
    const RtpMap& offered = maps_.at(payloadType);
    if (Lower(offered.format) != "rtx") continue;
    const std::optional<int> associated = AssociatedPayloadType(offered.fmtps);
    if (!associated || !copy.hasPayloadType(*associated) || copy.retransmissionPayloadType(*associated)) continue;
    copy.addRetransmission(payloadType, *associated);
  }
  if (copy.order_.empty()) {
    // Nothing we can carry: the section stays, inactive, on the first type offered.
    if (!order_.empty()) copy.addRtpMap(RtpMap(order_.front()));
    copy.direction_ = Direction::Inactive;
  }
  return copy;
}

bool Description::Media::hasPayloadType(int payloadType) const { return maps_.count(payloadType) != 0; }
std::vector<int> Description::Media::payloadTypes() const { return order_; }

Description::Media::RtpMap* Description::Media::rtpMap(int payloadType) {
  auto it = maps_.find(payloadType);
  return it == maps_.end() ? nullptr : &it->second;
}

const Description::Media::RtpMap* Description::Media::rtpMap(int payloadType) const {
  auto it = maps_.find(payloadType);
  return it == maps_.end() ? nullptr : &it->second;
}

void Description::Media::addRtpMap(RtpMap map) {
  if (!hasPayloadType(map.payloadType)) order_.push_back(map.payloadType);
  maps_[map.payloadType] = std::move(map);
}

void Description::Media::removeRtpMap(int payloadType) {
  maps_.erase(payloadType);
  order_.erase(std::remove(order_.begin(), order_.end(), payloadType), order_.end());
}

void Description::Media::addSSRC(uint32_t ssrc, std::optional<std::string> name, std::optional<std::string> msid,
                                 std::optional<std::string> trackId) {
  if (!hasSSRC(ssrc)) ssrcs_.push_back(ssrc);
  if (name) cnames_[ssrc] = *name;
  if (msid) msids_[ssrc] = *msid + " " + trackId.value_or(*msid);
}

void Description::Media::addRetransmission(int rtxPayloadType, int payloadType) {
  RtpMap map(rtxPayloadType);
  map.format = "rtx";
  const RtpMap* original = rtpMap(payloadType);
  map.clockRate = original ? original->clockRate : 90000;
  map.fmtps.push_back("apt=" + std::to_string(payloadType));
  addRtpMap(std::move(map));
}

std::optional<int> Description::Media::retransmissionPayloadType(int payloadType) const {
  for (int candidate : order_) {
    const RtpMap& map = maps_.at(candidate);
    if (Lower(map.format) == "rtx" && AssociatedPayloadType(map.fmtps) == payloadType) return candidate;
  }
  return std::nullopt;
}

std::optional<int> Description::Media::retransmittedPayloadType(int rtxPayloadType) const {
  const RtpMap* map = rtpMap(rtxPayloadType);
  if (!map || Lower(map->format) != "rtx") return std::nullopt;
  const std::optional<int> associated = AssociatedPayloadType(map->fmtps);
  if (!associated || !hasPayloadType(*associated) || *associated == rtxPayloadType) return std::nullopt;
  return associated;
}

void Description::Media::addRetransmissionSsrc(uint32_t ssrc, uint32_t rtxSsrc) {
  fidGroups_.emplace_back(ssrc, rtxSsrc);
}

std::optional<uint32_t> Description::Media::retransmissionSsrc(uint32_t ssrc) const {
  for (const auto& [source, rtx] : fidGroups_) {
    if (source == ssrc) return rtx;
  }
  return std::nullopt;
}

std::optional<uint32_t> Description::Media::retransmittedSsrc(uint32_t rtxSsrc) const {
  for (const auto& [source, rtx] : fidGroups_) {
    if (rtx == rtxSsrc) return source;
  }
  return std::nullopt;
}

bool Description::Media::hasSSRC(uint32_t ssrc) const {
  return std::find(ssrcs_.begin(), ssrcs_.end(), ssrc) != ssrcs_.end();
}

std::vector<uint32_t> Description::Media::getSSRCs() const { return ssrcs_; }

std::optional<std::string> Description::Media::getCNameForSsrc(uint32_t ssrc) const {
  auto it = cnames_.find(ssrc);
  if (it == cnames_.end()) return std::nullopt;
  return it->second;
}

void Description::Media::parseSdpLine(std::string_view line) {
  auto [key, value] = SplitAttribute(line);
  const size_t space = value.find(' ');
  const std::string first = value.substr(0, space);
  const std::string rest = space == std::string::npos ? "" : std::string(Trim(std::string_view(value).substr(space + 1)));
  long long number = 0;
  if (key == "rtpmap" && ParseInt(first, 0, 127, number)) {
    const int payloadType = static_cast<int>(number);
    if (!hasPayloadType(payloadType)) addRtpMap(RtpMap(payloadType));
    RtpMap& map = maps_[payloadType];
    std::istringstream parts(rest);
    std::string format, clock;
    std::getline(parts, format, '/');
    std::getline(parts, clock, '/');
    std::getline(parts, map.encParams);
    map.format = format;
    if (ParseInt(clock, 0, 0x7FFFFFFF, number)) map.clockRate = static_cast<int>(number);
  } else if (key == "rtcp-fb" && ParseInt(first, 0, 127, number)) {
    if (auto* map = rtpMap(static_cast<int>(number))) map->rtcpFbs.push_back(rest);
  } else if (key == "fmtp" && ParseInt(first, 0, 127, number)) {
    if (auto* map = rtpMap(static_cast<int>(number))) map->fmtps.push_back(rest);
  } else if (key == "ssrc" && ParseInt(first, 0, 0xFFFFFFFFll, number)) {
    const auto ssrc = static_cast<uint32_t>(number);
    if (!hasSSRC(ssrc)) ssrcs_.push_back(ssrc);
    if (rest.rfind("cname:", 0) == 0) cnames_[ssrc] = rest.substr(6);
    else if (rest.rfind("msid:", 0) == 0) msids_[ssrc] = rest.substr(5);
  } else if (key == "ssrc-group" && first == "FID") {
    std::istringstream sources(rest);
    std::string source, rtx;
    long long primary = 0, retransmission = 0;
    if (sources >> source >> rtx && ParseInt(source, 0, 0xFFFFFFFFll, primary) &&
        ParseInt(rtx, 0, 0xFFFFFFFFll, retransmission) && primary != retransmission) {
      fidGroups_.emplace_back(uint32_t(primary), uint32_t(retransmission));
    }
  } else if (key == "rtcp-rsize") {
    reducedSizeRtcp_ = true;
  } else if (key == "rtcp-mux" || key == "msid") {
    // Written by us on generation; nothing to keep.
  } else {
    Entry::parseSdpLine(line);
  }
}

std::string Description::Media::generateSdpLines(std::string_view eol) const {
  const std::string end(eol);
  std::string out = "a=rtcp-mux" + end;
  if (reducedSizeRtcp_) out += "a=rtcp-rsize" + end;
  for (int payloadType : order_) {
    const RtpMap& map = maps_.at(payloadType);
    const std::string pt = std::to_string(payloadType);
    if (!map.format.empty()) {
      out += "a=rtpmap:" + pt + " " + map.format + "/" + std::to_string(map.clockRate);
      if (!map.encParams.empty()) out += "/" + map.encParams;
      out += end;
    }
    for (const auto& fb : map.rtcpFbs) out += "a=rtcp-fb:" + pt + " " + fb + end;
    for (const auto& fmtp : map.fmtps) out += "a=fmtp:" + pt + " " + fmtp + end;
  }
  for (const auto& [source, rtx] : fidGroups_) {
    out += "a=ssrc-group:FID " + std::to_string(source) + " " + std::to_string(rtx) + end;
  }
  for (uint32_t ssrc : ssrcs_) {
    if (auto it = cnames_.find(ssrc); it != cnames_.end()) out += "a=ssrc:" + std::to_string(ssrc) + " cname:" + it->second + end;
    if (auto it = msids_.find(ssrc); it != msids_.end()) out += "a=ssrc:" + std::to_string(ssrc) + " msid:" + it->second + end;
  }
  return out + Entry::generateSdpLines(eol);
}

// ---- Video

Description::Video::Video(std::string mid, Direction direction)
    : Media("video 9 UDP/TLS/RTP/SAVPF", std::move(mid), direction) {}

void Description::Video::addVideoCodec(int payloadType, std::string codec, std::optional<std::string> profile) {
  RtpMap map(payloadType);
  map.format = std::move(codec);
  map.clockRate = 90000;
  map.rtcpFbs = {"nack", "nack pli", "goog-remb"};
  if (profile) map.fmtps.push_back(*profile);
  addRtpMap(std::move(map));
}

void Description::Video::addH264Codec(int payloadType, std::optional<std::string> profile) {
  addVideoCodec(payloadType, "H264", std::move(profile));
}

void Description::Video::addH265Codec(int payloadType, std::optional<std::string> profile) {
  addVideoCodec(payloadType, "H265", std::move(profile));
}

// ---- Description

std::string Description::typeToString(Type type) {
  switch (type) {
    case Type::Offer: return "offer";
    case Type::Answer: return "answer";
    case Type::Pranswer: return "pranswer";
    case Type::Rollback: return "rollback";
    case Type::Unspec: break;
  }
  return "unspec";
}

Description::Type Description::stringToType(const std::string& text) {
  if (text == "offer") return Type::Offer;
  if (text == "answer") return Type::Answer;
  if (text == "pranswer") return Type::Pranswer;
  if (text == "rollback") return Type::Rollback;
  return Type::Unspec;
}

Description::Description(const std::string& sdp, std::string typeString)
    : Description(sdp, stringToType(typeString)) {}

Description::Description(const std::string& sdp, Type type, Role role) : type_(type), role_(role) {
  sessionId_ = RandomSessionId();
  bool sawVersion = false;
  std::optional<size_t> current;  // index into entries_
  std::istringstream in(sdp);
  std::string raw;
  while (std::getline(in, raw)) {
    const std::string_view line = Trim(raw);
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') {
      throw std::invalid_argument("Malformed SDP line");
    }
    if (!sawVersion) {
      if (line != "v=0") throw std::invalid_argument("SDP does not start with v=0");
      sawVersion = true;
      continue;
    }
    if (line[0] == 'o') {
      std::istringstream origin(std::string(line.substr(2)));
      std::string user, id;
      if (origin >> user >> id) sessionId_ = id;
      continue;
    }
    if (line[0] == 'm') {
      std::istringstream mline(std::string(line.substr(2)));
      std::string kind, port, proto;
      if (!(mline >> kind >> port >> proto)) throw std::invalid_argument("Malformed m-line");
      const std::string mid = std::to_string(entries_.size());
      if (kind == "application") {
        Application application(mid);
        application.description_ = std::string(line.substr(2 + kind.size() + 1 + port.size() + 1));
        entries_.emplace_back(std::move(application));
      } else {
        Media media(std::string(line.substr(2)), mid, Direction::Unknown);
        media.reducedSizeRtcp_ = false;  // only when the text says so
        entries_.emplace_back(std::move(media));
      }
      current = entries_.size() - 1;
      continue;
    }
    if (line[0] != 'a') continue;

    const auto attribute = SplitAttribute(line);
    const std::string& key = attribute.first;
    const std::string& value = attribute.second;
    if (key == "ice-ufrag") {
      if (!iceUfrag_) iceUfrag_ = value;
    } else if (key == "ice-pwd") {
      if (!icePwd_) icePwd_ = value;
    } else if (key == "fingerprint") {
      if (!fingerprint_) fingerprint_ = value;
    } else if (key == "setup") {
      if (value == "active") role_ = Role::Active;
      else if (value == "passive") role_ = Role::Passive;
      else role_ = Role::ActPass;
    } else if (key == "ice-options") {
      iceOptions_.push_back(value);
    } else if (key == "candidate") {
      std::string mid;
      if (current) mid = std::visit([](auto& entry) { return entry.mid(); }, entries_[*current]);
      addCandidate(Candidate(std::string(line), mid));
    } else if (key == "end-of-candidates") {
      ended_ = true;
    } else if (!current) {
      // Session-level attributes we do not use (group, msid-semantic, ...).
    } else if (key == "mid") {
      std::visit([&](auto& entry) { entry.mid_ = value; }, entries_[*current]);
    } else if (auto direction = DirectionFromText(key)) {
      std::visit([&](auto& entry) { entry.direction_ = *direction; }, entries_[*current]);
    } else {
      std::visit([&](auto& entry) { entry.parseSdpLine(line); }, entries_[*current]);
    }
  }
  if (!sawVersion) throw std::invalid_argument("Empty SDP");
  for (auto& entry : entries_) {
    if (auto* media = std::get_if<Media>(&entry); media && media->direction_ == Direction::Unknown) {
      media->direction_ = Direction::SendRecv;
    }
  }
  // Candidates listed in every bundled section are one set.
  for (auto& candidate : candidates_) {
    if (candidate.mid().empty()) candidate.setMid(bundleMid());
  }
}

void Description::setIceAttribute(std::string ufrag, std::string pwd) {
  iceUfrag_ = std::move(ufrag);
  icePwd_ = std::move(pwd);
}

void Description::addCandidate(Candidate candidate) {
  for (const auto& existing : candidates_) {
    if (existing == candidate) return;
  }
  candidates_.push_back(std::move(candidate));
}

void Description::addCandidates(std::vector<Candidate> candidates) {
  for (auto& candidate : candidates) addCandidate(std::move(candidate));
}

bool Description::hasApplication() const { return application() != nullptr; }

bool Description::hasAudioOrVideo() const {
  return std::any_of(entries_.begin(), entries_.end(), [](const auto& e) { return std::holds_alternative<Media>(e); });
}

bool Description::hasMid(std::string_view mid) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const auto& e) { return std::visit([&](const auto& entry) { return entry.mid() == mid; }, e); });
}

std::string Description::bundleMid() const {
  if (entries_.empty()) return "0";
  return std::visit([](const auto& entry) { return entry.mid(); }, entries_.front());
}

int Description::addMedia(Media media) {
  entries_.emplace_back(std::move(media));
  return mediaCount() - 1;
}

int Description::addMedia(Application application) {
  entries_.emplace_back(std::move(application));
  return mediaCount() - 1;
}

int Description::addVideo(std::string mid, Direction direction) { return addMedia(Video(std::move(mid), direction)); }
int Description::addApplication(std::string mid) { return addMedia(Application(std::move(mid))); }

std::variant<Description::Media*, Description::Application*> Description::media(int index) {
  if (index < 0 || index >= mediaCount()) throw std::out_of_range("Media index out of range");
  auto& entry = entries_[static_cast<size_t>(index)];
  if (auto* media = std::get_if<Media>(&entry)) return media;
  return &std::get<Application>(entry);
}

std::variant<const Description::Media*, const Description::Application*> Description::media(int index) const {
  if (index < 0 || index >= mediaCount()) throw std::out_of_range("Media index out of range");
  const auto& entry = entries_[static_cast<size_t>(index)];
  if (const auto* media = std::get_if<Media>(&entry)) return media;
  return &std::get<Application>(entry);
}

Description::Application* Description::application() {
  for (auto& entry : entries_) {
    if (auto* application = std::get_if<Application>(&entry)) return application;
  }
  return nullptr;
}

const Description::Application* Description::application() const {
  for (const auto& entry : entries_) {
    if (const auto* application = std::get_if<Application>(&entry)) return application;
  }
  return nullptr;
}

std::string Description::generateSdp(std::string_view eol) const {
  const std::string end(eol);
  std::string out = "v=0" + end + "o=- " + sessionId_ + " 0 IN IP4 127.0.0.1" + end + "s=-" + end + "t=0 0" + end;
  if (!entries_.empty()) {
    out += "a=group:BUNDLE";
    for (const auto& entry : entries_) out += " " + std::visit([](const auto& e) { return e.mid(); }, entry);
    out += end;
  }
  out += "a=msid-semantic:WMS *" + end;
  for (const auto& option : iceOptions_) out += "a=ice-options:" + option + end;

  const char* setup = role_ == Role::Active ? "active" : role_ == Role::Passive ? "passive" : "actpass";
  // The default candidate (RFC 8839): the best of the first component, all
  // sections bundled on it; without one, the placeholder of RFC 8840.
  const Candidate* best = nullptr;
  for (const auto& candidate : candidates_) {
    if (candidate.component() == 1 && candidate.isResolved() && candidate.port() &&
        (!best || candidate.priority() > best->priority())) {
      best = &candidate;
    }
  }
  std::string port = "9";
  std::string connection = "c=IN IP4 0.0.0.0";
  if (best) {
    const std::string address = best->address().value_or("");
    port = std::to_string(*best->port());
    connection = std::string(best->family() == Candidate::Family::Ipv6 ? "c=IN IP6 " : "c=IN IP4 ") +
                 address.substr(0, address.find('%'));
  }
  for (const auto& variant : entries_) {
    std::visit(
        [&](const auto& entry) {
          if constexpr (std::is_same_v<std::decay_t<decltype(entry)>, Application>) {
            out += "m=application " + port + " " + entry.description() + end;
          } else {
            out += "m=" + entry.type() + " " + port + " " + entry.description();
            for (int payloadType : entry.payloadTypes()) out += " " + std::to_string(payloadType);
            out += end;
          }
          out += connection + end;
          out += "a=mid:" + entry.mid() + end;
          if (entry.direction() != Direction::Unknown) out += "a=" + to_string(entry.direction()) + end;
          if (iceUfrag_) out += "a=ice-ufrag:" + *iceUfrag_ + end;
          if (icePwd_) out += "a=ice-pwd:" + *icePwd_ + end;
          if (fingerprint_) out += "a=fingerprint:" + *fingerprint_ + end;
          out += std::string("a=setup:") + setup + end;
          out += entry.generateSdpLines(eol);
          for (const auto& candidate : candidates_) out += std::string(candidate) + end;
          if (ended_) out += "a=end-of-candidates" + end;
        },
        variant);
  }
  return out;
}

}  // namespace rtc
