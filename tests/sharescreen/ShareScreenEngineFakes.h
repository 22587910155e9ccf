#pragma once
// Recording fakes for the engine's seams, and a link that carries two
// engines' packets to each other on one thread, as the network would.
//
// Every fake writes what it is asked to do into one shared call log, as
// short lines ("display.Create 1920x1080 hiDPI=NO placement=1"), so a test
// reads the order of the steps in one place.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "network/Packet.h"
#include "platform/MainQueue.h"
#include "sharescreen/ShareScreenEnvironment.h"
#include "sharescreen/ShareScreenManager.h"
#include "sharescreen/ShareScreenWireFormats.h"

namespace ZolmarenScreen::ShareScreen::EngineTesting {

inline std::string Format(const char* format, auto... args) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, format, args...);
  return buffer;
}

class CallLog {
 public:
  void Add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The lines that begin with `prefix`, in order.
  std::vector<std::string> With(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_)
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
  }
  size_t Count(const std::string& prefix) const { return With(prefix).size(); }
  void Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// --- Media objects ---------------------------------------------------------------------

struct FakeDisplayState {
  std::atomic<uint32_t> nextId{100};
  std::atomic<uint32_t> current{0};  // the display that exists, 0 none
  std::atomic<int> created{0};
  std::atomic<int> removed{0};
  // The geometry a Create of (width, height, hiDPI) gives; empty fails the
  // Create. Default: exactly the size asked for.
  std::function<std::optional<MacVirtualDisplayGeometry>(uint32_t, uint32_t, bool)> geometryFor;
  std::mutex mutex;
  MacVirtualDisplayGeometry geometry;
};

inline MacVirtualDisplayGeometry ExactGeometry(uint32_t width, uint32_t height, bool hiDPI) {
  MacVirtualDisplayGeometry g;
  g.requestedWidth = g.modeWidth = hiDPI ? std::max(width / 2, 1u) : width;
  g.requestedHeight = g.modeHeight = hiDPI ? std::max(height / 2, 1u) : height;
  g.descriptorWidth = g.pixelWidth = g.captureWidth = width;
  g.descriptorHeight = g.pixelHeight = g.captureHeight = height;
  g.backingScale = hiDPI ? 2.0 : 1.0;
  g.exact = true;
  g.twoXPixelMode = hiDPI;
  g.useHiDPICapture = hiDPI;
  return g;
}

class FakeVirtualDisplay final : public EngineVirtualDisplay {
 public:
  FakeVirtualDisplay(std::shared_ptr<CallLog> log, std::shared_ptr<FakeDisplayState> state)
      : log_(std::move(log)), state_(std::move(state)) {}
  bool Create(uint32_t width, uint32_t height, bool hiDPI, VirtualDisplayPlacement placement) override {
    Remove();
    log_->Add(Format("display.Create %ux%u hiDPI=%s placement=%u", width, height, hiDPI ? "YES" : "NO",
                     uint32_t(placement)));
    auto geometry = state_->geometryFor ? state_->geometryFor(width, height, hiDPI)
                                        : std::optional(ExactGeometry(width, height, hiDPI));
    if (!geometry) return false;
    std::lock_guard lock(state_->mutex);
    state_->geometry = *geometry;
    state_->current = state_->nextId.fetch_add(1);
    state_->created++;
    return true;
  }
  void Remove() override {
    if (state_->current.exchange(0) == 0) return;
    state_->removed++;
    log_->Add("display.Remove");
  }
  uint32_t DisplayId() const override { return state_->current.load(); }
  MacVirtualDisplayGeometry Geometry() const override {
    std::lock_guard lock(state_->mutex);
    return state_->current.load() != 0 ? state_->geometry : MacVirtualDisplayGeometry{};
  }

 private:
  std::shared_ptr<CallLog> log_;
  std::shared_ptr<FakeDisplayState> state_;
};

struct FakeCaptureState {
  std::atomic<bool> failStart{false};
  std::atomic<bool> running{false};
  std::mutex mutex;
  EngineScreenCapture::FrameHandler handler;
};

