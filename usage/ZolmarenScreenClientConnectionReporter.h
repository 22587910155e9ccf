#pragma once
// Reports every successful Extend or Mirror start to the usage server, one
// event per start counted by the peer's platform. Events wait in an outbox in
// user defaults until the server accepts them, across launches; one request
// is in flight at a time, and failures back off up to five minutes.
//
// Every method returns at once; the work runs on the reporter's own serial
// queue. The application creates the reporter at launch, starts it, and stops
// it when it terminates; a stopped reporter is not started again.

#include <cstdint>
#include <memory>

#include "usage/UsageReporting.h"

namespace ZolmarenScreen::Platform {
class UserDefaults;
}

namespace ZolmarenScreen {

// The outbox's key in user defaults: {event id: {"metric", "attempts"}}.
inline constexpr std::string_view kClientReportsDefaultsKey = "ZMScreenClientReportsV1";
// The outbox keeps at most this many events: the oldest go first.
inline constexpr size_t kClientReportsOutboxLimit = 100;

class ZolmarenScreenClientConnectionReporter {
 public:
  // The standard user defaults and the usage server.
  ZolmarenScreenClientConnectionReporter();
  // `defaults` must outlive the reporter.
  ZolmarenScreenClientConnectionReporter(Platform::UserDefaults& defaults, UsageSessionConfiguration configuration,
                                         UsageReporterEnvironment environment = {});
  ~ZolmarenScreenClientConnectionReporter();
  ZolmarenScreenClientConnectionReporter(const ZolmarenScreenClientConnectionReporter&) = delete;
  ZolmarenScreenClientConnectionReporter& operator=(const ZolmarenScreenClientConnectionReporter&) = delete;

  void Start();
  // Cancels the request in flight; nothing of this run happens after it.
  void Stop();
  // One event for a successful start with a peer of platform `osType`.
  void ReportSuccessfulConnectionToOSType(uint32_t osType);

  // Returns once the work posted before it has run (tests, orderly ends).
  void Flush();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ZolmarenScreen
