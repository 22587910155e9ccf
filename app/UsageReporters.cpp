// The usage reporters of this build behind the application's usage seam.

#include "app/UsageReporting.h"
#include "usage/ZolmarenScreenClientConnectionReporter.h"
#include "usage/ZolmarenScreenFirstLaunchReporter.h"
#include "usage/ZolmarenScreenMacHostReporter.h"
#include "usage/ZolmarenScreenStartSignals.h"

namespace ZolmarenScreen::App {

namespace {

class Reporters final : public UsageReporting {
 public:
  void StartReporters() override {
    client_ = std::make_unique<ZolmarenScreenClientConnectionReporter>();
    client_->Start();
    firstLaunch_ = std::make_unique<ZolmarenScreenFirstLaunchReporter>();
    firstLaunch_->Start();
    macHost_ = std::make_unique<ZolmarenScreenMacHostReporter>();
    macHost_->Start();
  }
  void StopReporters() override {
    if (client_) client_->Stop();
    client_.reset();
    if (firstLaunch_) firstLaunch_->Stop();
    firstLaunch_.reset();
    if (macHost_) macHost_->Stop();
    macHost_.reset();
  }
  void ReportSuccessfulConnectionToOSType(uint32_t osType) override {
    if (client_) client_->ReportSuccessfulConnectionToOSType(osType);
  }
  void SendExtendScreenStartedSignal() override { ZolmarenScreen::SendExtendScreenStartedSignal(); }
  void SendMirrorScreenStartedSignal() override { ZolmarenScreen::SendMirrorScreenStartedSignal(); }

 private:
  std::unique_ptr<ZolmarenScreenClientConnectionReporter> client_;
  std::unique_ptr<ZolmarenScreenFirstLaunchReporter> firstLaunch_;
  std::unique_ptr<ZolmarenScreenMacHostReporter> macHost_;
};

}  // namespace

std::unique_ptr<UsageReporting> MakeUsageReporting() { return std::make_unique<Reporters>(); }

}  // namespace ZolmarenScreen::App