class FakeScreenCapture final : public EngineScreenCapture {
 public:
  FakeScreenCapture(std::shared_ptr<CallLog> log, std::shared_ptr<FakeCaptureState> state)
      : log_(std::move(log)), state_(std::move(state)) {}
  void SetFrameHandler(FrameHandler handler) override {
    std::lock_guard lock(state_->mutex);
    state_->handler = std::move(handler);
  }
  bool Start(uint32_t displayId, uint32_t width, uint32_t height, uint32_t fps, bool showsCursor,
             uint32_t pixelFormat) override {
    const char format[5] = {char(pixelFormat >> 24), char(pixelFormat >> 16), char(pixelFormat >> 8),
                            char(pixelFormat), 0};
    log_->Add(Format("capture.Start display=%u %ux%u@%u cursor=%s format=%s", displayId, width, height, fps,
                     showsCursor ? "YES" : "NO", format));
    if (state_->failStart) return false;
    state_->running = true;
    return true;
  }
  void Stop() override {
    if (state_->running.exchange(false)) log_->Add("capture.Stop");
  }

 private:
  std::shared_ptr<CallLog> log_;
  std::shared_ptr<FakeCaptureState> state_;
};

// Delivers one captured surface of a size, as the capture queue would.
inline void DeliverCapturedFrame(FakeCaptureState& state, uint32_t width, uint32_t height, uint64_t timeUs) {
  EngineScreenCapture::FrameHandler handler;
  {
    std::lock_guard lock(state.mutex);
    handler = state.handler;
  }
  if (!state.running || !handler) return;
  handler(Platform::PixelBuffer::Create(Platform::PixelFormat::YUV420BiPlanarFullRange, int(width), int(height)),
          timeUs);
}

struct FakeCursorState {
  std::atomic<bool> failStart{false};
  std::atomic<bool> running{false};
  std::mutex mutex;
  EngineCursorTracker::StateHandler onState;
  EngineCursorTracker::ImageHandler onImage;
};

class FakeCursorTracker final : public EngineCursorTracker {
 public:
  FakeCursorTracker(std::shared_ptr<CallLog> log, std::shared_ptr<FakeCursorState> state)
      : log_(std::move(log)), state_(std::move(state)) {}
  bool Start(uint32_t displayId, StateHandler onState, ImageHandler onImage) override {
    log_->Add(Format("cursor.Start display=%u", displayId));
    if (state_->failStart) return false;
    std::lock_guard lock(state_->mutex);
    state_->onState = std::move(onState);
    state_->onImage = std::move(onImage);
    state_->running = true;
    return true;
  }
  void Stop() override {
    if (!state_->running.exchange(false)) return;
    log_->Add("cursor.Stop");
    std::lock_guard lock(state_->mutex);
    state_->onState = nullptr;
    state_->onImage = nullptr;
  }
  void RequestImageResend() override { log_->Add("cursor.RequestImageResend"); }

 private:
  std::shared_ptr<CallLog> log_;
  std::shared_ptr<FakeCursorState> state_;
};

struct FakeEncoderState {
  // Whether a Start of (codec, width, height, fps) succeeds; default yes.
  std::function<bool(ShareScreenCodec, uint32_t, uint32_t, uint32_t)> accepts;
  // Each Encode hands out an access unit of this many bytes (0: none).
  std::atomic<size_t> outputBytes{100};
  std::atomic<int> handlerChangesWhileRunning{0};
  std::atomic<int> keyFrameRequests{0};
  std::atomic<int> encodes{0};  // access units handed out
  std::atomic<int> running{0};  // sessions running, over both encoders
  // Called at the start of every Encode (on the encode worker's thread).
  std::function<void(uint64_t captureTime)> onEncode;
};

