#pragma once
// Per-user folders and the bundle's fixed facts.

#include <filesystem>
#include <optional>
#include <string_view>

namespace ZolmarenScreen::Platform {

// The user's data folder ($XDG_DATA_HOME, else ~/.local/share): the place of
// per-user application support folders. None when no home folder is known.
std::optional<std::filesystem::path> UserApplicationSupportDirectory();

// The user's configuration folder ($XDG_CONFIG_HOME, else ~/.config).
std::optional<std::filesystem::path> UserConfigDirectory();

// The user's autostart folder ($XDG_CONFIG_HOME/autostart).
std::optional<std::filesystem::path> UserAutostartDirectory();

// The folder name shared by the application's support and configuration data.
inline constexpr std::string_view kApplicationFolderName = "Zolmaren Screen";

// The application's own support folder: UserApplicationSupportDirectory()/"Zolmaren Screen".
std::optional<std::filesystem::path> ApplicationSupportDirectory();

// Bundle information, fixed when the program is built.
struct BundleInfo {
  static constexpr std::string_view kIdentifier = "bundle.zolmaren.screen";
  static constexpr std::string_view kLoginHelperIdentifier = "bundle.zolmaren.screen.loginhelper";
  static constexpr std::string_view kName = "Zolmaren Screen";
  static constexpr std::string_view kExecutableName = "ZolmarenScreen";
  static constexpr std::string_view kShortVersion = "3.2.0";
  static constexpr std::string_view kBuildVersion = "320";
  // Where update checks look; empty disables them.
  static constexpr std::string_view kUpdateFeedURL = "";
};

// The running program's own executable file.
std::optional<std::filesystem::path> CurrentExecutablePath();

}  // namespace ZolmarenScreen::Platform
