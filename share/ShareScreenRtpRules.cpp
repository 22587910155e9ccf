// The RTP session's rules that need no connection: the format text, the
// remote SDP's candidate rules, the order of a picture's NAL units, the
// "ZMAX" frames of the data channel and the RTP clock.

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <sstream>

#include "share/ShareScreenRtpSession.h"

namespace ZolmarenScreen::Share::RtpDetail {

using ShareScreen::ShareScreenCodec;

namespace {

constexpr uint8_t kAuxiliaryMagic[4] = {'Z', 'M', 'A', 'X'};
constexpr uint32_t kAuxiliaryVersion = 2;
constexpr uint32_t kCursorDataType = 0x53435255;    // "SCRU"
constexpr uint32_t kPointerInputType = 0x53435249;  // "SCRI"

bool ParseIpv6(const std::string& text, uint8_t (&bytes)[16]) {
  return inet_pton(AF_INET6, AddressWithoutScope(text).c_str(), bytes) == 1;
}

template <typename T>
bool ParseNumber(const std::string& text, T& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

void PutU32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(value >> shift));
}

uint32_t GetU32(const uint8_t* data) {
  return (uint32_t(data[0]) << 24) | (uint32_t(data[1]) << 16) | (uint32_t(data[2]) << 8) | uint32_t(data[3]);
}

}  // namespace

bool IsPlainFormat(const std::string& profile, const std::string& chroma, uint32_t bitDepth) {
  return profile == "main" && chroma == "420" && bitDepth == 8;
}

std::string FormatParameters(ShareScreenCodec codec, const std::string& profile, const std::string& chroma,
                             uint32_t bitDepth) {
  std::string text;
  if (codec == ShareScreenCodec::H264) {
    const char* level = profile == "high"      ? "640034"
                        : profile == "high444" ? "f40034"
                        : profile == "high422" ? "7a0034"
                                               : "4d0034";
    text = std::string("profile-level-id=") + level + ";packetization-mode=1;level-asymmetry-allowed=1";
  } else {
    // What the stream carries: Main or Main 10 for 4:2:0, the range
    // extensions' profile otherwise; Main tier at level 5.2 (4096x2176 at
    // 120 fps, 60 Mbit/s), the level H.264 states too. A receiver that is
    // told nothing assumes level 3.1, a fraction of what we send.
    const int id = chroma != "420" ? 4 : profile == "main" ? 1 : profile == "main10" ? 2 : 4;
    text = "profile-id=" + std::to_string(id) + ";tier-flag=0;level-id=" + std::to_string(kH265LevelId);
  }
  if (!IsPlainFormat(profile, chroma, bitDepth)) {
    text += ";x-zolmaren-profile=" + profile + ";x-zolmaren-chroma=" + chroma +
            ";x-zolmaren-bit-depth=" + std::to_string(bitDepth);
  }
  return text;
}

bool FormatParametersMatch(const std::string& parameters, const std::string& profile, const std::string& chroma,
                           uint32_t bitDepth) {
  if (IsPlainFormat(profile, chroma, bitDepth)) return true;
  return parameters.find("x-zolmaren-profile=" + profile) != std::string::npos &&
         parameters.find("x-zolmaren-chroma=" + chroma) != std::string::npos &&
         parameters.find("x-zolmaren-bit-depth=" + std::to_string(bitDepth)) != std::string::npos;
}

std::string AddressWithoutScope(const std::string& address) { return address.substr(0, address.find('%')); }

bool SameIPv6Address(const std::string& a, const std::string& b) {
  uint8_t first[16];
  uint8_t second[16];
  return ParseIpv6(a, first) && ParseIpv6(b, second) && std::memcmp(first, second, 16) == 0;
}

std::string RewriteRemoteSdp(const std::string& sdp, const std::string& remoteAddress, uint32_t interfaceIndex) {
  uint8_t remote[16];
  if (sdp.empty() || sdp.size() > kMaxSdpBytes || !ParseIpv6(remoteAddress, remote)) return {};
  const bool linkLocal = remote[0] == 0xFE && (remote[1] & 0xC0) == 0x80;
  std::string out;
  size_t accepted = 0;
  size_t start = 0;
  while (start < sdp.size()) {
    size_t end = sdp.find('\n', start);
    if (end == std::string::npos) end = sdp.size();
    std::string line = sdp.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("a=candidate:", 0) == 0) {
      std::istringstream fields(line);
      std::string first, component, transport, priority, address, port, typ, type;
      if (!(fields >> first >> component >> transport >> priority >> address >> port >> typ >> type)) return {};
      uint16_t portNumber = 0;
      if (component != "1" || (transport != "UDP" && transport != "udp") || !ParseNumber(port, portNumber) ||
          portNumber == 0 || typ != "typ" || type != "host" || !SameIPv6Address(address, remoteAddress)) {
        return {};
      }
      address = AddressWithoutScope(address);
      if (linkLocal) {
        if (interfaceIndex == 0) return {};
        address += "%" + std::to_string(interfaceIndex);
      }
      line = first + " 1 UDP " + priority + " " + address + " " + port + " typ host";
      ++accepted;
    }
    out += line + "\r\n";
  }
  return accepted == 0 ? std::string() : out;
}