class FakeEncoder final : public EngineVideoEncoder {
 public:
  FakeEncoder(ShareScreenCodec codec, std::shared_ptr<CallLog> log, std::shared_ptr<FakeEncoderState> state)
      : codec_(codec), name_(codec == ShareScreenCodec::H265 ? "H265" : "H264"), log_(std::move(log)),
        state_(std::move(state)) {}
  void SetFrameHandler(FrameHandler handler) override {
    std::lock_guard lock(mutex_);
    if (running_) state_->handlerChangesWhileRunning++;
    handler_ = std::move(handler);
  }
  bool Start(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate, float, uint32_t, uint32_t,
             const std::string& profile, const std::string& chroma) override {
    log_->Add(Format("encoder.%s.Start %ux%u@%u bitrate=%u profile=%s chroma=%s", name_, width, height, fps, bitrate,
                     profile.c_str(), chroma.c_str()));
    Stop();
    if (state_->accepts && !state_->accepts(codec_, width, height, fps)) return false;
    std::lock_guard lock(mutex_);
    running_ = true;
    width_ = width;
    height_ = height;
    forceKey_ = true;
    state_->running++;
    return true;
  }
  bool Encode(const Platform::PixelBufferRef&, uint64_t captureTimestamp) override {
    if (state_->onEncode) state_->onEncode(captureTimestamp);
    FrameHandler handler;
    EngineEncodedFrame frame;
    {
      std::lock_guard lock(mutex_);
      if (!running_) return false;
      handler = handler_;
      frame.width = width_;
      frame.height = height_;
      frame.keyFrame = forceKey_;
      forceKey_ = false;
    }
    const size_t bytes = state_->outputBytes;
    if (bytes == 0 || !handler) return true;
    // An Annex-B access unit: start code, a NAL header, filler.
    frame.data.assign(bytes, 0x55);
    if (bytes >= 5) {
      frame.data[0] = frame.data[1] = frame.data[2] = 0;
      frame.data[3] = 1;
      frame.data[4] = codec_ == ShareScreenCodec::H265 ? (frame.keyFrame ? 0x26 : 0x02) : (frame.keyFrame ? 0x65 : 0x41);
    }
    frame.timestamp = captureTimestamp;
    handler(std::move(frame));
    state_->encodes++;
    return true;
  }
  void RequestKeyFrame() override {
    state_->keyFrameRequests++;
    log_->Add(Format("encoder.%s.RequestKeyFrame", name_));
    std::lock_guard lock(mutex_);
    forceKey_ = true;
  }
  void Stop() override {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    running_ = false;
    state_->running--;
    log_->Add(Format("encoder.%s.Stop", name_));
  }

 private:
  const ShareScreenCodec codec_;
  const char* name_;
  std::shared_ptr<CallLog> log_;
  std::shared_ptr<FakeEncoderState> state_;
  std::mutex mutex_;
  FrameHandler handler_;
  bool running_ = false;
  bool forceKey_ = true;
  uint32_t width_ = 0, height_ = 0;
};

class FakeDecoder final : public EngineVideoDecoder {
 public:
  FakeDecoder(ShareScreenCodec codec, std::shared_ptr<CallLog> log)
      : name_(codec == ShareScreenCodec::H265 ? "H265" : "H264"), log_(std::move(log)) {}
  void SetFrameHandler(FrameHandler handler) override {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  void SetExpectedFormat(const std::string& profile, const std::string& chroma) override {
    log_->Add(Format("decoder.%s.SetExpectedFormat %s %s", name_, profile.c_str(), chroma.c_str()));
  }
  void SetRequireHardwareDecoder(bool require) override {
    log_->Add(Format("decoder.%s.SetRequireHardwareDecoder %s", name_, require ? "YES" : "NO"));
  }
  // Like the real decoder, the image goes to the handler inside Decode.
  bool Decode(const uint8_t*, size_t size, uint32_t width, uint32_t height, uint64_t timestamp) override {
    log_->Add(Format("decoder.%s.Decode %ux%u bytes=%zu", name_, width, height, size));
    FrameHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = handler_;
    }
    if (handler) handler(Platform::PixelBufferRef{}, width, height, timestamp);
    return true;
  }
  void Stop() override { log_->Add(Format("decoder.%s.Stop", name_)); }
  bool LastSessionCreationFailed() const override { return false; }
  int32_t LastSessionCreationStatus() const override { return 0; }

