#pragma once
// Reports each reporting day on which the application runs: one event per
// calendar day in the fixed zone "Asia/Taipei", whatever the machine's own
// zone. A timer at the next day boundary and the machine's clock, time-zone
// and wake notifications start each new day's event; each event is posted
// until the server accepts it, retries bound to their day. Every method
// returns at once; the work runs on the reporter's own serial queue.

#include <memory>

#include "usage/UsageReporting.h"

namespace ZolmarenScreen::Platform {
class UserDefaults;
}

namespace ZolmarenScreen {

// {"yyyy-MM-dd": {"eventId", "recorded", "attempts"}}
inline constexpr std::string_view kMacHostReportsDefaultsKey = "ZMScreenMacHostReportsV1";
inline constexpr std::string_view kMacHostTimeZone = "Asia/Taipei";
// Receipts of days further back than this are dropped when the receipts are
// written: they can never be sent again, and one is added every day.
inline constexpr int kMacHostReceiptDays = 62;

class ZolmarenScreenMacHostReporter {
 public:
  ZolmarenScreenMacHostReporter();
  // `defaults` must outlive the reporter.
  ZolmarenScreenMacHostReporter(Platform::UserDefaults& defaults, UsageSessionConfiguration configuration,
                                UsageReporterEnvironment environment = {});
  ~ZolmarenScreenMacHostReporter();
  ZolmarenScreenMacHostReporter(const ZolmarenScreenMacHostReporter&) = delete;
  ZolmarenScreenMacHostReporter& operator=(const ZolmarenScreenMacHostReporter&) = delete;

  // Starts reporting; on a running reporter, only checks the day again.
  void Start();
  void Stop();
  // Checks whether a new reporting day began. The application calls it when
  // its menu opens; the reporter itself watches the clock, the time zone and
  // wake from sleep.
  void DayMayHaveChanged();

  // Returns once the work posted before it has run (tests, orderly ends).
  void Flush();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ZolmarenScreen
