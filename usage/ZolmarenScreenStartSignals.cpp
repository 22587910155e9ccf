/*
 * Posts one small JSON event when a screen mode has started. The two mode-specific functions
 * supply only the path suffix and event name; the common sender checks the URL, opens a session
 * for that single request and gives callers no result.
 */
#include "usage/ZolmarenScreenStartSignals.h"

#include <memory>
#include <nlohmann/json.hpp>

#include "platform/Paths.h"

namespace ZolmarenScreen {

std::string UsageAppVersionString() {
  if (!Platform::BundleInfo::kShortVersion.empty()) return std::string(Platform::BundleInfo::kShortVersion);
  if (!Platform::BundleInfo::kBuildVersion.empty()) return std::string(Platform::BundleInfo::kBuildVersion);
  return "Unknown";
}

void SendScreenStartedSignalToURL(const std::string& url, const std::string& event,
                                  const Platform::HttpSessionConfiguration& http) {
  if (!url.starts_with("https://") || url.size() <= 8 || url.find_first_of(" \t\r\n") != std::string::npos) return;
  // Works on a copy, so the overrides below leave the caller's configuration unchanged.
  Platform::HttpSessionConfiguration configuration = http;
  configuration.requestTimeout = std::chrono::seconds(3);
  configuration.resourceTimeout = std::chrono::seconds(3);
  configuration.followRedirects = true;
  configuration.deliver = nullptr;  // the completion only lets the session go
  std::unique_ptr<Platform::HttpSession> session = Platform::HttpSession::Create(std::move(configuration));
  if (!session) return;
  Platform::HttpRequest request;
  request.url = url;
  request.method = "POST";
  request.headers = {{"content-type", "application/json"}, {"cache-control", "no-store"}};
  // dump() throws on invalid UTF-8, so the event text must be valid UTF-8.
  request.body = nlohmann::json{{"event", event}, {"version", UsageAppVersionString()}}.dump();
  request.timeout = std::chrono::seconds(3);
  session->Start(std::move(request), [](Platform::HttpResult) {});
  // The request finishes on its own; the session ends after it.
  session->FinishTasksAndInvalidate();
}

// The parts are joined without adding a slash; the prefix brings its own, so the base URL should
// not end in one.
void SendExtendScreenStartedSignal(const UsageSessionConfiguration& configuration) {
  SendScreenStartedSignalToURL(configuration.baseURL + std::string(kUsageServerPathPrefix) + "mac-extend",
                               "extend-screen-started", configuration.http);
}

void SendMirrorScreenStartedSignal(const UsageSessionConfiguration& configuration) {
  SendScreenStartedSignalToURL(configuration.baseURL + std::string(kUsageServerPathPrefix) + "mac-mirror",
                               "mirror-screen-started", configuration.http);
}

}  // namespace ZolmarenScreen
