#pragma once
// HTTPS requests. A session runs one worker thread that carries all its
// requests at once; each request ends in exactly one completion, delivered
// through the session's delivery function (the caller's queue), or on the
// worker thread when there is none. Only HTTPS is spoken, with the server's
// certificate and name checked; cookies, caches and stored credentials are
// never used.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ZolmarenScreen::Platform {

struct HttpSessionConfiguration {
  // No byte sent or received for this long (and no connection within it)
  // fails the request.
  std::chrono::milliseconds requestTimeout{60000};
  // The whole exchange, redirects included, must end within this.
  std::chrono::milliseconds resourceTimeout{std::chrono::hours(24 * 7)};
  // Redirects are followed (only the last response completes the request) or
  // refused (the redirect response itself completes it).
  bool followRedirects = true;
  // Certificates trusted in place of the system's (a PEM file); none: the
  // system's trust store.
  std::optional<std::filesystem::path> trustedCertificates;
  // Runs each completion; empty: on the worker thread. It may be called from
  // the worker thread at any time until the session is gone.
  std::function<void(std::function<void()>)> deliver;
};

struct HttpRequest {
  std::string url;
  std::string method = "POST";
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // Overrides the session's request time-out for this request.
  std::optional<std::chrono::milliseconds> timeout;
};

struct HttpResponse {
  long status = 0;
  std::string url;  // of the response that completed the request
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Header names are compared without regard to case: HTTP/2 sends them in
  // lower case, HTTP/1.1 servers in whatever case they like, and
  // "Retry-After" must be found either way. The first of several wins.
  std::optional<std::string> HeaderValue(std::string_view name) const;
};

struct HttpResult {
  // None when no HTTP response arrived (refused, time-out, TLS failure,
  // cancelled).
  std::optional<HttpResponse> response;
  // A readable description of the failure; none when the exchange completed.
  std::optional<std::string> error;
  bool cancelled = false;
};

using HttpCompletion = std::function<void(HttpResult)>;

class HttpTask {
 public:
  virtual ~HttpTask() = default;
  // Ends the request: its completion comes with `cancelled` set, unless it
  // had already been delivered. Any thread.
  virtual void Cancel() = 0;
};

class HttpSession {
 public:
  // None when the machine's HTTP library cannot be used (logged).
  static std::unique_ptr<HttpSession> Create(HttpSessionConfiguration configuration);
  // Cancels what is still running, unless FinishTasksAndInvalidate was called,
  // and lets the worker end.
  virtual ~HttpSession() = default;

  // Starts the request. On an invalidated session the completion comes at
  // once with an error.
  virtual std::shared_ptr<HttpTask> Start(HttpRequest request, HttpCompletion completion) = 0;
  // No new requests; every running one is cancelled.
  virtual void InvalidateAndCancel() = 0;
  // No new requests; the running ones finish, then the worker ends.
  virtual void FinishTasksAndInvalidate() = 0;
};

}  // namespace ZolmarenScreen::Platform
