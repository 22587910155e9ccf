#pragma once
// DTLS 1.2 over the ICE transport with OpenSSL: a fresh ECDSA P-256
// certificate per connection, the peer's certificate checked against the
// fingerprint of its SDP, SRTP keys exported for the media.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace rtc::detail {

class Certificate {
 public:
  // Null when OpenSSL cannot make one.
  static std::shared_ptr<Certificate> Generate();
  ~Certificate();
  // "sha-256 AB:CD:..." as written after "a=fingerprint:".
  std::string Fingerprint() const { return fingerprint_; }

  struct Native;
  Native* native() const { return native_; }

 private:
  Certificate() = default;
  Native* native_ = nullptr;
  std::string fingerprint_;
};

// Hex digest with colons of a DER certificate for an SDP hash name
// ("sha-256", "sha-1", ...); empty for an unknown name.
std::string FingerprintOfDer(const std::vector<uint8_t>& der, const std::string& hashName);

// The retransmission timer of the handshake: 100 ms for the first flight on a
// LAN, doubling up to 1 s (the overall deadline is the connection's).
inline constexpr unsigned int kDtlsFirstRetransmitMicros = 100000;
inline constexpr unsigned int kDtlsMaxRetransmitMicros = 1000000;
unsigned int DtlsRetransmitTimer(unsigned int previousMicros);

struct SrtpKeys {
  std::vector<uint8_t> local;   // master key then master salt, 30 bytes
  std::vector<uint8_t> remote;
};

class DtlsTransport : public std::enable_shared_from_this<DtlsTransport> {
 public:
  struct Callbacks {
    std::function<bool(const uint8_t* data, size_t size)> send;  // one datagram
    std::function<void(std::optional<SrtpKeys> keys)> connected;
    std::function<void(std::string error)> failed;
    std::function<void(const uint8_t* data, size_t size)> data;  // application records (SCTP)
  };

  // remoteFingerprint: "sha-256 AB:CD:..." from the peer's SDP.
  static std::shared_ptr<DtlsTransport> Create(std::shared_ptr<Certificate> certificate, bool client,
                                               std::string remoteFingerprint, Callbacks callbacks);
  ~DtlsTransport();

  bool IsClient() const { return client_; }
  // Client: sends the first flight. Server: nothing until the client speaks.
  void Start();
  // One datagram from the peer. Callbacks run after the internal lock is released.
  void Incoming(const uint8_t* data, size_t size);
  // Retransmits a lost flight; false once the handshake is over.
  bool HandleTimeout();
  // How long until the flight in flight is sent again; none when no
  // retransmission is pending.
  std::optional<std::chrono::microseconds> RetransmitDue();
  bool Send(const uint8_t* data, size_t size);
  void Close();
  bool Connected() const { return connected_; }
  bool Failed() const { return failed_; }

  struct Native;

 private:
  DtlsTransport() = default;
  void FlushEvents();

  Native* native_ = nullptr;
  std::shared_ptr<Certificate> certificate_;
  Callbacks callbacks_;
  bool client_ = false;
  std::string remoteFingerprint_;
  std::mutex mutex_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> closed_{false};
};

}  // namespace rtc::detail
