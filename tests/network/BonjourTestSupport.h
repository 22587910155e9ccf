#pragma once
// Small helpers of the discovery tests: captured log lines, a listener that
// keeps what it was given, and a scheduler whose delayed tasks run when the
// test says so.

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "network/BonjourDiscoveryTypes.h"
#include "platform/SystemLog.h"
#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::Testing {

class LogCapture {
 public:
  LogCapture() : logHome_("XDG_DATA_HOME", dir_.Path().string()) {
    Platform::SetSystemLogSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { Platform::SetSystemLogSinkForTesting({}); }

  std::vector<std::string> Lines(std::string_view containing = {}) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      if (line.find(containing) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  size_t Count(std::string_view containing) const { return Lines(containing).size(); }
  bool Has(std::string_view containing) const { return Count(containing) > 0; }
  void Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  TempDir dir_;
  ScopedEnv logHome_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class RecordingListener : public Network::BonjourDiscoveryListener {
 public:
  void OnBonjourDevicesChanged(const std::vector<Network::BonjourDiscoveryDevice>& devices) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(devices);
  }
  size_t Calls() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }
  std::vector<Network::BonjourDiscoveryDevice> Last() const {
    std::lock_guard lock(mutex_);
    return calls_.empty() ? std::vector<Network::BonjourDiscoveryDevice>{} : calls_.back();
  }
  void OnBonjourServiceAvailabilityChanged(bool available, const std::string& error) override {
    std::lock_guard lock(mutex_);
    availability_.push_back(available ? "available" : "unavailable: " + error);
  }
  // "available" or "unavailable: <error>", one per report.
  std::vector<std::string> Availability() const {
    std::lock_guard lock(mutex_);
    return availability_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<Network::BonjourDiscoveryDevice>> calls_;
  std::vector<std::string> availability_;
};

// Delayed main-queue work that waits for the test.
class ManualScheduler {
 public:
  struct Item {
    std::chrono::nanoseconds delay;
    std::function<void()> task;
  };
  std::function<void(std::chrono::nanoseconds, std::function<void()>)> Function() {
    return [this](std::chrono::nanoseconds delay, std::function<void()> task) {
      items_.push_back({delay, std::move(task)});
    };
  }
  size_t Pending() const { return items_.size(); }
  std::chrono::nanoseconds NextDelay() const { return items_.front().delay; }
  // Runs the oldest task; false when none waits.
  bool RunNext() {
    if (items_.empty()) return false;
    Item item = std::move(items_.front());
    items_.erase(items_.begin());
    item.task();
    return true;
  }

 private:
  std::vector<Item> items_;
};

}  // namespace ZolmarenScreen::Testing