bool SplitVideo(const uint8_t* data, size_t size, bool h265, std::vector<uint8_t>& out, bool& randomAccess,
                bool parameterSetsRequired) {
  out.clear();
  randomAccess = false;
  std::vector<std::pair<size_t, size_t>> units;  // offset and size, start code included
  const auto isStart = [&](size_t at) {
    return at + 4 <= size && data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 0 && data[at + 3] == 1;
  };
  size_t at = 0;
  while (at < size && !isStart(at)) ++at;
  while (at < size) {
    size_t next = at + 4;
    while (next < size && !isStart(next)) ++next;
    units.emplace_back(at, next - at);
    at = next;
  }
  std::vector<uint8_t> parameterSets;
  std::vector<uint8_t> others;
  bool seen[3] = {false, false, false};
  size_t otherCount = 0;
  for (const auto& [offset, length] : units) {
    const size_t header = h265 ? 2 : 1;
    if (length < 4 + header) continue;
    const uint8_t first = data[offset + 4];
    const int type = h265 ? (first >> 1) & 0x3F : first & 0x1F;
    int parameterSet = -1;
    if (h265 && type >= 32 && type <= 34) parameterSet = type - 32;
    if (!h265 && (type == 7 || type == 8)) parameterSet = type - 7;
    auto& target = parameterSet >= 0 ? parameterSets : others;
    target.insert(target.end(), data + offset, data + offset + length);
    if (parameterSet >= 0) {
      seen[parameterSet] = true;
    } else {
      ++otherCount;
      if ((!h265 && type == 5) || (h265 && type >= 16 && type <= 21)) randomAccess = true;
    }
  }
  out = std::move(parameterSets);
  out.insert(out.end(), others.begin(), others.end());
  const bool all = h265 ? seen[0] && seen[1] && seen[2] : seen[0] && seen[1];
  const bool none = !seen[0] && !seen[1] && !seen[2];
  return otherCount > 0 && (all || (none && !parameterSetsRequired));
}

std::vector<uint8_t> MakeAuxiliaryFrame(uint32_t type, const std::vector<uint8_t>& payload) {
  if ((type != kCursorDataType && type != kPointerInputType) || payload.empty() ||
      payload.size() > kMaxAuxiliaryPayload) {
    return {};
  }
  std::vector<uint8_t> frame(kAuxiliaryMagic, kAuxiliaryMagic + 4);
  frame.reserve(kAuxiliaryHeaderSize + payload.size());
  PutU32(frame, kAuxiliaryVersion);
  PutU32(frame, type);
  PutU32(frame, uint32_t(payload.size()));
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

bool ParseAuxiliaryFrame(const uint8_t* data, size_t size, uint32_t& type, std::vector<uint8_t>& payload) {
  if (size < kAuxiliaryHeaderSize || std::memcmp(data, kAuxiliaryMagic, 4) != 0) return false;
  if (GetU32(data + 4) != kAuxiliaryVersion) return false;
  type = GetU32(data + 8);
  const uint32_t length = GetU32(data + 12);
  if ((type != kCursorDataType && type != kPointerInputType) || length == 0 || length > kMaxAuxiliaryPayload ||
      size != kAuxiliaryHeaderSize + length) {
    return false;
  }
  payload.assign(data + kAuxiliaryHeaderSize, data + size);
  return true;
}

uint32_t RtpTimestamp(std::chrono::nanoseconds elapsed, uint32_t base) {
  // Whole seconds and the rest apart: exact, and no overflow however long a share runs.
  const uint64_t nanoseconds = elapsed.count() < 0 ? 0 : uint64_t(elapsed.count());
  const uint64_t ticks = nanoseconds / 1'000'000'000 * kVideoClockRate +
                         nanoseconds % 1'000'000'000 * kVideoClockRate / 1'000'000'000;
  return uint32_t(ticks + base);
}

}  // namespace ZolmarenScreen::Share::RtpDetail
