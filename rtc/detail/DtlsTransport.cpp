#include "rtc/detail/DtlsTransport.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "log/ZolmarenLog.h"

namespace rtc::detail {

using ZolmarenScreen::ZolmarenLog;

namespace {

constexpr int kDtlsMtu = 1200;
constexpr char kSrtpProfile[] = "SRTP_AES128_CM_SHA1_80";
constexpr size_t kSrtpKeyLength = 16;
constexpr size_t kSrtpSaltLength = 14;

std::string OpenSslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof(buffer));
  return buffer;
}

std::string HexWithColons(const unsigned char* data, unsigned int size) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    if (i) out += ':';
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0x0F];
  }
  return out;
}

const EVP_MD* DigestForName(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  if (name == "sha-1") return EVP_sha1();
  if (name == "sha-224") return EVP_sha224();
  if (name == "sha-256") return EVP_sha256();
  if (name == "sha-384") return EVP_sha384();
  if (name == "sha-512") return EVP_sha512();
  return nullptr;
}

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

bool MatchesFingerprint(X509* certificate, const std::string& expected);

// A write-only BIO that hands every write (one DTLS flight fragment or one
// record) to the ICE transport as one datagram.
int DatagramWrite(BIO* bio, const char* data, int size);
long DatagramCtrl(BIO* bio, int command, long, void*);

BIO_METHOD* DatagramMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_TYPE_BIO, "zolmaren datagram");
    BIO_meth_set_write(m, DatagramWrite);
    BIO_meth_set_ctrl(m, DatagramCtrl);
    BIO_meth_set_create(m, [](BIO* bio) {
      BIO_set_init(bio, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

unsigned int RetransmitTimer(SSL*, unsigned int previousMicros) { return DtlsRetransmitTimer(previousMicros); }

}  // namespace

unsigned int DtlsRetransmitTimer(unsigned int previousMicros) {
  if (previousMicros == 0) return kDtlsFirstRetransmitMicros;
  return previousMicros >= kDtlsMaxRetransmitMicros / 2 ? kDtlsMaxRetransmitMicros : previousMicros * 2;
}

struct Certificate::Native {
  EVP_PKEY* key = nullptr;
  X509* x509 = nullptr;
};

struct DtlsTransport::Native {
  SSL_CTX* context = nullptr;
  SSL* ssl = nullptr;
  BIO* input = nullptr;
  BIO* output = nullptr;
  bool handshakeDone = false;
};

namespace {

// OpenSSL set up without its clean-up at exit: a transport thread that has
// been let go may still be ending while the process exits, and must not
// find OpenSSL's locks freed under it. The first call into OpenSSL from this
// layer comes here first (a library that set OpenSSL up earlier keeps its
// own choice).
void InitOpenSsl() {
  static std::once_flag once;
  std::call_once(once, [] { OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr); });
}

}  // namespace

namespace {

int DatagramWrite(BIO* bio, const char* data, int size) {
  auto* send = static_cast<std::function<bool(const uint8_t*, size_t)>*>(BIO_get_data(bio));
  if (size <= 0) return 0;
  if (send && *send) (*send)(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(size));
  // A datagram lost on the way is DTLS's business (retransmission), not an error.
  return size;
}

long DatagramCtrl(BIO*, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU: return kDtlsMtu;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING: return 0;
    default: return 0;
  }
}

}  // namespace

std::shared_ptr<Certificate> Certificate::Generate() {
  InitOpenSsl();
  std::shared_ptr<Certificate> certificate(new Certificate());
  auto* native = new Native();
  certificate->native_ = native;
  ERR_clear_error();
  native->key = EVP_EC_gen("P-256");
  native->x509 = X509_new();
  if (!native->key || !native->x509) return nullptr;
  uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof(serial));
  X509_set_version(native->x509, 2);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(native->x509), serial >> 1);
  X509_gmtime_adj(X509_getm_notBefore(native->x509), -3600);
  X509_gmtime_adj(X509_getm_notAfter(native->x509), 30L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(native->x509);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("zolmaren-screen"), -1, -1, 0);
  X509_set_issuer_name(native->x509, name);
  if (X509_set_pubkey(native->x509, native->key) != 1 || X509_sign(native->x509, native->key, EVP_sha256()) == 0) {
    return nullptr;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (X509_digest(native->x509, EVP_sha256(), digest, &size) != 1) return nullptr;
  certificate->fingerprint_ = "sha-256 " + HexWithColons(digest, size);
  return certificate;
}

Certificate::~Certificate() {
  if (native_) {
    if (native_->x509) X509_free(native_->x509);
    if (native_->key) EVP_PKEY_free(native_->key);
    delete native_;
  }
}

