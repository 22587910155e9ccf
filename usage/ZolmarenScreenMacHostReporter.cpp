/*
 * Posts one event for each calendar day on which the reporter runs, the day being taken in a fixed
 * time zone, and keeps a receipt per day in user defaults. CheckCurrentDayAndSend is the hub:
 * Start, the boundary timer, day-change notices, retries and CompleteDay lead there, and it
 * decides from today's receipt whether to send. Timers are not cancelled; counters let outdated
 * ones recognise themselves and do nothing. The public methods pass their work to one serial
 * queue, which guards the shared state.
 */
#include "usage/ZolmarenScreenMacHostReporter.h"

#include <map>
#include <set>

#include "log/ZolmarenLog.h"
#include "platform/CalendarDay.h"
#include "platform/Clock.h"
#include "platform/DayChangeNotifications.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"
#include "usage/UsageReporterQueue.h"

namespace ZolmarenScreen {

using UsageDetail::AfterDelayWeakly;
using UsageDetail::Outcome;
using UsageDetail::PostWeakly;

namespace {

// One day's event, stored under the day's text. The identifier stays the same through retries, and
// `recorded` ends the work for that day.
struct Receipt {
  std::string eventId;
  bool recorded = false;
  int attempts = 0;
};

// The cast is spelled out because a duration counted in doubles does not convert implicitly to one
// counted in integers; fractions below the clock's tick are cut off.
Platform::WallClock::duration Seconds(double seconds) {
  return std::chrono::duration_cast<Platform::WallClock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

struct ZolmarenScreenMacHostReporter::Impl : std::enable_shared_from_this<Impl> {
  // Keeps the settings instead of a session, since Start creates a session for each run.
  Impl(Platform::UserDefaults& defaults, UsageSessionConfiguration configuration, UsageReporterEnvironment environment)
      : defaults(defaults),
        baseURL(std::move(configuration.baseURL)),
        sessionConfiguration(UsageDetail::RefusingRedirectsSession(std::move(configuration.http))),
        environment(std::move(environment)) {}

  ~Impl() {
    // The observer goes first, so that no new day-change calls arrive while the session is taken
    // down.
    observer.reset();
    session.reset();
  }

  std::optional<Platform::CalendarDay> ReportingDay() {
    auto day = Platform::CalendarDayInTimeZone(kMacHostTimeZone, Platform::WallNow());
    // Logged once per reporter, because this is asked at each check and would otherwise fill the
    // log.
    if (!day && !zoneMissingLogged) {
      zoneMissingLogged = true;
      ZolmarenLog("[Zolmaren Screen][Usage] MacHost reporting day unknown timeZone=%@", kMacHostTimeZone);
    }
    return day;
  }

  // Read afresh from the defaults at each call, so changes made to the returned map count only
  // after WriteReports. Malformed entries are left out and vanish with the next write.
  std::map<std::string, Receipt> Reports() {
    std::map<std::string, Receipt> receipts;
    const auto stored = defaults.Dictionary(kMacHostReportsDefaultsKey);
    if (!stored) return receipts;
    for (const auto& [day, value] : stored->items()) {
      if (day.size() != 10 || !value.is_object()) continue;
      const auto id = value.find("eventId");
      if (id == value.end() || !id->is_string() || !ZMScreenIsUUIDv4(id->get<std::string>())) continue;
      Receipt receipt;
      receipt.eventId = id->get<std::string>();
      const auto recorded = value.find("recorded");
      if (recorded != value.end()) {
        // A boolean or a number is accepted; anything else leaves the day unrecorded, and it is
        // then sent again under the same identifier.
        if (recorded->is_boolean()) receipt.recorded = recorded->get<bool>();
        if (recorded->is_number()) receipt.recorded = recorded->get<double>() != 0;
      }
      const auto attempts = value.find("attempts");
      if (attempts != value.end() && attempts->is_number()) {
        // Limits a stored count to 0 through 7, the range CompleteDay writes.
        receipt.attempts = static_cast<int>(std::clamp(attempts->get<double>(), 0.0, 7.0));
      }
      receipts.emplace(day, receipt);
    }
    return receipts;
  }

  void WriteReports(const std::map<std::string, Receipt>& receipts) {
    // Days before the window are dropped (day texts sort as dates).
    const auto cutoff = Platform::CalendarDayInTimeZone(
        kMacHostTimeZone, Platform::WallNow() - std::chrono::hours(24) * kMacHostReceiptDays);
    nlohmann::json stored = nlohmann::json::object();
    for (const auto& [day, receipt] : receipts) {
      // The cutoff day itself is kept. If the time zone cannot be resolved there is no cutoff and
      // nothing is dropped.
      if (cutoff && day < cutoff->text) continue;
      stored[day] = {{"eventId", receipt.eventId}, {"recorded", receipt.recorded}, {"attempts", receipt.attempts}};
    }
    defaults.Set(kMacHostReportsDefaultsKey, std::move(stored));
  }

  bool Synchronize() { return UsageDetail::Synchronize(*this, kMacHostReportsDefaultsKey); }

  void Start() {
    // A second Start skips the set-up, which would replace a live session, but still checks the
    // day.
    if (!running) {
      running = true;
      ++generation;
      // Gives an event refused in an earlier run another chance in this one.
      rejected.clear();
      session = Platform::HttpSession::Create(sessionConfiguration);
      std::weak_ptr<Impl> weak = weak_from_this();
      // The handler holds a weak pointer because Impl owns the observer: a strong one would close
      // a cycle and keep both alive.
      auto handler = [weak] {
        if (auto self = weak.lock()) PostWeakly<Impl>(self, [](Impl& impl) { impl.CheckCurrentDayAndSend(); });
      };
      observer = environment.observeDayChanges ? environment.observeDayChanges(handler)
                                               : UsageDetail::ObserveMachineDayChanges(handler);
    }
    CheckCurrentDayAndSend();
  }

  void Stop() {
    running = false;
    // Completions and retry timers of this run compare this number and return.
    ++generation;
    ++retrySequence;
    retryNotBefore.reset();
    retryDay.reset();
    observer.reset();
    // Disarms the boundary timer, which compares this serial and not the generation.
    ++dayTimerSerial;
    task.reset();
    // This is what cancels a request in flight; resetting `task` above merely drops the handle.
    if (session) session->InvalidateAndCancel();
    session.reset();
  }

  void ScheduleDayCheck(Platform::WallTime boundary) {
    // Every check re-arms the boundary timer; an earlier timer does nothing.
    const uint64_t serial = ++dayTimerSerial;
    const auto untilBoundary = boundary - Platform::WallNow();
    // If the boundary has just passed, say by 3 s, the difference is -3 and becomes 0.1, so
    // repeated checks cannot spin without a pause.
    const double seconds = std::max(std::chrono::duration<double>(untilBoundary).count(), 0.1);
    AfterDelayWeakly<Impl>(shared_from_this(), seconds, [serial](Impl& impl) {
      if (serial == impl.dayTimerSerial) impl.CheckCurrentDayAndSend();
    });
  }

  void CheckCurrentDayAndSend() {
    if (!running) return;
    const auto day = ReportingDay();
    // Without a day no timer is armed either; the next check has to come from an outside call such
    // as a day-change notice.
    if (!day) return;
    // Armed before the early returns below, so the next day is noticed even when today's event is
    // already recorded or refused.
    ScheduleDayCheck(day->nextStart);
    // A new day must not inherit the back-off of the day before.
    if (retryDay && *retryDay != day->text) {
      // The pending retry belonged to an earlier day: it will do nothing.
      ++retrySequence;
      retryDay.reset();
      retryNotBefore.reset();
    }
    auto receipts = Reports();
    auto found = receipts.find(day->text);
    if (found == receipts.end()) {
      found = receipts.emplace(day->text, Receipt{ZMScreenNewEventIdentifier(), false, 0}).first;
      // Reports reads the defaults again on the next call, so the new identifier has to be stored
      // now or the next check would make another.
      WriteReports(receipts);
      ZolmarenLog("[Zolmaren Screen][Usage] queued MacHost day=%@ timeZone=Asia/Taipei id=%@", day->text,
                  found->second.eventId);
    }
    const Receipt receipt = found->second;
    // Nothing to do when today is recorded, a request is in flight, there is no session, or the
    // server refused this event in the present run.
    if (receipt.recorded || task || !session || rejected.contains(receipt.eventId)) return;
    // The retry timer is still pending and will come back here.
    if (retryNotBefore && *retryNotBefore > Platform::WallNow()) return;
    // The identifier must be on disk before it is sent; otherwise a restart could make a second
    // one for the same day and the day would be counted twice.
    if (!Synchronize()) {
      ZolmarenLog("[Zolmaren Screen][Usage] unable to save MacHost ID; retrying in 5s");
      // A failed save leaves the receipt's `attempts` as it is.
      ScheduleRetry(5, day->text);
      return;
    }
    const nlohmann::json body = {{"count", 1}, {"eventId", receipt.eventId}};
    ZolmarenLog("[Zolmaren Screen][Usage] sending MacHost day=%@ id=%@", day->text, receipt.eventId);
    std::weak_ptr<Impl> weak = weak_from_this();
    const uint64_t sentGeneration = generation;
    const std::string dayText = day->text;
    const std::string id = receipt.eventId;
    task = session->Start(UsageDetail::UsageRequest(baseURL, "mac-host", body.dump()),
                          [weak, dayText, id, sentGeneration](Platform::HttpResult result) {
                            auto self = weak.lock();
                            if (!self) return;
                            PostWeakly<Impl>(self, [dayText, id, sentGeneration, result = std::move(result)](Impl& impl) {
                              // An answer from an earlier run must not clear the `task` of the
                              // present one.
                              if (!impl.running || impl.generation != sentGeneration) return;
                              // Cleared before CompleteDay, which may call CheckCurrentDayAndSend,
                              // and that sends nothing while `task` is set.
                              impl.task.reset();
                              impl.CompleteDay(dayText, id, result);
                            });
                          });
  }

  void CompleteDay(const std::string& day, const std::string& id, const Platform::HttpResult& result) {
    auto receipts = Reports();
    auto found = receipts.find(day);
    // The receipt may have been dropped or replaced while the request was out; then there is
    // nothing to mark, and today is looked at instead.
    if (found == receipts.end() || found->second.eventId != id) {
      CheckCurrentDayAndSend();
      return;
    }
    const long status = UsageDetail::StatusOf(result);
    const Outcome outcome = UsageDetail::ClassifyOutcome(result);
    double delay = 0;
    switch (outcome) {
      case Outcome::Success: {
        found->second.recorded = true;
        WriteReports(receipts);
        const bool saved = Synchronize();
        ZolmarenLog("[Zolmaren Screen][Usage] recorded MacHost day=%@ id=%@ status=%ld receiptSaved=%@", day, id,
                    status, saved);
        // The day may have turned while the request was out. If it has not, the check stops at the
        // recorded receipt.
        CheckCurrentDayAndSend();
        return;
      }
      case Outcome::Rejected:
        // Held in memory and not in the receipt, so the refusal does not outlast this run.
        rejected.insert(id);
        break;
      case Outcome::Retryable:
        found->second.attempts = std::min(found->second.attempts + 1, 7);
        // Storing the count lets the back-off carry on after a restart: a stored 2 becomes 3 at
        // the next failure and waits 20 s.
        WriteReports(receipts);
        delay = UsageDetail::RetryDelaySeconds(found->second.attempts, UsageDetail::RetryAfterSeconds(result));
        break;
    }
    ZolmarenLog("[Zolmaren Screen][Usage] MacHost failed day=%@ id=%@ status=%ld error=%@ retry=%@ delay=%.0fs", day,
                id, status, UsageDetail::ErrorTextOf(result), outcome == Outcome::Rejected ? "next-launch" : "YES",
                delay);
    const auto today = ReportingDay();
    // Once the day has turned, the failed event is left behind, since the check looks at today's
    // receipt alone.
    if (today && today->text != day) {
      CheckCurrentDayAndSend();
    } else if (outcome == Outcome::Retryable) {
      ScheduleRetry(delay, day);
    }
  }

  void ScheduleRetry(double seconds, const std::string& day) {
    // Recorded so that CheckCurrentDayAndSend can drop this wait when the day changes.
    retryDay = day;
    retryNotBefore = Platform::WallNow() + Seconds(seconds);
    // Only the newest timer matches this number; one set earlier finds a higher value and returns.
    const uint64_t sequence = ++retrySequence;
    const uint64_t scheduledGeneration = generation;
    AfterDelayWeakly<Impl>(shared_from_this(), seconds, [sequence, scheduledGeneration](Impl& impl) {
      if (!impl.running || impl.generation != scheduledGeneration || impl.retrySequence != sequence) return;
      impl.retryDay.reset();
      // Cleared before the check, which would otherwise return early if the wall clock had been
      // set back during the wait.
      impl.retryNotBefore.reset();
      impl.CheckCurrentDayAndSend();
    });
  }

  Platform::UserDefaults& defaults;
  const std::string baseURL;
  const Platform::HttpSessionConfiguration sessionConfiguration;
  UsageReporterEnvironment environment;
  bool running = false;
  bool closed = false;  // the handle is gone
  bool zoneMissingLogged = false;
  // Non-null while a request of the current run awaits its answer.
  std::shared_ptr<Platform::HttpTask> task;
  uint64_t generation = 0;
  uint64_t retrySequence = 0;
  uint64_t dayTimerSerial = 0;
  // Set and cleared together with `retryDay`: either both hold a value or neither does.
  std::optional<Platform::WallTime> retryNotBefore;
  std::optional<std::string> retryDay;
  std::set<std::string> rejected;
  Platform::SerialQueue queue{std::string(Platform::BundleInfo::kIdentifier) + ".mac-host-reporter",
                              Platform::QueuePriority::Utility};
  std::unique_ptr<Platform::DayChangeObserver> observer;
  std::unique_ptr<Platform::HttpSession> session;
};

ZolmarenScreenMacHostReporter::ZolmarenScreenMacHostReporter()
    : ZolmarenScreenMacHostReporter(Platform::UserDefaults::Standard(), UsageSessionConfiguration{}) {}

ZolmarenScreenMacHostReporter::ZolmarenScreenMacHostReporter(Platform::UserDefaults& defaults,
                                                             UsageSessionConfiguration configuration,
                                                             UsageReporterEnvironment environment)
    : impl_(std::make_shared<Impl>(defaults, std::move(configuration), std::move(environment))) {}

ZolmarenScreenMacHostReporter::~ZolmarenScreenMacHostReporter() { UsageDetail::CloseAndRelease(impl_); }

void ZolmarenScreenMacHostReporter::Start() {
  PostWeakly<Impl>(impl_, [](Impl& impl) { impl.Start(); });
}

void ZolmarenScreenMacHostReporter::Stop() {
  PostWeakly<Impl>(impl_, [](Impl& impl) { impl.Stop(); });
}

void ZolmarenScreenMacHostReporter::DayMayHaveChanged() {
  // Before Start or after Stop this has no effect, as the check returns when the reporter is not
  // running.
  PostWeakly<Impl>(impl_, [](Impl& impl) { impl.CheckCurrentDayAndSend(); });
}

// Returns after the work queued so far has run, without waiting for timers or for a request in
// flight.
void ZolmarenScreenMacHostReporter::Flush() { impl_->queue.Sync([] {}); }

}  // namespace ZolmarenScreen
