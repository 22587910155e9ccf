#pragma once
// The login helper: started at login in place of the application, it starts
// the application unless it already runs, and ends.
//
// The helper lies beside the application in the application's install folder
// (its bundle), whose manifest bundle.json names the bundle's identifier:
//   <prefix>/lib/zolmaren-screen/ZolmarenScreen
//   <prefix>/lib/zolmaren-screen/ZolmarenLoginHelper
//   <prefix>/lib/zolmaren-screen/bundle.json   {"identifier": "bundle.zolmaren.screen"}

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ZolmarenScreen::LoginHelper {

inline constexpr std::string_view kMainBundleIdentifier = "bundle.zolmaren.screen";
inline constexpr std::string_view kMainExecutableName = "ZolmarenScreen";

// What the helper takes from the machine; tests may put their own in.
struct LoginHelperEnvironment {
  std::function<bool()> mainApplicationRunning;
  std::function<std::optional<std::filesystem::path>()> ownExecutable;
  std::function<std::optional<std::string>(const std::filesystem::path& bundle)> bundleIdentifierAt;
  std::function<void(const std::filesystem::path& executable)> openApplication;

  // The machine's own.
  static LoginHelperEnvironment Machine();
};

// The whole of the helper's work; returns the exit status: 0 when the
// application was running or has been asked to start, 1 when it was not
// found beside the helper.
int RunLoginHelper(const LoginHelperEnvironment& environment);

}  // namespace ZolmarenScreen::LoginHelper
