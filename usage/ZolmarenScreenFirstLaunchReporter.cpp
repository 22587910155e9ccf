/*
 * Posts a single first-launch event under an identifier kept in user defaults, and marks it
 * recorded there once the server accepts it. PrepareAndSend is the centre: Start and the retry
 * timers lead to it, and it reads the stored state anew, saves the identifier and starts the
 * request. Complete then marks the state, gives up for this run, or sets a timer that leads back
 * to PrepareAndSend. This all happens on one serial queue, with `sending` and `retryNotBefore`
 * keeping a second request from starting.
 */
#include "usage/ZolmarenScreenFirstLaunchReporter.h"

#include "log/ZolmarenLog.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"
#include "usage/UsageReporterQueue.h"

namespace ZolmarenScreen {

using UsageDetail::AfterDelayWeakly;
using UsageDetail::Outcome;
using UsageDetail::PostWeakly;

namespace {

// Accepts a flag stored as a boolean or as a number: 1 is true, 0.0 is false, and a string or null
// is false.
bool TruthyNumber(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  return false;
}

// A base URL the request can be built on: https with a host.
bool UsableBaseURL(const std::string& baseURL) {
  constexpr std::string_view scheme = "https://";
  return baseURL.starts_with(scheme) && baseURL.size() > scheme.size() &&
         baseURL.find_first_of(" \t\r\n") == std::string::npos;
}

}  // namespace

struct ZolmarenScreenFirstLaunchReporter::Impl : std::enable_shared_from_this<Impl> {
  Impl(Platform::UserDefaults& defaults, UsageSessionConfiguration configuration, UsageReporterEnvironment environment)
      : defaults(defaults), baseURL(std::move(configuration.baseURL)), environment(std::move(environment)) {
    Platform::HttpSessionConfiguration http = std::move(configuration.http);
    http.requestTimeout = std::chrono::seconds(10);
    http.resourceTimeout = std::chrono::seconds(15);
    // RefusingRedirectsSession would switch this off, so the settings are made here, with the same
    // two time-outs.
    http.followRedirects = true;
    session = Platform::HttpSession::Create(std::move(http));
  }

  ~Impl() { session.reset(); }

  void Start() {
    if (running) return;
    running = true;
    PrepareAndSend();
  }

  void Stop() {
    running = false;
    sending = false;
    retryNotBefore.reset();
    // The session is invalidated and Start makes no new one, so sending ends for good with Stop.
    if (session) session->InvalidateAndCancel();
  }

  void PrepareAndSend() {
    if (!running || sending) return;
    // Returning without a new timer is fine, since the one that set `retryNotBefore` is still to
    // come.
    if (retryNotBefore && *retryNotBefore > Platform::WallNow()) return;
    const auto stored = defaults.Dictionary(kFirstLaunchStateDefaultsKey);
    std::optional<std::string> storedId;
    bool recorded = false;
    if (stored && stored->is_object()) {
      const auto id = stored->find("eventId");
      // A malformed identifier counts as none, and then a stored "recorded" flag is ignored as
      // well.
      if (id != stored->end() && id->is_string() && ZMScreenIsUUIDv4(id->get<std::string>())) {
        storedId = id->get<std::string>();
      }
      const auto flag = stored->find("recorded");
      recorded = flag != stored->end() && TruthyNumber(*flag);
    }
    // Delivered in an earlier run.
    if (storedId && recorded) return;
    // Reusing the stored identifier makes retries and later launches repeat the same event instead
    // of adding a new one.
    const std::string id = storedId.value_or(ZMScreenNewEventIdentifier());
    defaults.Set(kFirstLaunchStateDefaultsKey, nlohmann::json{{"eventId", id}, {"recorded", false}});
    // The identifier must be on disk before it is sent. Otherwise a later launch could make
    // another one, and the server would count this installation twice.
    if (!UsageDetail::Synchronize(*this, kFirstLaunchStateDefaultsKey)) {
      ZolmarenLog("[Zolmaren Screen][Usage] unable to save first-launch ID; retrying in 5s");
      // A failed save waits a fixed 5 s and leaves `attempts` alone, so it does not lengthen the
      // back-off for failed requests.
      AfterDelayWeakly<Impl>(shared_from_this(), 5, [](Impl& impl) {
        if (impl.running) impl.PrepareAndSend();
      });
      return;
    }
    // The base URL cannot change during the life of the object, so no retry is scheduled. The
    // identifier stays saved and unrecorded.
    if (!UsableBaseURL(baseURL) || !session) {
      ZolmarenLog("[Zolmaren Screen][Usage] unable to create first-launch request");
      return;
    }
    sending = true;
    ZolmarenLog("[Zolmaren Screen][Usage] sending first-launch id=%@", id);
    const nlohmann::json body = {{"eventId", id}};
    std::weak_ptr<Impl> weak = weak_from_this();
    // The returned task is not kept, because Stop cancels through the session.
    session->Start(UsageDetail::UsageRequest(baseURL, "first-launch", body.dump()),
                   [weak, id](Platform::HttpResult result) {
                     auto self = weak.lock();
                     if (!self) return;
                     // Brings the result onto the reporter's queue, so Complete cannot overlap
                     // with PrepareAndSend or Stop.
                     PostWeakly<Impl>(self, [id, result = std::move(result)](Impl& impl) { impl.Complete(id, result); });
                   });
  }

