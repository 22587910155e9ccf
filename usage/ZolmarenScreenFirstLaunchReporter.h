#pragma once
// Reports the first launch of this installation to the usage server, once:
// the first run makes an identifier, stores it, and posts it until the server
// accepts it; after that nothing is sent, in this run or any later one.
// Redirects are followed. Every method returns at once; the work runs on the
// reporter's own serial queue. Started at launch and stopped at termination;
// a stopped reporter is not started again.

#include <memory>

#include "usage/UsageReporting.h"

namespace ZolmarenScreen::Platform {
class UserDefaults;
}

namespace ZolmarenScreen {

// {"eventId": identifier, "recorded": boolean}
inline constexpr std::string_view kFirstLaunchStateDefaultsKey = "ZMScreenFirstLaunchStateV1";

class ZolmarenScreenFirstLaunchReporter {
 public:
  ZolmarenScreenFirstLaunchReporter();
  // `defaults` must outlive the reporter.
  ZolmarenScreenFirstLaunchReporter(Platform::UserDefaults& defaults, UsageSessionConfiguration configuration,
                                    UsageReporterEnvironment environment = {});
  ~ZolmarenScreenFirstLaunchReporter();
  ZolmarenScreenFirstLaunchReporter(const ZolmarenScreenFirstLaunchReporter&) = delete;
  ZolmarenScreenFirstLaunchReporter& operator=(const ZolmarenScreenFirstLaunchReporter&) = delete;

  void Start();
  void Stop();

  // Returns once the work posted before it has run (tests, orderly ends).
  void Flush();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ZolmarenScreen
