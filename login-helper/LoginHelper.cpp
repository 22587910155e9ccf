#include "login-helper/LoginHelper.h"

#include "log/ZolmarenLog.h"
#include "platform/Applications.h"
#include "platform/Paths.h"

namespace ZolmarenScreen::LoginHelper {

LoginHelperEnvironment LoginHelperEnvironment::Machine() {
  LoginHelperEnvironment environment;
  environment.mainApplicationRunning = [] {
    // The application owns its identifier on the session bus for as long as it
    // runs; its instance lock is never touched here, so that a starting
    // application never finds it taken by the helper.
    return Platform::IsApplicationRunning(kMainBundleIdentifier, kMainExecutableName);
  };
  environment.ownExecutable = [] { return Platform::CurrentExecutablePath(); };
  environment.bundleIdentifierAt = [](const std::filesystem::path& bundle) {
    return Platform::BundleIdentifierAt(bundle);
  };
  environment.openApplication = [](const std::filesystem::path& executable) {
    // Its result is neither awaited nor examined.
    Platform::OpenApplicationDetached(executable);
  };
  return environment;
}

int RunLoginHelper(const LoginHelperEnvironment& environment) {
  if (environment.mainApplicationRunning()) {
    ZolmarenLog("[Zolmaren Screen][LoginHelper] main app already running");
    return 0;
  }
  const auto executable = environment.ownExecutable();
  if (!executable || executable->empty()) return 1;
  // The bundle is the folder the helper lies in.
  const std::filesystem::path bundle = executable->parent_path();
  if (bundle.empty() || bundle == *executable) return 1;
  const auto identifier = environment.bundleIdentifierAt(bundle);
  if (!identifier || *identifier != kMainBundleIdentifier) {
    ZolmarenLog("[Zolmaren Screen][LoginHelper] main app bundle not found url=%@ bundleId=%@", bundle.string(),
                identifier.value_or(""));
    return 1;
  }
  ZolmarenLog("[Zolmaren Screen][LoginHelper] launching main app url=%@", bundle.string());
  environment.openApplication(bundle / kMainExecutableName);
  return 0;
}

}  // namespace ZolmarenScreen::LoginHelper