  void Complete(const std::string& id, const Platform::HttpResult& result) {
    // Comes before the check on `running`, so the flag is cleared even when the answer arrives
    // after Stop.
    sending = false;
    if (!running) return;
    const long status = UsageDetail::StatusOf(result);
    switch (UsageDetail::ClassifyOutcome(result)) {
      case Outcome::Success: {
        const auto stored = defaults.Dictionary(kFirstLaunchStateDefaultsKey);
        // Marks the state only if it still holds the identifier that was sent. A missing one reads
        // as null, which does not equal `id`.
        if (stored && stored->is_object() && stored->value("eventId", nlohmann::json()) == id) {
          defaults.Set(kFirstLaunchStateDefaultsKey, nlohmann::json{{"eventId", id}, {"recorded", true}});
          // Should this not reach the disk, the next launch posts the same identifier again.
          UsageDetail::Synchronize(*this, kFirstLaunchStateDefaultsKey);
        }
        attempts = 0;
        ZolmarenLog("[Zolmaren Screen][Usage] recorded first-launch id=%@", id);
        return;
      }
      case Outcome::Rejected:
        ZolmarenLog("[Zolmaren Screen][Usage] first-launch rejected id=%@ status=%ld; will retry next launch", id,
                    status);
        // No timer is set and "recorded" stays false, so the next launch finds the identifier and
        // tries again.
        return;
      case Outcome::Retryable: {
        const uint64_t failed = attempts;
        attempts = failed + 1;
        // Counts from 1 and stops at 7: no earlier failure gives n = 1 and 5 s, two give n = 3 and
        // 20 s. Taking the minimum first keeps the 64-bit count within an int.
        const int n = static_cast<int>(std::min<uint64_t>(failed, 6)) + 1;
        const double delay = UsageDetail::RetryDelaySeconds(n, UsageDetail::RetryAfterSeconds(result));
        ZolmarenLog("[Zolmaren Screen][Usage] retry first-launch id=%@ status=%ld delay=%.0fs error=%@", id, status,
                    delay, UsageDetail::ErrorTextOf(result));
        // Holds back calls that reach PrepareAndSend ahead of the timer, such as one from the save
        // retry.
        retryNotBefore = Platform::WallNow() + std::chrono::duration_cast<Platform::WallClock::duration>(
                                                   std::chrono::duration<double>(delay));
        AfterDelayWeakly<Impl>(shared_from_this(), delay, [](Impl& impl) {
          if (!impl.running) return;
          // Must be cleared first: if the wall clock was set back meanwhile, the deadline would
          // still lie ahead and PrepareAndSend would return with no timer left.
          impl.retryNotBefore.reset();
          impl.PrepareAndSend();
        });
        return;
      }
    }
  }

  Platform::UserDefaults& defaults;
  const std::string baseURL;
  UsageReporterEnvironment environment;
  bool running = false;
  bool closed = false;  // the handle is gone
  bool sending = false;
  // Not stored, so the back-off starts again from 5 s in each process.
  uint64_t attempts = 0;
  std::optional<Platform::WallTime> retryNotBefore;
  Platform::SerialQueue queue{std::string(Platform::BundleInfo::kIdentifier) + ".first-launch-reporter",
                              Platform::QueuePriority::Utility};
  std::unique_ptr<Platform::HttpSession> session;
};

ZolmarenScreenFirstLaunchReporter::ZolmarenScreenFirstLaunchReporter()
    : ZolmarenScreenFirstLaunchReporter(Platform::UserDefaults::Standard(), UsageSessionConfiguration{}) {}

ZolmarenScreenFirstLaunchReporter::ZolmarenScreenFirstLaunchReporter(Platform::UserDefaults& defaults,
                                                                     UsageSessionConfiguration configuration,
                                                                     UsageReporterEnvironment environment)
    : impl_(std::make_shared<Impl>(defaults, std::move(configuration), std::move(environment))) {}

ZolmarenScreenFirstLaunchReporter::~ZolmarenScreenFirstLaunchReporter() { UsageDetail::CloseAndRelease(impl_); }

void ZolmarenScreenFirstLaunchReporter::Start() {
  PostWeakly<Impl>(impl_, [](Impl& impl) { impl.Start(); });
}

void ZolmarenScreenFirstLaunchReporter::Stop() {
  PostWeakly<Impl>(impl_, [](Impl& impl) { impl.Stop(); });
}

// Waits for work already queued, not for the answer to a request in flight.
void ZolmarenScreenFirstLaunchReporter::Flush() { impl_->queue.Sync([] {}); }

}  // namespace ZolmarenScreen