 private:
  const char* name_;
  std::shared_ptr<CallLog> log_;
  std::mutex mutex_;
  FrameHandler handler_;
};

class FakeRenderWindow final : public EngineRenderWindow {
 public:
  explicit FakeRenderWindow(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void ShowFullscreen(uint32_t width, uint32_t height) override {
    log_->Add(Format("window.ShowFullscreen %ux%u", width, height));
  }
  void Close() override { log_->Add("window.Close"); }
  void DisplayFrame(Platform::PixelBufferRef, uint32_t width, uint32_t height, uint64_t, bool, int64_t, uint64_t,
                    VideoTransport) override {
    log_->Add(Format("window.DisplayFrame %ux%u", width, height));
  }
  void DisplayCursor(const ShareScreenCursorState& state) override {
    log_->Add(Format("window.DisplayCursor sequence=%u", state.sequence));
  }
  void DisplayCursorImage(ShareScreenCursorImage image) override {
    log_->Add(Format("window.DisplayCursorImage revision=%u", image.revision));
  }
  void SetVideoInfoVisible(bool visible) override {
    log_->Add(Format("window.SetVideoInfoVisible %s", visible ? "YES" : "NO"));
  }
  void SetVideoInfoFormat(VideoInfoFormat format) override {
    log_->Add(Format("window.SetVideoInfoFormat codec=%d chroma=%s", format.codec, format.chroma.c_str()));
  }
  void SetVideoInfoNetworkInterface(std::string name) override {
    log_->Add("window.SetVideoInfoNetworkInterface " + name);
  }
  void SetVideoInfoKeyFrameSize(uint64_t) override {}
  void SetFrameSizeHandler(FrameSizeHandler) override {}
  void SetCloseRequestHandler(std::function<void()> handler) override {
    std::lock_guard lock(mutex_);
    closeRequest_ = std::move(handler);
  }
  // The user presses Escape in the window.
  void RequestClose() {
    std::function<void()> handler;
    {
      std::lock_guard lock(mutex_);
      handler = closeRequest_;
    }
    if (handler) handler();
  }

 private:
  std::shared_ptr<CallLog> log_;
  std::mutex mutex_;
  std::function<void()> closeRequest_;
};

// --- Timers and the display-sleep observer ---------------------------------------------

// The engine's main-queue timers, fired by the test.
class FakeTimers {
 public:
  struct Timer {
    double interval = 0;
    std::function<void()> tick;
    bool started = false;
    bool stopped = false;
  };

  std::unique_ptr<EngineTimer> Make(double interval, std::function<void()> tick) {
    auto timer = std::make_shared<Timer>();
    timer->interval = interval;
    timer->tick = std::move(tick);
    {
      std::lock_guard lock(mutex_);
      timers_.push_back(timer);
    }
    return std::make_unique<Handle>(timer, this);
  }
  // Fires every running timer of this period once. Returns how many fired.
  int Fire(double interval) {
    std::vector<std::shared_ptr<Timer>> due;
    {
      std::lock_guard lock(mutex_);
      for (auto& timer : timers_)
        if (timer->started && !timer->stopped && timer->interval == interval) due.push_back(timer);
    }
    for (auto& timer : due) {
      std::function<void()> tick;
      {
        std::lock_guard lock(mutex_);
        if (timer->stopped) continue;
        tick = timer->tick;  // the tick may stop its own timer
      }
      tick();
    }
    return int(due.size());
  }
  int Running(double interval) const {
    std::lock_guard lock(mutex_);
    return int(std::count_if(timers_.begin(), timers_.end(), [&](const auto& t) {
      return t->started && !t->stopped && t->interval == interval;
    }));
  }

