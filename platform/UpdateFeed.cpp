// Update checks: one GET of the feed over the HTTPS session, the answer read
// as JSON. Nothing is downloaded or run.

#include "platform/UpdateFeed.h"

#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "platform/MainQueue.h"

namespace ZolmarenScreen::Platform {

namespace {

constexpr size_t kMaxFeedBytes = 64 * 1024;

std::vector<unsigned long> VersionParts(const std::string& version) {
  std::vector<unsigned long> parts;
  std::stringstream stream(version);
  std::string piece;
  while (std::getline(stream, piece, '.')) {
    if (piece.empty() || piece.size() > 9 || piece.find_first_not_of("0123456789") != std::string::npos) return {};
    parts.push_back(std::stoul(piece));
  }
  if (!version.empty() && version.back() == '.') return {};
  return parts;
}

class HttpUpdateChecker final : public UpdateChecker {
 public:
  HttpUpdateChecker(std::string feed, std::string version, Handlers handlers, HttpSessionConfiguration http)
      : feed_(std::move(feed)), version_(std::move(version)), handlers_(std::move(handlers)) {
    http.followRedirects = false;
    http.requestTimeout = std::chrono::seconds(20);
    http.resourceTimeout = std::chrono::seconds(60);
    http.deliver = [](std::function<void()> task) { PostToMainQueue(std::move(task)); };
    if (!feed_.empty()) session_ = HttpSession::Create(std::move(http));
  }
  ~HttpUpdateChecker() override {
    alive_.reset();
    session_.reset();  // cancels a check still running
  }

  void CheckForUpdates(bool userInitiated) override {
    std::weak_ptr<bool> alive = alive_;
    auto finished = handlers_.finished;
    auto report = [alive, finished, userInitiated](std::optional<UpdateOffer> offer, std::string error) {
      if (alive.lock() && finished) finished(offer, error, userInitiated);
    };
    if (feed_.empty() || !session_) {
      PostToMainQueue([report] { report(std::nullopt, "this build has no update feed"); });
      return;
    }
    if (feed_.rfind("https://", 0) != 0) {
      PostToMainQueue([report] { report(std::nullopt, "the update feed is not an https address"); });
      return;
    }
    HttpRequest request;
    request.url = feed_;
    request.method = "GET";
    request.headers = {{"Accept", "application/json"}};
    const std::string current = version_;
    session_->Start(std::move(request), [report, current](HttpResult result) {
      if (result.cancelled) return;
      if (!result.response) {
        report(std::nullopt, result.error.value_or("the update feed could not be reached"));
        return;
      }
      if (result.response->status != 200) {
        report(std::nullopt, "the update feed answered " + std::to_string(result.response->status));
        return;
      }
      if (result.response->body.size() > kMaxFeedBytes) {
        report(std::nullopt, "the update feed could not be read");
        return;
      }
      auto offer = ParseUpdateFeed(result.response->body);
      if (!offer) {
        report(std::nullopt, "the update feed could not be read");
        return;
      }
      if (!IsNewerVersion(offer->version, current)) offer.reset();
      report(offer, "");
    });
  }

  std::string FeedURL() const override { return feed_; }

 private:
  std::string feed_;
  std::string version_;
  Handlers handlers_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unique_ptr<HttpSession> session_;
};

}  // namespace

std::optional<UpdateOffer> ParseUpdateFeed(const std::string& body) {
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  const auto version = json.find("version");
  const auto url = json.find("url");
  if (version == json.end() || url == json.end() || !version->is_string() || !url->is_string()) return std::nullopt;
  UpdateOffer offer{version->get<std::string>(), url->get<std::string>()};
  if (VersionParts(offer.version).empty() || offer.link.rfind("https://", 0) != 0 || offer.link.size() > 2048 ||
      offer.link.find_first_of(" \n\r\t\"<>\\") != std::string::npos) {
    return std::nullopt;
  }
  return offer;
}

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
                                                     Handlers handlers, HttpSessionConfiguration http) {
  return std::make_unique<HttpUpdateChecker>(feedURL, currentVersion, std::move(handlers), std::move(http));
}

}  // namespace ZolmarenScreen::Platform
