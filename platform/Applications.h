#pragma once
// The programs of this system as the machine sees them: an installed bundle
// (a folder holding the programs and a small manifest naming the bundle's
// identifier), whether an application runs, and starting one.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ZolmarenScreen::Platform {

// The manifest in a bundle folder: {"identifier": "bundle.zolmaren.screen"}.
inline constexpr std::string_view kBundleManifestName = "bundle.json";

// The identifier in the manifest of `bundleFolder`; none when the manifest is
// missing, unreadable, not JSON, or has no text identifier.
std::optional<std::string> BundleIdentifierAt(const std::filesystem::path& bundleFolder);

// Whether the application runs: it owns `busName` on the session bus. Without
// a session bus: a process of this user runs an executable file named
// `executableName`.
bool IsApplicationRunning(std::string_view busName, std::string_view executableName);

// Starts `executable` detached from the caller: in a session of its own, with
// no descriptor of the caller's but /dev/null as its standard input, output
// and error, in the caller's environment. Does not wait for it; false when it
// could not be started at all.
bool OpenApplicationDetached(const std::filesystem::path& executable);

// The running application's name on the session bus, owned for the life of
// the object (on a connection of its own, which needs no main loop), so that
// IsApplicationRunning finds it. Without a session bus, or when another
// process owns the name, nothing is owned: Owned() says which.
class ApplicationBusName {
 public:
  static std::unique_ptr<ApplicationBusName> Own(std::string_view busName);
  virtual ~ApplicationBusName() = default;
  virtual bool Owned() const = 0;
};

}  // namespace ZolmarenScreen::Platform