 private:
  class Handle final : public EngineTimer {
   public:
    Handle(std::shared_ptr<Timer> timer, FakeTimers* owner) : timer_(std::move(timer)), owner_(owner) {}
    ~Handle() override { Stop(); }
    void Start() override {
      std::lock_guard lock(owner_->mutex_);
      if (!timer_->stopped) timer_->started = true;
    }
    void Stop() override {
      std::lock_guard lock(owner_->mutex_);
      timer_->stopped = true;
    }

   private:
    std::shared_ptr<Timer> timer_;
    FakeTimers* owner_;
  };

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Timer>> timers_;
};

class FakeSleepObservers {
 public:
  std::unique_ptr<EngineDisplaySleepObserver> Make(std::function<void()> sleeping) {
    auto entry = std::make_shared<Entry>();
    entry->sleeping = std::move(sleeping);
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
    return std::make_unique<Handle>(entry, this);
  }
  // The screens go to sleep.
  void Sleep() {
    std::vector<std::function<void()>> handlers;
    {
      std::lock_guard lock(mutex_);
      for (auto& entry : entries_)
        if (!entry->stopped) handlers.push_back(entry->sleeping);
    }
    for (auto& handler : handlers) handler();
  }

 private:
  struct Entry {
    std::function<void()> sleeping;
    bool stopped = false;
  };
  class Handle final : public EngineDisplaySleepObserver {
   public:
    Handle(std::shared_ptr<Entry> entry, FakeSleepObservers* owner) : entry_(std::move(entry)), owner_(owner) {}
    ~Handle() override { Stop(); }
    void Stop() override {
      std::lock_guard lock(owner_->mutex_);
      entry_->stopped = true;
    }

   private:
    std::shared_ptr<Entry> entry_;
    FakeSleepObservers* owner_;
  };
  std::mutex mutex_;
  std::vector<std::shared_ptr<Entry>> entries_;
};

// --- One engine's fakes ------------------------------------------------------------------

// The fakes of one engine and the environment that holds them. The consent
// question is answered from a script on the main queue (Allow when the script
// is empty); display services describe one main display.
struct EngineFakes {
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<FakeDisplayState> display = std::make_shared<FakeDisplayState>();
  std::shared_ptr<FakeCaptureState> capture = std::make_shared<FakeCaptureState>();
  std::shared_ptr<FakeCursorState> cursor = std::make_shared<FakeCursorState>();
  std::shared_ptr<FakeEncoderState> encoder = std::make_shared<FakeEncoderState>();
  std::shared_ptr<FakeTimers> timers = std::make_shared<FakeTimers>();
  std::shared_ptr<FakeSleepObservers> sleep = std::make_shared<FakeSleepObservers>();

  struct Machine {
    std::atomic<uint32_t> mainDisplay{1};
    std::atomic<uint32_t> physicalWidth{2880};
    std::atomic<uint32_t> physicalHeight{1800};
    std::atomic<bool> screenRecording{true};
    std::atomic<bool> eventPosting{true};
    std::atomic<int> eventPostingRequests{0};
    std::mutex mutex;
    std::deque<Platform::ConsentAnswer> consentScript;
    std::vector<std::string> consentQuestions;  // the device names asked about
    std::atomic<int> consentWithdrawals{0};
    // The question whether a peer may show its screen here, answered at once
    // from its own script (Allow when empty).
    std::deque<Platform::ConsentAnswer> viewConsentScript;
    std::vector<std::string> viewConsentQuestions;
  };
  std::shared_ptr<Machine> machine = std::make_shared<Machine>();

  void ScriptConsent(std::initializer_list<Platform::ConsentAnswer> answers) {
    std::lock_guard lock(machine->mutex);
    machine->consentScript.insert(machine->consentScript.end(), answers);
  }
  std::vector<std::string> ConsentQuestions() const {
    std::lock_guard lock(machine->mutex);
    return machine->consentQuestions;
  }

