#pragma once
// Update checks: the build's feed is read over HTTPS (certificates checked)
// and a newer version is offered to the user as a link to open. Nothing is
// downloaded or run.

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ZolmarenScreen::Platform {

struct UpdateOffer {
  std::string version;  // "3.3.0"
  std::string link;     // page the user may open
};

// Reads a feed: JSON {"version": "...", "url": "https://..."}. Empty on a
// malformed feed or a link that is not https.
std::optional<UpdateOffer> ParseUpdateFeed(const std::string& body);
// True when `candidate` is a later dotted version than `current`.
bool IsNewerVersion(const std::string& candidate, const std::string& current);

class UpdateChecker {
 public:
  struct Handlers {
    // On the main queue. `offer` is empty when the feed holds nothing newer or
    // could not be read (`error` then says why).
    std::function<void(const std::optional<UpdateOffer>& offer, const std::string& error, bool userInitiated)> finished;
  };
  // An empty feed URL makes a checker that never checks.
  static std::unique_ptr<UpdateChecker> Create(const std::string& feedURL, const std::string& currentVersion,
                                               Handlers handlers);
  virtual ~UpdateChecker() = default;
  // A check in the background (a worker thread; the result on the main queue).
  virtual void CheckForUpdates(bool userInitiated) = 0;
  virtual std::string FeedURL() const = 0;
};

}  // namespace ZolmarenScreen::Platform
