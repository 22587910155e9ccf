#include "rtc/Candidate.h"

#include <arpa/inet.h>

#include <sstream>
#include <stdexcept>

namespace rtc {

namespace {

Candidate::Family FamilyOf(const std::string& node) {
  const std::string bare = node.substr(0, node.find('%'));
  unsigned char buffer[16];
  if (inet_pton(AF_INET, bare.c_str(), buffer) == 1) return Candidate::Family::Ipv4;
  if (inet_pton(AF_INET6, bare.c_str(), buffer) == 1) return Candidate::Family::Ipv6;
  return Candidate::Family::Unresolved;
}

bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t& out) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > max) return false;
  out = value;
  return true;
}

}  // namespace

Candidate::Candidate() = default;

Candidate::Candidate(std::string candidate, std::string mid) : mid_(std::move(mid)) {
  if (candidate.rfind("a=", 0) == 0) candidate.erase(0, 2);
  while (!candidate.empty() && (candidate.back() == '\r' || candidate.back() == '\n')) candidate.pop_back();
  if (candidate.rfind("candidate:", 0) != 0) throw std::invalid_argument("Not a candidate line");
  std::istringstream in(candidate.substr(10));
  std::string component, priority, port, typ;
  if (!(in >> foundation_ >> component >> transport_ >> priority >> node_ >> port >> typ >> typeText_) || typ != "typ") {
    throw std::invalid_argument("Malformed candidate line");
  }
  uint64_t value = 0;
  if (!ParseUnsigned(component, 256, value) || value == 0) throw std::invalid_argument("Bad candidate component");
  component_ = static_cast<uint32_t>(value);
  if (!ParseUnsigned(priority, 0xFFFFFFFFull, value)) throw std::invalid_argument("Bad candidate priority");
  priority_ = static_cast<uint32_t>(value);
  if (!ParseUnsigned(port, 65535, value)) throw std::invalid_argument("Bad candidate port");
  port_ = static_cast<uint16_t>(value);
  std::getline(in, tail_);
  while (!tail_.empty() && tail_.front() == ' ') tail_.erase(0, 1);

  if (typeText_ == "host") type_ = Type::Host;
  else if (typeText_ == "srflx") type_ = Type::ServerReflexive;
  else if (typeText_ == "prflx") type_ = Type::PeerReflexive;
  else if (typeText_ == "relay") type_ = Type::Relayed;

  if (transport_ == "UDP" || transport_ == "udp") {
    transportType_ = TransportType::Udp;
  } else if (transport_ == "TCP" || transport_ == "tcp") {
    transportType_ = TransportType::TcpUnknown;
    if (tail_.find("tcptype active") != std::string::npos) transportType_ = TransportType::TcpActive;
    else if (tail_.find("tcptype passive") != std::string::npos) transportType_ = TransportType::TcpPassive;
    else if (tail_.find("tcptype so") != std::string::npos) transportType_ = TransportType::TcpSo;
  }
  family_ = FamilyOf(node_);
}

std::string Candidate::candidate() const {
  std::string text = "candidate:" + foundation_ + " " + std::to_string(component_) + " " + transport_ + " " +
                     std::to_string(priority_) + " " + node_ + " " + std::to_string(port_) + " typ " + typeText_;
  if (!tail_.empty()) text += " " + tail_;
  return text;
}

Candidate::operator std::string() const { return "a=" + candidate(); }

std::optional<std::string> Candidate::address() const {
  if (!isResolved()) return std::nullopt;
  return node_;
}

std::optional<uint16_t> Candidate::port() const {
  if (!isResolved()) return std::nullopt;
  return port_;
}

bool Candidate::operator==(const Candidate& other) const {
  return foundation_ == other.foundation_ && component_ == other.component_ && node_ == other.node_ &&
         port_ == other.port_ && transportType_ == other.transportType_;
}

}  // namespace rtc