std::string FingerprintOfDer(const std::vector<uint8_t>& der, const std::string& hashName) {
  const EVP_MD* md = DigestForName(hashName);
  if (!md) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(der.data(), der.size(), digest, &size, md, nullptr) != 1) return {};
  return HexWithColons(digest, size);
}

namespace {

bool MatchesFingerprint(X509* certificate, const std::string& expected) {
  const size_t space = expected.find(' ');
  if (space == std::string::npos) return false;
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate, &der);
  if (length <= 0) return false;
  const std::string actual = FingerprintOfDer(std::vector<uint8_t>(der, der + length), expected.substr(0, space));
  OPENSSL_free(der);
  return !actual.empty() && Upper(actual) == Upper(expected.substr(space + 1));
}

}  // namespace

std::shared_ptr<DtlsTransport> DtlsTransport::Create(std::shared_ptr<Certificate> certificate, bool client,
                                                     std::string remoteFingerprint, Callbacks callbacks) {
  if (!certificate) return nullptr;
  InitOpenSsl();
  std::shared_ptr<DtlsTransport> transport(new DtlsTransport());
  transport->certificate_ = std::move(certificate);
  transport->client_ = client;
  transport->remoteFingerprint_ = std::move(remoteFingerprint);
  transport->callbacks_ = std::move(callbacks);
  auto* native = new Native();
  transport->native_ = native;

  ERR_clear_error();
  native->context = SSL_CTX_new(DTLS_method());
  if (!native->context) return nullptr;
  SSL_CTX_set_min_proto_version(native->context, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(native->context, DTLS1_2_VERSION);
  SSL_CTX_set_options(native->context, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
  SSL_CTX_set_read_ahead(native->context, 1);
  // Self-signed on both sides: the fingerprint of the peer's SDP is the
  // trust. A mismatch fails the handshake with an alert, so the peer fails too.
  SSL_CTX_set_verify(native->context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(
      native->context,
      [](X509_STORE_CTX* store, void* arg) -> int {
        const auto* expected = static_cast<const std::string*>(arg);
        X509* peer = X509_STORE_CTX_get0_cert(store);
        return peer && MatchesFingerprint(peer, *expected) ? 1 : 0;
      },
      &transport->remoteFingerprint_);
  if (SSL_CTX_use_certificate(native->context, transport->certificate_->native()->x509) != 1 ||
      SSL_CTX_use_PrivateKey(native->context, transport->certificate_->native()->key) != 1 ||
      SSL_CTX_check_private_key(native->context) != 1 ||
      SSL_CTX_set_tlsext_use_srtp(native->context, kSrtpProfile) != 0) {
    return nullptr;
  }
  native->ssl = SSL_new(native->context);
  if (!native->ssl) return nullptr;
  SSL_set_mtu(native->ssl, kDtlsMtu);
  // A lost flight on a LAN is sent again after 100 ms, not OpenSSL's 1 s.
  DTLS_set_timer_cb(native->ssl, RetransmitTimer);
  native->input = BIO_new(BIO_s_mem());
  native->output = BIO_new(DatagramMethod());
  if (!native->input || !native->output) return nullptr;
  BIO_set_mem_eof_return(native->input, -1);
  BIO_set_data(native->output, &transport->callbacks_.send);
  SSL_set_bio(native->ssl, native->input, native->output);
  if (client) SSL_set_connect_state(native->ssl);
  else SSL_set_accept_state(native->ssl);
  return transport;
}

DtlsTransport::~DtlsTransport() {
  if (native_) {
    if (native_->ssl) {
      SSL_free(native_->ssl);  // frees both BIOs
    } else {
      if (native_->input) BIO_free(native_->input);
      if (native_->output) BIO_free(native_->output);
    }
    if (native_->context) SSL_CTX_free(native_->context);
    delete native_;
  }
}

std::optional<std::chrono::microseconds> DtlsTransport::RetransmitDue() {
  std::lock_guard lock(mutex_);
  struct timeval left = {};
  if (closed_ || failed_ || native_->handshakeDone || DTLSv1_get_timeout(native_->ssl, &left) != 1) return std::nullopt;
  return std::chrono::seconds(left.tv_sec) + std::chrono::microseconds(left.tv_usec);
}

void DtlsTransport::Start() {
  ZolmarenLog("[Zolmaren Screen][WebRTC] DTLS state=connecting role=%s", client_ ? "client" : "server");
  std::string failure;
  {
    std::lock_guard lock(mutex_);
    if (!client_ || closed_ || failed_ || native_->handshakeDone) return;
    ERR_clear_error();
    const int result = SSL_do_handshake(native_->ssl);
    const int error = SSL_get_error(native_->ssl, result);
    if (result != 1 && error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) failure = OpenSslError();
  }
  if (!failure.empty()) {
    failed_ = true;
    if (callbacks_.failed) callbacks_.failed("DTLS handshake failed: " + failure);
  }
}

void DtlsTransport::Incoming(const uint8_t* data, size_t size) {
  std::vector<std::vector<uint8_t>> records;
  std::optional<SrtpKeys> keys;
  bool becameConnected = false;
  std::string failure;
  std::string profileName;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || failed_ || size == 0) return;
    ERR_clear_error();
    BIO_write(native_->input, data, static_cast<int>(size));
    if (!native_->handshakeDone) {
      const int result = SSL_do_handshake(native_->ssl);
      if (result == 1) {
        native_->handshakeDone = true;
        // The peer's certificate must be the one its SDP announced (checked
        // in the handshake already; a resumed or odd session still must match).
        X509* peer = SSL_get1_peer_certificate(native_->ssl);
        const bool matches = peer && MatchesFingerprint(peer, remoteFingerprint_);
        if (peer) X509_free(peer);
        if (!matches) {
          failure = "remote certificate does not match the SDP fingerprint";
        } else {
          const SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(native_->ssl);
          profileName = profile && profile->name ? profile->name : "none";
          if (profile) {
            uint8_t material[2 * (kSrtpKeyLength + kSrtpSaltLength)];
            if (SSL_export_keying_material(native_->ssl, material, sizeof(material), "EXTRACTOR-dtls_srtp", 19, nullptr,
                                           0, 0) != 1) {
              failure = "SRTP key export failed: " + OpenSslError();
            } else {
              // client key, server key, client salt, server salt (RFC 5764)
              const uint8_t* clientKey = material;
              const uint8_t* serverKey = material + kSrtpKeyLength;
              const uint8_t* clientSalt = material + 2 * kSrtpKeyLength;
              const uint8_t* serverSalt = clientSalt + kSrtpSaltLength;
              SrtpKeys exported;
              auto join = [](const uint8_t* key, const uint8_t* salt) {
                std::vector<uint8_t> out(key, key + kSrtpKeyLength);
                out.insert(out.end(), salt, salt + kSrtpSaltLength);
                return out;
              };
              exported.local = client_ ? join(clientKey, clientSalt) : join(serverKey, serverSalt);
              exported.remote = client_ ? join(serverKey, serverSalt) : join(clientKey, clientSalt);
              keys = std::move(exported);
            }
          }
          if (failure.empty()) becameConnected = true;
        }
      } else {
        const int error = SSL_get_error(native_->ssl, result);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
          failure = "DTLS handshake failed: " + OpenSslError();
        }
      }
    }
    if (native_->handshakeDone && failure.empty()) {
      uint8_t buffer[16384];
      for (;;) {
        const int read = SSL_read(native_->ssl, buffer, sizeof(buffer));
        if (read > 0) {
          records.emplace_back(buffer, buffer + read);
          continue;
        }
        const int error = SSL_get_error(native_->ssl, read);
        if (error == SSL_ERROR_ZERO_RETURN) failure = "DTLS closed by the peer";
        else if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) failure = "DTLS error: " + OpenSslError();
        break;
      }
    }
    if (!failure.empty()) failed_ = true;
    if (becameConnected && failure.empty()) connected_ = true;
  }
  if (becameConnected) {
    ZolmarenLog("[Zolmaren Screen][WebRTC] DTLS state=connected role=%s srtpProfile=%s", client_ ? "client" : "server",
                profileName.c_str());
  }
  if (becameConnected && callbacks_.connected) callbacks_.connected(std::move(keys));
  if (becameConnected || connected_) {
    for (const auto& record : records) {
      if (callbacks_.data) callbacks_.data(record.data(), record.size());
    }
  }
  if (!failure.empty() && callbacks_.failed) callbacks_.failed(failure);
}

bool DtlsTransport::HandleTimeout() {
  std::lock_guard lock(mutex_);
  if (closed_ || failed_ || native_->handshakeDone) return false;
  DTLSv1_handle_timeout(native_->ssl);
  return true;
}

bool DtlsTransport::Send(const uint8_t* data, size_t size) {
  std::lock_guard lock(mutex_);
  if (closed_ || failed_ || !native_->handshakeDone || size == 0) return false;
  ERR_clear_error();
  const int written = SSL_write(native_->ssl, data, static_cast<int>(size));
  if (written != static_cast<int>(size)) {
    ERR_clear_error();
    return false;
  }
  return true;
}

void DtlsTransport::Close() {
  std::lock_guard lock(mutex_);
  if (closed_.exchange(true)) return;
  if (native_->handshakeDone && !failed_) {
    ERR_clear_error();
    SSL_shutdown(native_->ssl);
    ERR_clear_error();
  }
}

}  // namespace rtc::detail
