#pragma once
// The usage reporters as the application drives them: created and started at
// launch, stopped at termination, told of every successful share start.

#include <cstdint>
#include <memory>

namespace ZolmarenScreen::App {

class UsageReporting {
 public:
  virtual ~UsageReporting() = default;
  // Creates and starts the client-connection, first-launch and host reporters, in that order.
  virtual void StartReporters() = 0;
  // Stops and releases them in the same order.
  virtual void StopReporters() = 0;
  virtual void ReportSuccessfulConnectionToOSType(uint32_t osType) = 0;
  virtual void SendExtendScreenStartedSignal() = 0;
  virtual void SendMirrorScreenStartedSignal() = 0;
};

// The reporters of this build.
std::unique_ptr<UsageReporting> MakeUsageReporting();

}  // namespace ZolmarenScreen::App
