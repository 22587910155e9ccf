/*
 * Holds the helpers the usage reporters build on: making and checking event identifiers, building
 * the POST, sorting its result into an outcome and turning a failure into a delay. A caller puts
 * an identifier in the body given to UsageRequest, passes the result to ClassifyOutcome and, when
 * it may try again, feeds RetryAfterSeconds into RetryDelaySeconds. SynchronizeFromFile and
 * ObserveMachineDayChanges are what the reporters use when the environment supplies nothing of its
 * own. The functions keep no state between calls.
 */
#include "usage/UsageReporting.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/DayChangeNotifications.h"
#include "platform/UserDefaults.h"

namespace ZolmarenScreen {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ZMScreenIsUUIDv4(std::string_view text) {
  if (text.size() != 36) return false;
  // Thirty-six characters less four hyphens leave 32 digits; the length and hyphen checks are what
  // keep `count` inside the array.
  std::array<int, 32> nibbles{};
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool hyphenPlace = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphenPlace) {
      if (text[i] != '-') return false;
      continue;
    }
    const int value = HexValue(text[i]);
    if (value < 0) return false;
    nibbles[count++] = value;
  }
  // Byte 6's high half is the version; byte 8's top two bits the variant.
  const int version = nibbles[12];
  // The digits 8, 9, a and b pass: 9 >> 2 is 2 (binary 10), while c gives 12 >> 2 = 3 and fails.
  const int variantBits = nibbles[16] >> 2;
  return version == 4 && variantBits == 0b10;
}

std::string ZMScreenNewEventIdentifier() {
  std::array<uint8_t, 16> bytes{};
  size_t filled = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on from `filled` and simply asks again after EINTR.
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got > 0) {
      filled += static_cast<size_t>(got);
    } else if (errno != EINTR) {
      // No kernel randomness: the identifier only has to be unique, not secret.
      std::random_device device;
      // Overwrites all sixteen bytes, those already filled too, so the loop can end here.
      for (auto& byte : bytes) byte = static_cast<uint8_t>(device());
      break;
    }
  }
  // Keeps the low half and forces the high half to 4: 0xAB becomes 0x4B. The next line likewise
  // forces the top two bits to 10: 0xFF becomes 0xBF.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before these bytes land at text positions 8, 13, 18 and 23, where ZMScreenIsUUIDv4
    // demands them.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0F]);
  }
  return text;
}

std::optional<std::string> ZolmarenScreenClientMetricForOSType(uint32_t osType) {
  switch (osType) {
    case 1: return "mac-client";
    case 2: return "ios-client";
    case 3: return "android-client";
    case 4: return "win-client";
    default: return std::nullopt;
  }
}

namespace UsageDetail {

long StatusOf(const Platform::HttpResult& result) { return result.response ? result.response->status : 0; }

std::string ErrorTextOf(const Platform::HttpResult& result) { return result.error.value_or("None"); }

Outcome ClassifyOutcome(const Platform::HttpResult& result) {
  // An error wins even when a response is present.
  if (result.error || !result.response) return Outcome::Retryable;
  const long status = result.response->status;
  if (status >= 200 && status <= 299) return Outcome::Success;
  if (status == 408 || status == 429 || (status >= 500 && status <= 599)) return Outcome::Retryable;
  // A 3xx status ends up here too.
  return Outcome::Rejected;
}

double RetryAfterSeconds(const Platform::HttpResult& result) {
  if (!result.response) return 0;
  // Found whatever the case of the name (HTTP/2 sends "retry-after").
  const auto value = result.response->HeaderValue("Retry-After");
  if (!value) return 0;
  std::string text = *value;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  size_t begin = 0;
  while (begin < text.size() && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  double seconds = 0;
  const char* first = text.data() + begin;
  const char* last = text.data() + text.size();
  // from_chars skips no white space, hence the trimming above. It must also consume the whole
  // text: "120" gives 120, while "120 s" or a date gives 0.
  const auto [end, error] = std::from_chars(first, last, seconds);
  if (error != std::errc() || end != last || first == last || !std::isfinite(seconds) || seconds < 0) return 0;
  return seconds;
}

double RetryDelaySeconds(int failures, double retryAfter) {
  // The clamp bounds the exponent: n = 3 gives 5 x 4 = 20 s, and n = 7 gives 320, cut to 300.
  const int n = std::clamp(failures, 1, 7);
  const double base = std::min(300.0, 5.0 * std::pow(2.0, n - 1));
  return std::min(std::max(retryAfter, base), 300.0);
}

Platform::HttpSessionConfiguration RefusingRedirectsSession(Platform::HttpSessionConfiguration configuration) {
  configuration.requestTimeout = std::chrono::seconds(10);
  configuration.resourceTimeout = std::chrono::seconds(15);
  configuration.followRedirects = false;
  return configuration;
}

Platform::HttpRequest UsageRequest(const std::string& baseURL, std::string_view metric, std::string body) {
  Platform::HttpRequest request;
  // The prefix brings its own slashes at both ends, so the base URL must not end in one.
  request.url = baseURL + std::string(kUsageServerPathPrefix) + std::string(metric);
  request.method = "POST";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(body);
  request.timeout = std::chrono::seconds(10);
  return request;
}

bool SynchronizeFromFile(Platform::UserDefaults& defaults, std::string_view key) {
  std::ifstream in(defaults.FilePath(), std::ios::binary);
  if (!in) return false;
  std::stringstream buffer;
  buffer << in.rdbuf();
  // Exceptions are turned off here: a damaged file gives a discarded value and so false, not a
  // throw.
  const auto stored = nlohmann::json::parse(buffer.str(), nullptr, false);
  if (stored.is_discarded() || !stored.is_object()) return false;
  const auto inMemory = defaults.Object(key);
  const auto found = stored.find(key);
  // A key absent from memory counts as saved when the file lacks it as well.
  if (!inMemory) return found == stored.end();
  return found != stored.end() && *found == *inMemory;
}

std::unique_ptr<Platform::DayChangeObserver> ObserveMachineDayChanges(std::function<void()> handler) {
  return Platform::DayChangeObserver::Create([handler = std::move(handler)](Platform::DayChangeNotification) {
    handler();
  });
}

}  // namespace UsageDetail
}  // namespace ZolmarenScreen
