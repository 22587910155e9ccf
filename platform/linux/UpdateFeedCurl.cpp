// Update checks over HTTPS with libcurl (peer and host verified). The feed
// only names a version and a page: nothing is downloaded or run.

#include <curl/curl.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/MainQueue.h"
#include "platform/UpdateFeed.h"

namespace ZolmarenScreen::Platform {

namespace {

constexpr size_t kMaxFeedBytes = 64 * 1024;

// Splits a version at its dots: "1.10.2" gives {1, 10, 2}. An empty result means the text is not a
// version, as for "1..2" or "1.2b".
std::vector<unsigned long> VersionParts(const std::string& version) {
  std::vector<unsigned long> parts;
  std::stringstream stream(version);
  std::string piece;
  while (std::getline(stream, piece, '.')) {
    // Nine digits at most, 999999999, fit an unsigned long of 32 bits, so std::stoul cannot throw
    // for range.
    if (piece.empty() || piece.find_first_not_of("0123456789") != std::string::npos || piece.size() > 9) return {};
    parts.push_back(std::stoul(piece));
  }
  return parts;
}

// libcurl's write callback. Returning fewer bytes than it was given makes libcurl abort the
// transfer, and the size is tested before the append, so the body stays within the limit.
size_t Collect(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t bytes = size * count;
  if (body->size() + bytes > kMaxFeedBytes) return 0;  // a feed this large is not ours
  body->append(data, bytes);
  return bytes;
}

class CurlUpdateChecker final : public UpdateChecker {
 public:
  CurlUpdateChecker(std::string feed, std::string version, Handlers handlers)
      : feed_(std::move(feed)), version_(std::move(version)), handlers_(std::move(handlers)) {}

  // Dropping alive_ turns results still queued into no-ops. The joins then wait for running
  // transfers, which the 20 second timeout in Fetch bounds.
  ~CurlUpdateChecker() override {
    alive_.reset();
    for (auto& worker : workers_) {
      if (worker.joinable()) worker.join();
    }
  }

  // Each call starts a thread that works on copies and touches no member. The thread is joined
  // only in the destructor.
  void CheckForUpdates(bool userInitiated) override {
    if (feed_.empty()) {
      // Reported through the main queue like a worker's result, so callers see one path for every
      // outcome.
      Finish(std::nullopt, "this build has no update feed", userInitiated);
      return;
    }
    std::weak_ptr<bool> alive = alive_;
    workers_.emplace_back([alive, userInitiated, feed = feed_, version = version_, handlers = handlers_] {
      std::string error;
      std::optional<UpdateOffer> offer;
      std::string body;
      if (Fetch(feed, &body, &error)) {
        offer = ParseUpdateFeed(body);
        if (!offer) {
          // Three outcomes reach the handler: an offer, an error text, or neither, which means the
          // current version is up to date.
          error = "the update feed could not be read";
        } else if (!IsNewerVersion(offer->version, version)) {
          offer.reset();
        }
      }
      PostToMainQueue([alive, handlers, offer, error, userInitiated] {
        if (alive.lock() && handlers.finished) handlers.finished(offer, error, userInitiated);
      });
    });
  }

  std::string FeedURL() const override { return feed_; }

 private:
  static bool Fetch(const std::string& url, std::string* body, std::string* error) {
    // The comparison is case-sensitive and runs before any handle exists, so another scheme costs
    // no request.
    if (url.rfind("https://", 0) != 0) {
      *error = "the update feed is not an https address";
      return false;
    }
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
      *error = "no HTTP client";
      return false;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate name the host.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // A redirect is not followed: a 301 ends as an error in the status check below.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    // libcurl must not use signals for its timeouts here, because it runs on a worker thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
    const CURLcode result = curl_easy_perform(curl);
    // The status has to be read before the cleanup frees the handle.
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (result != CURLE_OK) {
      *error = curl_easy_strerror(result);
      return false;
    }
    if (status != 200) {
      *error = "the update feed answered " + std::to_string(status);
      return false;
    }
    return true;
  }

  void Finish(const std::optional<UpdateOffer>& offer, const std::string& error, bool userInitiated) {
    std::weak_ptr<bool> alive = alive_;
    auto handlers = handlers_;
    PostToMainQueue([alive, handlers, offer, error, userInitiated] {
      if (alive.lock() && handlers.finished) handlers.finished(offer, error, userInitiated);
    });
  }

  std::string feed_;
  std::string version_;
  Handlers handlers_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::vector<std::thread> workers_;
};

}  // namespace

std::optional<UpdateOffer> ParseUpdateFeed(const std::string& body) {
  // With exceptions turned off, malformed text comes back as a discarded value.
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  const auto version = json.find("version");
  const auto url = json.find("url");
  if (version == json.end() || url == json.end() || !version->is_string() || !url->is_string()) return std::nullopt;
  UpdateOffer offer{version->get<std::string>(), url->get<std::string>()};
  // The link must be https and free of blanks, line breaks, quotes and angle brackets, and the
  // version must parse; otherwise the whole offer is refused.
  if (VersionParts(offer.version).empty() || offer.link.rfind("https://", 0) != 0 ||
      offer.link.find_first_of(" \n\r\t\"<>") != std::string::npos) {
    return std::nullopt;
  }
  return offer;
}

// Compares numerically, part by part, so "1.10" is newer than "1.9". Missing parts count as 0,
// making "1.2" equal to "1.2.0". An unreadable candidate is not newer; an unreadable current
// version counts as all zeros.
bool IsNewerVersion(const std::string& candidate, const std::string& current) {
  auto a = VersionParts(candidate);
  auto b = VersionParts(current);
  if (a.empty()) return false;
  const size_t size = std::max(a.size(), b.size());
  a.resize(size, 0);
  b.resize(size, 0);
  return a > b;
}

std::unique_ptr<UpdateChecker> UpdateChecker::Create(const std::string& feedURL, const std::string& currentVersion,
                                                     Handlers handlers) {
  return std::make_unique<CurlUpdateChecker>(feedURL, currentVersion, std::move(handlers));
}

}  // namespace ZolmarenScreen::Platform
