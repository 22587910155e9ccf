#pragma once
// What the three usage reporters and the start signals share: the usage
// server, event identifiers, client metrics, the session settings, outcome
// classes and back-off, and the seams tests replace.
//
// Every request is an anonymous HTTPS POST of a small JSON body to
// <base URL>/api/zolmaren/screen/<metric>. Every event carries a random
// identifier, so the server counts each event once however often it is sent.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/HttpClient.h"

namespace ZolmarenScreen::Platform {
class UserDefaults;
class DayChangeObserver;
}  // namespace ZolmarenScreen::Platform

namespace ZolmarenScreen {

// The usage server (scheme and host), fixed when the program is built.
inline constexpr std::string_view kUsageServerBaseURL = "https://usage.zolmaren.com";
inline constexpr std::string_view kUsageServerPathPrefix = "/api/zolmaren/screen/";

// Where the reporters send and how: the base URL and the session settings
// they start from (each reporter adjusts its own copy).
struct UsageSessionConfiguration {
  std::string baseURL = std::string(kUsageServerBaseURL);
  Platform::HttpSessionConfiguration http;
};

// What the reporters take from the machine. Empty members are filled with
// the machine's own; tests put their fakes in.
struct UsageReporterEnvironment {
  // Calls `task` once after `delay` (from any thread; the task carries itself
  // over to the reporter's queue). Empty: the reporter queue's own timer.
  std::function<void(std::chrono::nanoseconds delay, std::function<void()> task)> afterDelay;
  // Makes the value under `key` durable; false when it could not be. Empty:
  // the value is read back from the defaults' file and compared.
  std::function<bool(Platform::UserDefaults& defaults, std::string_view key)> synchronize;
  // Calls `handler` whenever the calendar day may have changed under the
  // reporter (wall clock set, time zone changed, system woke). Empty: the
  // machine's notifications.
  std::function<std::unique_ptr<Platform::DayChangeObserver>(std::function<void()> handler)> observeDayChanges;
};

// True when `text` parses as a UUID (either case) whose version is 4 and
// whose variant bits are 10.
bool ZMScreenIsUUIDv4(std::string_view text);

// A new random version-4 identifier, lower case, 36 characters.
std::string ZMScreenNewEventIdentifier();

// "mac-client", "ios-client", "android-client", "win-client" for the peer
// platforms 1 to 4; none for any other.
std::optional<std::string> ZolmarenScreenClientMetricForOSType(uint32_t osType);

namespace UsageDetail {

enum class Outcome { Success, Rejected, Retryable };

// Success: a 2xx answer. Rejected: any other answer except 408, 429 and 5xx.
// Retryable: everything else (no answer, 408, 429, 5xx).
Outcome ClassifyOutcome(const Platform::HttpResult& result);

// The HTTP status, 0 without an answer.
long StatusOf(const Platform::HttpResult& result);
// The failure's description, or "None".
std::string ErrorTextOf(const Platform::HttpResult& result);

// The number in the answer's "Retry-After" header (looked up without regard
// to case); 0 when absent or not a number of seconds.
double RetryAfterSeconds(const Platform::HttpResult& result);

// Back-off after the n-th failure (n counted from 1): 5 x 2^(n-1) seconds
// capped at 300, the server's Retry-After winning when larger, at most 300.
double RetryDelaySeconds(int failures, double retryAfter);

// The session settings of the client and daily reporters: the given ones
// with a request time-out of 10 s, a resource time-out of 15 s, redirects
// refused.
Platform::HttpSessionConfiguration RefusingRedirectsSession(Platform::HttpSessionConfiguration configuration);

// A POST of `body` as JSON to the usage server's `metric` path.
Platform::HttpRequest UsageRequest(const std::string& baseURL, std::string_view metric, std::string body);

// The default synchronisation: the value under `key` in the defaults' file
// equals the one in memory.
bool SynchronizeFromFile(Platform::UserDefaults& defaults, std::string_view key);

// The machine's day-change notifications.
std::unique_ptr<Platform::DayChangeObserver> ObserveMachineDayChanges(std::function<void()> handler);

}  // namespace UsageDetail

}  // namespace ZolmarenScreen