  // The environment; `withMachine` false leaves display services, input and
  // grants to the real machine (with the event-posting grant still faked).
  ShareScreenEnvironment Environment(bool withMachine = true) const {
    ShareScreenEnvironment e;
    auto log = this->log;
    auto display = this->display;
    auto capture = this->capture;
    auto cursor = this->cursor;
    auto encoder = this->encoder;
    auto timers = this->timers;
    auto sleep = this->sleep;
    auto machine = this->machine;
    e.makeVirtualDisplay = [=] { return std::make_unique<FakeVirtualDisplay>(log, display); };
    e.makeScreenCapture = [=] { return std::make_unique<FakeScreenCapture>(log, capture); };
    e.makeCursorTracker = [=] { return std::make_unique<FakeCursorTracker>(log, cursor); };
    e.makeEncoder = [=](ShareScreenCodec codec) { return std::make_unique<FakeEncoder>(codec, log, encoder); };
    e.makeDecoder = [=](ShareScreenCodec codec) { return std::make_unique<FakeDecoder>(codec, log); };
    e.makeRenderWindow = [=] { return std::make_unique<FakeRenderWindow>(log); };
    e.makeTimer = [=](double interval, std::function<void()> tick) { return timers->Make(interval, std::move(tick)); };
    e.makeDisplaySleepObserver = [=](std::function<void()> sleeping) { return sleep->Make(std::move(sleeping)); };
    e.screenCaptureAccess = [=] { return machine->screenRecording.load(); };
    e.postEventAccess = [=] { return machine->eventPosting.load(); };
    e.requestPostEventAccess = [=] { machine->eventPostingRequests++; };
    e.askScreenConsent = [=](const std::string& name, std::chrono::milliseconds,
                             std::function<void(Platform::ConsentAnswer)> answer) {
      Platform::ConsentAnswer reply = Platform::ConsentAnswer::Allow;
      {
        std::lock_guard lock(machine->mutex);
        machine->consentQuestions.push_back(name);
        if (!machine->consentScript.empty()) {
          reply = machine->consentScript.front();
          machine->consentScript.pop_front();
        }
      }
      Platform::PostToMainQueue([answer = std::move(answer), reply] { answer(reply); });
    };
    e.withdrawScreenConsent = [=] { machine->consentWithdrawals++; };
    e.askViewConsent = [=](const std::string& name, std::chrono::milliseconds,
                           std::function<void(Platform::ConsentAnswer)> answer) {
      Platform::ConsentAnswer reply = Platform::ConsentAnswer::Allow;
      {
        std::lock_guard lock(machine->mutex);
        machine->viewConsentQuestions.push_back(name);
        if (!machine->viewConsentScript.empty()) {
          reply = machine->viewConsentScript.front();
          machine->viewConsentScript.pop_front();
        }
      }
      answer(reply);
    };
    e.withdrawViewConsent = [] {};
    e.probeCapabilities = [](VideoCapabilityDirection direction, VideoNegotiationOperation operation, uint32_t,
                             uint32_t, uint32_t, uint32_t, float, uint32_t requestId, bool, const std::string&,
                             const std::function<bool()>&) {
      VideoCapabilities none;
      none.direction = direction;
      none.operation = operation;
      none.requestId = requestId;
      return none;
    };
    if (withMachine) {
      e.mainDisplayId = [=] { return machine->mainDisplay.load(); };
      e.displayBounds = [=](uint32_t id) {
        if (id == 0) return Platform::DisplayRect{};
        return Platform::DisplayRect{0, 0, double(machine->physicalWidth), double(machine->physicalHeight)};
      };
      e.physicalPixelSize = [=](uint32_t id) {
        if (id == 0) return ShareScreenFrameSize{};
        if (id == machine->mainDisplay) return ShareScreenFrameSize{machine->physicalWidth, machine->physicalHeight};
        return ShareScreenFrameSize{};
      };
      e.pointerLocation = [] { return std::optional<Platform::DisplayPoint>(Platform::DisplayPoint{7, 9}); };
      e.postMouseEvent = [=](Platform::MouseEventType type, Platform::DisplayPoint at, Platform::MouseButton button,
                             int64_t clicks) {
        log->Add(Format("mouse type=%d at=%.0f,%.0f button=%d clicks=%lld", int(type), at.x, at.y, int(button),
                        (long long)clicks));
        return true;
      };
    }
    return e;
  }
};

// --- Packets between two engines ---------------------------------------------------------

// Carries each engine's packets to the other on one delivery thread, in order,
// and keeps a copy of everything sent. Stop it before the engines go.
class EngineLink {
 public:
  struct Packet {
    int from = 0;  // 0 for A, 1 for B
    uint32_t type = 0;
    std::vector<uint8_t> payload;
  };

