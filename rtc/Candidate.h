#pragma once
// One ICE candidate as it appears in SDP ("candidate:<foundation> <component>
// <transport> <priority> <address> <port> typ <type> ...").

#include <cstdint>
#include <optional>
#include <string>

namespace rtc {

class Candidate {
 public:
  enum class Family { Unresolved, Ipv4, Ipv6 };
  enum class Type { Unknown, Host, ServerReflexive, PeerReflexive, Relayed };
  enum class TransportType { Unknown, Udp, TcpActive, TcpPassive, TcpSo, TcpUnknown };

  Candidate();
  // Accepts the text with or without its "a=" prefix; throws
  // std::invalid_argument when it is not a candidate line.
  explicit Candidate(std::string candidate, std::string mid = "");

  std::string foundation() const { return foundation_; }
  uint32_t component() const { return component_; }
  uint32_t priority() const { return priority_; }
  Type type() const { return type_; }
  TransportType transportType() const { return transportType_; }
  std::string mid() const { return mid_; }
  void setMid(std::string mid) { mid_ = std::move(mid); }

  // "candidate:..." without the "a=" prefix.
  std::string candidate() const;
  // "a=candidate:...".
  operator std::string() const;

  bool isResolved() const { return family_ != Family::Unresolved; }
  Family family() const { return family_; }
  // The address as written (an IPv6 zone "%..." included when it had one).
  std::optional<std::string> address() const;
  std::optional<uint16_t> port() const;

  bool operator==(const Candidate& other) const;

 private:
  std::string foundation_;
  uint32_t component_ = 0;
  std::string transport_;
  uint32_t priority_ = 0;
  std::string node_;
  uint16_t port_ = 0;
  std::string typeText_;
  std::string tail_;
  Type type_ = Type::Unknown;
  TransportType transportType_ = TransportType::Unknown;
  Family family_ = Family::Unresolved;
  std::string mid_;
};

}  // namespace rtc
