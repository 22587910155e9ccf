#pragma once
// Fakes at every seam of the application delegate, all writing into one
// journal so a test can read the order of calls across them, and a fixture
// that launches a delegate over them on a main queue bound to the test thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/ZolmarenScreenAppDelegate.h"
#include "app/ZolmarenScreenAppDelegateImpl.h"
#include "platform/MainQueue.h"
#include "platform/SystemLog.h"
#include "platform/UserDefaults.h"
#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::Testing {

using namespace std::chrono_literals;

class Journal {
 public:
  void Add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> Entries(const std::string& prefix = {}) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& entry : entries_) {
      if (entry.rfind(prefix, 0) == 0) out.push_back(entry);
    }
    return out;
  }
  size_t Count(const std::string& entry) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count(entries_.begin(), entries_.end(), entry));
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// The system log lines (every log line goes there too), with the day files in
// a scratch folder.
class AppLogCapture {
 public:
  AppLogCapture() : logHome_("XDG_DATA_HOME", dir_.Path().string()) {
    Platform::SetSystemLogSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~AppLogCapture() { Platform::SetSystemLogSinkForTesting({}); }
  std::vector<std::string> Lines(std::string_view containing = {}) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      if (line.find(containing) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  bool Has(std::string_view containing) const { return !Lines(containing).empty(); }
  void Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  const std::filesystem::path& Home() const { return dir_.Path(); }

 private:
  TempDir dir_;
  ScopedEnv logHome_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Shared state of the fakes; the test changes it between events.
struct FakeWorld {
  Journal journal;
  // Share manager.
  App::NetworkStatus reportOnInitialize = App::NetworkStatus::Ready;  // or Failed
  bool reportSynchronously = true;
  uint16_t tcpPort = 40000;
  bool startResult = true;
  int32_t lastStartFailure = 0;
  // A start's result comes inside the call, unless starts are held: then it
  // waits, as the share manager's does, until FinishHeldStart. A stop or a
  // newer start drops a held one, whose result then never comes.
  bool holdStarts = false;
  App::ShareStartCompletion heldStart;
  bool sending = false;
  bool receiving = false;
  bool mirrorPending = false;
  App::NetworkStatus status = App::NetworkStatus::Stopped;
  std::weak_ptr<App::ShareControlListener> shareListener;
  std::optional<App::ShareScreenConfig> lastConfig;
  std::optional<App::NetworkEndpoint> lastTarget;
  std::vector<App::KnownDevice> knownDevices;  // the last list the share manager was told
  size_t knownDeviceLists = 0;
  // Discovery.
  bool discoveryRunning = false;
  std::function<void()> onDiscoveryStop;
  std::optional<Network::BonjourDiscoveryConfig> lastDiscoveryConfig;
  std::weak_ptr<Network::BonjourDiscoveryListener> discoveryListener;
  // Machine.
  bool lidClosed = false;
  App::DisplayResolution resolution{2560, 1600};
  std::string prettyName = "Studio";
  std::string hostName = "studio-host";
  bool screenCapture = true;
  bool postEvent = false;
  std::vector<std::string> wifiInterfaces = {"wlan0"};
  std::function<void(Platform::SystemPowerEvent)> powerHandler;
  std::function<void(const Platform::NetworkPath&)> pathHandler;
  Platform::AutostartStatus loginStatus = Platform::AutostartStatus::Enabled;
  Platform::AutostartStatus loginStatusAfterRegister = Platform::AutostartStatus::Enabled;
  bool registerResult = true;
  std::vector<Platform::AlertSpec> alerts;
  bool alertsShown = true;  // false: as without a display
  std::vector<std::string> openedURIs;
  bool canCompose = true;
  std::vector<Platform::EmailDraft> drafts;
  std::optional<std::filesystem::path> logFolder;
  std::vector<std::pair<std::string, std::string>> notifications;  // summary, body
  // Status item.
  bool hasTray = true;
  std::vector<Platform::StatusMenuEntry> menu;
  size_t menuPublications = 0;
  std::string toolTip;
  Platform::IconImage image;
  std::string iconName;
  size_t imageSets = 0;
  Platform::StatusItemHandlers trayHandlers;
  std::map<std::string, int> windowsBuilt;  // title -> builds
  std::map<std::string, std::vector<std::string>> windowButtons;  // title -> its buttons' titles, last build
  std::map<std::string, int> windowsShown;
  std::map<std::string, int> windowsClosed;
  std::map<std::string, std::string> labels;  // label id -> text
  std::map<std::string, std::string> buttonTitles;  // button id -> title
  std::function<void(Platform::UpdateChecker::Handlers)> updaterCreated;
  std::string feedURL = "https://updates.test/feed.json";  // empty: a build without an update feed

  void ReportStatus(App::NetworkStatus next, const std::string& message) {
    status = next;
    if (auto listener = shareListener.lock()) listener->OnNetworkStatusChanged(next, message);
  }
  std::shared_ptr<App::ShareControlListener> ShareListener() const { return shareListener.lock(); }
  // Ends the held start with startResult and lastStartFailure; false when none is held.
  bool FinishHeldStart() {
    auto done = std::move(heldStart);
    heldStart = nullptr;
    if (!done) return false;
    done(startResult, App::ShareStartFailure(lastStartFailure));
    return true;
  }
  void Start(App::ShareStartCompletion done) {
    heldStart = nullptr;
    if (holdStarts) {
      heldStart = std::move(done);
    } else if (done) {
      done(startResult, App::ShareStartFailure(lastStartFailure));
    }
  }
};

class FakeShareControl final : public App::ShareControl {
 public:
  explicit FakeShareControl(FakeWorld* world) : w_(world) { w_->journal.Add("share.create"); }
  ~FakeShareControl() override { w_->journal.Add("share.destroy"); }
  void SetListener(const std::shared_ptr<App::ShareControlListener>& listener) override {
    w_->journal.Add(listener ? "share.SetListener" : "share.SetListener(empty)");
    w_->shareListener = listener;
  }
  bool InitializeNetwork(const App::NetworkStartupConfig&) override {
    w_->journal.Add("share.InitializeNetwork");
    w_->ReportStatus(App::NetworkStatus::Starting, "Network starting");
    w_->ReportStatus(w_->reportOnInitialize,
                     w_->reportOnInitialize == App::NetworkStatus::Ready ? "Network ready" : "Network failed to start");
    return w_->reportOnInitialize == App::NetworkStatus::Ready;
  }
  void UninitializeNetwork() override {
    w_->journal.Add("share.UninitializeNetwork");
    w_->sending = w_->receiving = false;
    w_->ReportStatus(App::NetworkStatus::Stopped, "Network stopped");
  }
  App::NetworkStatus GetNetworkStatus() const override { return w_->status; }
  uint16_t LocalTcpPort() const override { return w_->status == App::NetworkStatus::Ready ? w_->tcpPort : 0; }
  void StartShareScreenTo(const App::NetworkEndpoint& endpoint, uint16_t, const App::ShareScreenConfig& config,
                          App::ShareStartCompletion done) override {
    w_->journal.Add("share.StartShareScreenTo");
    w_->lastTarget = endpoint;
    w_->lastConfig = config;
    w_->Start(std::move(done));
  }
  void StartMirrorScreenTo(const App::NetworkEndpoint& endpoint, uint16_t, const App::ShareScreenConfig& config,
                           App::ShareStartCompletion done) override {
    w_->journal.Add("share.StartMirrorScreenTo");
    w_->lastTarget = endpoint;
    w_->lastConfig = config;
    w_->Start(std::move(done));
  }
  void StopShareScreen() override {
    w_->journal.Add("share.StopShareScreen");
    w_->sending = w_->receiving = false;
    w_->heldStart = nullptr;
  }
  bool IsShareScreenSending() const override { return w_->sending; }
  bool IsShareScreenReceiving() const override { return w_->receiving; }
  bool IsMirrorScreenStartPending() const override { return w_->mirrorPending; }
  App::ShareStartFailure LastShareScreenStartFailure() const override {
    return App::ShareStartFailure(w_->lastStartFailure);
  }
  void SetVideoInfoEnabled(bool enabled) override {
    w_->journal.Add(std::string("share.SetVideoInfoEnabled ") + (enabled ? "YES" : "NO"));
  }
  void SetPerformancePriorityEnabled(bool enabled) override {
    w_->journal.Add(std::string("share.SetPerformancePriorityEnabled ") + (enabled ? "YES" : "NO"));
  }
  void PrepareVideoCapabilities(uint32_t displayWidth, uint32_t displayHeight) override {
    w_->journal.Add("share.PrepareVideoCapabilities " + std::to_string(displayWidth) + "x" +
                    std::to_string(displayHeight));
  }
  void PrepareExtendVideoCapabilities(uint32_t width, uint32_t height) override {
    w_->journal.Add("share.PrepareExtendVideoCapabilities " + std::to_string(width) + "x" + std::to_string(height));
  }
  void SetKnownDevices(std::vector<App::KnownDevice> devices) override {
    w_->knownDevices = std::move(devices);
    ++w_->knownDeviceLists;
  }

 private:
  FakeWorld* w_;
};

class FakeDiscoveryControl final : public App::DiscoveryControl {
 public:
  explicit FakeDiscoveryControl(FakeWorld* world) : w_(world) { w_->journal.Add("discovery.create"); }
  ~FakeDiscoveryControl() override { w_->journal.Add("discovery.destroy"); }
  void SetListener(const std::shared_ptr<Network::BonjourDiscoveryListener>& listener) override {
    w_->journal.Add(listener ? "discovery.SetListener" : "discovery.SetListener(empty)");
    w_->discoveryListener = listener;
  }
  void Start(const Network::BonjourDiscoveryConfig& config) override {
    w_->journal.Add("discovery.Start");
    w_->lastDiscoveryConfig = config;
    w_->discoveryRunning = true;
  }
  void Stop() override {
    if (w_->onDiscoveryStop) w_->onDiscoveryStop();
    w_->journal.Add("discovery.Stop");
    w_->discoveryRunning = false;
  }
  void Refresh(const std::string& reason, bool force) override {
    w_->journal.Add("discovery.Refresh " + reason + (force ? " force" : " noforce"));
  }
  void UpdateLocalDevice(uint32_t width, uint32_t height, uint32_t osType) override {
    w_->journal.Add("discovery.UpdateLocalDevice " + std::to_string(width) + "x" + std::to_string(height) + " " +
                    std::to_string(osType));
  }
  void CooldownDevice(const std::string& id, double seconds, const std::string& reason) override {
    w_->journal.Add("discovery.CooldownDevice " + id + " " + std::to_string(static_cast<int>(seconds)) + " " + reason);
  }
  bool IsRunning() const override { return w_->discoveryRunning; }

 private:
  FakeWorld* w_;
};

class FakeUsage final : public App::UsageReporting {
 public:
  explicit FakeUsage(FakeWorld* world) : w_(world) {}
  void StartReporters() override { w_->journal.Add("usage.StartReporters"); }
  void StopReporters() override { w_->journal.Add("usage.StopReporters"); }
  void ReportSuccessfulConnectionToOSType(uint32_t osType) override {
    w_->journal.Add("usage.ReportSuccessfulConnection " + std::to_string(osType));
  }
  void SendExtendScreenStartedSignal() override { w_->journal.Add("usage.ExtendSignal"); }
  void SendMirrorScreenStartedSignal() override { w_->journal.Add("usage.MirrorSignal"); }

 private:
  FakeWorld* w_;
};

class FakeObserver final : public Platform::SystemPowerObserver, public Platform::NetworkPathMonitor {
 public:
  FakeObserver(FakeWorld* world, std::string name) : w_(world), name_(std::move(name)) { w_->journal.Add(name_ + ".create"); }
  ~FakeObserver() override {
    w_->journal.Add(name_ + ".destroy");
    if (name_ == "power") w_->powerHandler = nullptr;
    if (name_ == "path") w_->pathHandler = nullptr;
  }

 private:
  FakeWorld* w_;
  std::string name_;
};

class FakeStatusItem final : public Platform::StatusItem {
 public:
  explicit FakeStatusItem(FakeWorld* world) : w_(world) { w_->journal.Add("statusItem.create"); }
  void SetImage(const Platform::IconImage& image, const std::string& iconName) override {
    w_->image = image;
    w_->iconName = iconName;
    ++w_->imageSets;
  }
  void SetToolTip(const std::string& text) override { w_->toolTip = text; }
  void SetMenu(const std::vector<Platform::StatusMenuEntry>& entries) override {
    w_->menu = entries;
    ++w_->menuPublications;
  }
  std::string Kind() const override { return "Fake"; }

 private:
  FakeWorld* w_;
};

class FakeWindow final : public Platform::FixedWindow {
 public:
  FakeWindow(FakeWorld* world, const Platform::WindowSpec& spec) : w_(world), spec_(spec) {
    ++w_->windowsBuilt[spec.title];
    w_->windowButtons[spec.title].clear();
    for (const auto& section : spec.sections) {
      for (const auto& button : section.buttons) {
        w_->windowButtons[spec.title].push_back(button.text);
        if (!button.id.empty()) w_->buttonTitles[button.id] = button.text;
      }
      for (const auto& element : section.texts) {
        if (!element.id.empty()) w_->labels[element.id] = element.text;
      }
    }
  }
  void SetLabelText(const std::string& id, const std::string& text) override { w_->labels[id] = text; }
  void SetButtonTitle(const std::string& id, const std::string& title, const std::string&) override {
    w_->buttonTitles[id] = title;
  }
  void Show() override { ++w_->windowsShown[spec_.title]; }
  void Close() override { ++w_->windowsClosed[spec_.title]; }
  const Platform::WindowSpec& Spec() const { return spec_; }

 private:
  FakeWorld* w_;
  Platform::WindowSpec spec_;
};

class FakeUpdater final : public Platform::UpdateChecker {
 public:
  explicit FakeUpdater(FakeWorld* world) : w_(world) { w_->journal.Add("updater.create"); }
  void CheckForUpdates(bool userInitiated) override {
    w_->journal.Add(userInitiated ? "updater.check user" : "updater.check background");
  }
  std::string FeedURL() const override { return w_->feedURL; }

 private:
  FakeWorld* w_;
};

inline App::AppEnvironment MakeFakeEnvironment(FakeWorld* w, Platform::UserDefaults* defaults) {
  App::AppEnvironment env;
  env.userDefaults = defaults;
  env.makeShareControl = [w] { return std::make_unique<FakeShareControl>(w); };
  env.makeDiscoveryControl = [w] { return std::make_unique<FakeDiscoveryControl>(w); };
  env.makeUsageReporting = [w] {
    w->journal.Add("usage.create");
    return std::make_unique<FakeUsage>(w);
  };
  env.makePowerObserver = [w](std::function<void(Platform::SystemPowerEvent)> handler) {
    w->powerHandler = std::move(handler);
    return std::make_unique<FakeObserver>(w, "power");
  };
  env.isLidClosed = [w] { return w->lidClosed; };
  env.makePathMonitor = [w](std::function<void(const Platform::NetworkPath&)> handler) {
    w->pathHandler = std::move(handler);
    return std::make_unique<FakeObserver>(w, "path");
  };
  env.isWiFiInterfaceName = [w](const std::string& name) {
    return std::find(w->wifiInterfaces.begin(), w->wifiInterfaces.end(), name) != w->wifiInterfaces.end();
  };
  env.mainScreenResolution = [w] { return w->resolution; };
  env.localizedHostName = [w] { return w->prettyName; };
  env.hostName = [w] { return w->hostName; };
  env.randomSeed = [] { return 12345u; };
  env.makeStatusItem = [w](Platform::StatusItemHandlers handlers) -> std::unique_ptr<Platform::StatusItem> {
    if (!w->hasTray) return nullptr;
    w->trayHandlers = std::move(handlers);
    return std::make_unique<FakeStatusItem>(w);
  };
  env.runModalAlert = [w](const Platform::AlertSpec& alert) {
    w->journal.Add("alert " + alert.message);
    w->alerts.push_back(alert);
    return w->alertsShown;
  };
  env.menuPublicationInterval = std::chrono::milliseconds(0);  // every change at once; coalescing has its own test
  env.makeWindow = [w](const Platform::WindowSpec& spec) { return std::make_unique<FakeWindow>(w, spec); };
  env.preflightScreenCapture = [w] { return w->screenCapture; };
  env.preflightPostEvent = [w] { return w->postEvent; };
  env.openURI = [w](const std::string& uri) {
    w->openedURIs.push_back(uri);
    return true;
  };
  env.canComposeEmail = [w] { return w->canCompose; };
  env.composeEmail = [w](const Platform::EmailDraft& draft) {
    w->drafts.push_back(draft);
    return true;
  };
  env.logDirectory = [w] { return w->logFolder; };
  env.showNotification = [w](const std::string& summary, const std::string& body) {
    w->notifications.emplace_back(summary, body);
    return true;
  };
  env.loginItemStatus = [w] {
    w->journal.Add("login.status");
    return w->loginStatus;
  };
  env.registerLoginItem = [w](std::string* error) {
    w->journal.Add("login.register");
    w->loginStatus = w->loginStatusAfterRegister;
    if (!w->registerResult) *error = "refused";
    return w->registerResult;
  };
  env.openLoginItemsSettings = [w] { w->journal.Add("login.openSettings"); };
  env.makeUpdateChecker = [w](Platform::UpdateChecker::Handlers handlers) {
    if (w->updaterCreated) w->updaterCreated(handlers);
    return std::make_unique<FakeUpdater>(w);
  };
  env.requestTermination = [w] { w->journal.Add("app.requestTermination"); };
  env.appVersion = "3.2.0";
  env.appBuild = "320";
  return env;
}

// A device as the discovery manager reports it.
inline Network::BonjourDiscoveryDevice Device(std::string id, std::string name, uint32_t osType = 1,
                                              std::string address = "fe80::1", uint16_t port = 5000,
                                              std::string interfaceName = "eth0", uint32_t width = 1920,
                                              uint32_t height = 1080) {
  Network::BonjourDiscoveryDevice device;
  device.id = std::move(id);
  device.name = std::move(name);
  device.serviceName = "Zolmaren Screen-" + device.id.substr(0, std::min<size_t>(8, device.id.size()));
  Network::BonjourDiscoveryEndpoint endpoint;
  endpoint.address = std::move(address);
  endpoint.port = port;
  endpoint.scopeId = 2;
  endpoint.interfaceName = std::move(interfaceName);
  device.endpoints = {endpoint};
  device.activeEndpoint = endpoint;
  device.width = width;
  device.height = height;
  device.osType = osType;
  device.reachable = true;
  return device;
}

class AppFixture : public ::testing::Test {
 public:
  AppFixture() : defaults_(scratch_.Path() / "defaults.json") { Platform::BindMainQueueToCurrentThread(); }
  ~AppFixture() override {
    if (delegate_ && launched_) {
      delegate_->ApplicationWillTerminate();
      delegate_.reset();
      Settle();
    }
  }

  // `adjust` changes the fake environment before the delegate takes it.
  void Launch(const std::function<void(App::AppEnvironment&)>& adjust = nullptr) {
    App::AppEnvironment environment = MakeFakeEnvironment(&world_, &defaults_);
    if (adjust) adjust(environment);
    delegate_ = std::make_unique<App::ZolmarenScreenAppDelegate>(std::move(environment));
    delegate_->ApplicationDidFinishLaunching();
    launched_ = true;
    Settle();
  }
  void Terminate() {
    delegate_->ApplicationWillTerminate();
    launched_ = false;
  }
  // Runs what the delegate posted to the main queue.
  // Each round runs everything posted before its marker, including what the
  // previous round posted.
  void Settle() {
    for (int i = 0; i < 6; ++i) {
      auto done = std::make_shared<bool>(false);
      Platform::PostToMainQueue([done] { *done = true; });
      Platform::PumpMainQueueUntil([done] { return *done; }, 30s);
    }
  }
  App::ZolmarenScreenAppDelegateImpl& D() { return delegate_->Impl(); }
  void Power(Platform::SystemPowerEvent event) {
    ASSERT_TRUE(world_.powerHandler);
    world_.powerHandler(event);
    Settle();
  }
  void Path(Platform::NetworkPathStatus status, bool wifi = false, bool wired = true) {
    ASSERT_TRUE(world_.pathHandler);
    world_.pathHandler(Platform::NetworkPath{status, wifi, wired});
    Settle();
  }
  void Devices(const std::vector<Network::BonjourDiscoveryDevice>& devices) {
    auto listener = world_.discoveryListener.lock();
    ASSERT_TRUE(listener);
    listener->OnBonjourDevicesChanged(devices);
    Settle();
  }
  // Titles of the published menu, submenus as "  title".
  std::vector<std::string> MenuTitles() const {
    std::vector<std::string> titles;
    for (const auto& entry : world_.menu) {
      titles.push_back(entry.separator ? "---" : entry.title);
      for (const auto& sub : entry.submenu) titles.push_back("  " + sub.title);
    }
    return titles;
  }
  const Platform::StatusMenuEntry* MenuEntry(const std::string& title) const {
    for (const auto& entry : world_.menu) {
      if (entry.title == title) return &entry;
      for (const auto& sub : entry.submenu) {
        if (sub.title == title) return &sub;
      }
    }
    return nullptr;
  }
  std::string Header() const { return world_.menu.size() > 2 ? world_.menu[2].title : ""; }

  AppLogCapture log_;
  TempDir scratch_;
  Platform::UserDefaults defaults_;
  FakeWorld world_;
  std::unique_ptr<App::ZolmarenScreenAppDelegate> delegate_;
  bool launched_ = false;
};

}  // namespace ZolmarenScreen::Testing