  EngineLink() : thread_([this] { Run(); }) {}
  ~EngineLink() { Stop(); }

  // Wires a's and b's five senders; peers name each side to the other.
  void Connect(ShareScreenManager& a, ShareScreenManager& b, ShareScreenPeer peerA = {"peer-a", "Alpha"},
               ShareScreenPeer peerB = {"peer-b", "Bravo"}) {
    engines_[0] = &a;
    engines_[1] = &b;
    peers_[0] = std::move(peerA);
    peers_[1] = std::move(peerB);
    for (int side = 0; side < 2; ++side) {
      ShareScreenManager& engine = side == 0 ? a : b;
      auto send = [this, side](uint32_t type, std::vector<uint8_t> payload) {
        return Enqueue(side, type, std::move(payload));
      };
      engine.SetPacketSender(send);
      engine.SetMediaPacketSender(send);
      engine.SetCursorStatePacketSender(send);
    }
  }

  // Refuses (false) everything sent from `side` while down.
  void SetUp(int side, bool up) { up_[side] = up; }
  // Changes packets on their way (set before traffic starts).
  void SetRewrite(std::function<void(int from, uint32_t type, std::vector<uint8_t>& payload)> rewrite) {
    std::lock_guard lock(mutex_);
    rewrite_ = std::move(rewrite);
  }

  bool WaitIdle(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, timeout, [&] { return queue_.empty() && !busy_; });
  }

  std::vector<Packet> Sent(int from) const {
    std::lock_guard lock(mutex_);
    std::vector<Packet> out;
    for (const auto& p : sent_)
      if (p.from == from) out.push_back(p);
    return out;
  }
  // The commands `from` sent, parsed.
  std::vector<ShareScreenCommandHeader> Commands(int from) const {
    std::vector<ShareScreenCommandHeader> out;
    for (const auto& p : Sent(from)) {
      if (p.type != Network::kControlCommandPacketType) continue;
      ShareScreenCommandHeader header;
      if (ParseShareScreenCommandPayload(p.payload, header)) out.push_back(header);
    }
    return out;
  }
  void ClearSent() {
    std::lock_guard lock(mutex_);
    sent_.clear();
  }

  void Stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  bool Enqueue(int side, uint32_t type, std::vector<uint8_t> payload) {
    std::lock_guard lock(mutex_);
    if (stopped_ || !up_[side]) return false;
    if (rewrite_) rewrite_(side, type, payload);
    sent_.push_back({side, type, payload});
    queue_.push_back({side, type, std::move(payload)});
    wake_.notify_all();
    return true;
  }
  void Run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
      if (stopped_) return;
      Packet packet = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      ShareScreenManager* target = engines_[1 - packet.from];
      const ShareScreenPeer from = peers_[packet.from];
      lock.unlock();
      if (target) target->HandleNetworkPacket(packet.type, packet.payload, false, from);
      lock.lock();
      busy_ = false;
      if (queue_.empty()) idle_.notify_all();
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Packet> queue_;
  std::vector<Packet> sent_;
  std::function<void(int, uint32_t, std::vector<uint8_t>&)> rewrite_;
  ShareScreenManager* engines_[2] = {nullptr, nullptr};
  ShareScreenPeer peers_[2];
  std::atomic<bool> up_[2] = {true, true};
  bool busy_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

// Sends of one engine kept for the test, without a peer.
class RecordingSender {
 public:
  void Install(ShareScreenManager& engine) {
    auto send = [this](uint32_t type, std::vector<uint8_t> payload) {
      std::unique_lock lock(mutex_);
      if (type == Network::kImageFramePacketType) {
        ++framesWaiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !framesHeld_; });
        --framesWaiting_;
        if (!mediaUp_) return false;
      }
      if (!up_) return false;
      packets_.push_back({type, std::move(payload)});
      changed_.notify_all();
      return true;
    };
    engine.SetPacketSender(send);
    engine.SetMediaPacketSender(send);
    engine.SetCursorStatePacketSender(send);
  }
  void SetUp(bool up) {
    std::lock_guard lock(mutex_);
    up_ = up;
  }
  // Frames refused (false) while the media path is down.
  void SetMediaUp(bool up) {
    std::lock_guard lock(mutex_);
    mediaUp_ = up;
  }
  // Holds frame sends (the send worker waits inside the send) until released.
  void HoldFrames(bool hold) {
    std::lock_guard lock(mutex_);
    framesHeld_ = hold;
    changed_.notify_all();
  }
  bool WaitForHeldFrame(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return framesWaiting_ > 0; });
  }
  bool WaitForPackets(uint32_t type, size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      return size_t(std::count_if(packets_.begin(), packets_.end(), [&](const auto& p) { return p.first == type; })) >=
             count;
    });
  }
  // The frames sent, parsed: (sequence, key frame, frame bytes).
  struct SentFrame {
    uint32_t sequence = 0;
    bool keyFrame = false;
    std::vector<uint8_t> bytes;
    uint32_t width = 0, height = 0, codec = 0;
  };
  std::vector<SentFrame> Frames() const {
    std::vector<SentFrame> out;
    for (const auto& [type, payload] : Packets()) {
      if (type != Network::kImageFramePacketType) continue;
      ShareScreenFrameHeader header;
      const uint8_t* data = nullptr;
      size_t size = 0;
      if (!ParseShareScreenFramePayload(payload, header, data, size)) continue;
      out.push_back({header.sequence, header.keyFrame != 0, std::vector<uint8_t>(data, data + size), header.width,
                     header.height, header.codec});
    }
    return out;
  }
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> Packets() const {
    std::lock_guard lock(mutex_);
    return packets_;
  }
  std::vector<ShareScreenCommandHeader> Commands() const {
    std::vector<ShareScreenCommandHeader> out;
    for (const auto& [type, payload] : Packets()) {
      if (type != Network::kControlCommandPacketType) continue;
      ShareScreenCommandHeader header;
      if (ParseShareScreenCommandPayload(payload, header)) out.push_back(header);
    }
    return out;
  }
  size_t Count(uint32_t type) const {
    std::lock_guard lock(mutex_);
    return size_t(std::count_if(packets_.begin(), packets_.end(), [&](const auto& p) { return p.first == type; }));
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    packets_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool up_ = true;
  bool mediaUp_ = true;
  bool framesHeld_ = false;
  int framesWaiting_ = 0;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> packets_;
};

// "Start Client 7" style names of commands, for readable expectations.
inline std::string CommandText(const ShareScreenCommandHeader& h) {
  return Format("%s id=%u", ShareScreenCommandName(h.command), h.requestId);
}

inline std::vector<std::string> CommandTexts(const std::vector<ShareScreenCommandHeader>& headers) {
  std::vector<std::string> out;
  for (const auto& h : headers) out.push_back(CommandText(h));
  return out;
}

inline std::vector<uint8_t> CommandPayload(ShareScreenCommandType command, uint32_t width, uint32_t height,
                                           uint32_t flags, uint32_t requestId, uint32_t bitrateCap = 0) {
  return MakeShareScreenCommandPayload(
      MakeShareScreenCommandHeader(command, width, height, bitrateCap, flags, requestId));
}

}  // namespace ZolmarenScreen::ShareScreen::EngineTesting
