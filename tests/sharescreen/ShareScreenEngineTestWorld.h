#pragma once
// Fakes of the engine's environment for tests of its own logic: media objects
// that record what they are told, timers and a main queue that run only when
// the test says so, one display, and a capability probe that returns what the
// test set. Header-only: each test program includes it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "network/Packet.h"
#include "platform/Clock.h"
#include "platform/PixelBuffer.h"
#include "sharescreen/ShareScreenEnvironment.h"
#include "sharescreen/ShareScreenManager.h"
#include "sharescreen/ShareScreenWireFormats.h"

namespace ZolmarenScreen::ShareScreen::ReceiverTesting {

// The main queue and its timers, run by hand.
struct FakeMainQueue {
  struct Timer {
    double interval = 0;
    std::function<void()> tick;
    bool running = false;
  };
  std::mutex mutex;
  std::vector<std::shared_ptr<Timer>> timers;
  std::deque<std::function<void()>> posted;
  // The threads that pumped the queue while they waited (for the engine's
  // start/stop lock, as the main thread does).
  std::vector<std::thread::id> pumpedBy;
  bool PumpedBy(std::thread::id thread) {
    std::lock_guard lock(mutex);
    return std::find(pumpedBy.begin(), pumpedBy.end(), thread) != pumpedBy.end();
  }

  // Ticks once every running timer of this period.
  void Tick(double interval) {
    std::vector<std::shared_ptr<Timer>> due;
    {
      std::lock_guard lock(mutex);
      for (auto& t : timers) {
        if (t->running && t->interval == interval) due.push_back(t);
      }
    }
    for (auto& t : due) {
      if (t->running) t->tick();
    }
  }
  size_t RunningTimers(double interval) {
    std::lock_guard lock(mutex);
    size_t n = 0;
    for (auto& t : timers) n += t->running && t->interval == interval;
    return n;
  }
  void Post(std::function<void()> task) {
    std::lock_guard lock(mutex);
    posted.push_back(std::move(task));
  }
  // Runs posted work, including work that work posts.
  size_t RunPosted() {
    size_t n = 0;
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex);
        if (posted.empty()) return n;
        task = std::move(posted.front());
        posted.pop_front();
      }
      task();
      ++n;
    }
  }
};

class FakeTimer : public EngineTimer {
 public:
  explicit FakeTimer(std::shared_ptr<FakeMainQueue::Timer> timer) : timer_(std::move(timer)) {}
  ~FakeTimer() override { timer_->running = false; }
  void Start() override { timer_->running = true; }
  void Stop() override { timer_->running = false; }

 private:
  std::shared_ptr<FakeMainQueue::Timer> timer_;
};

struct DecodeCall {
  std::vector<uint8_t> bytes;
  uint32_t width = 0, height = 0;
  uint64_t timestamp = 0;
};

class FakeDecoder : public EngineVideoDecoder {
 public:
  std::mutex mutex;
  FrameHandler handler;
  std::vector<DecodeCall> calls;
  std::string expectedProfile, expectedChroma;
  bool requireHardware = false;
  int stops = 0;
  // The answer to each Decode; by default every frame decodes.
  std::function<bool(const DecodeCall&)> result = [](const DecodeCall&) { return true; };
  bool creationFailed = false;
  int32_t creationStatus = 0;
  // Like the real decoder, every image goes to the handler inside Decode, on
  // the decoding thread. With deferOutputs they wait here until the test
  // delivers them, as from an output thread of its own.
  bool deferOutputs = false;
  std::deque<DecodeCall> outputs;

  void SetFrameHandler(FrameHandler h) override {
    std::lock_guard lock(mutex);
    handler = std::move(h);
  }
  void SetExpectedFormat(const std::string& profile, const std::string& chroma) override {
    expectedProfile = profile;
    expectedChroma = chroma;
  }
  void SetRequireHardwareDecoder(bool require) override { requireHardware = require; }
  bool Decode(const uint8_t* data, size_t size, uint32_t width, uint32_t height, uint64_t timestamp) override {
    DecodeCall call{std::vector<uint8_t>(data, data + size), width, height, timestamp};
    const bool ok = result(call);
    FrameHandler h;
    {
      std::lock_guard lock(mutex);
      calls.push_back(call);
      if (!ok) return false;
      if (deferOutputs) {
        outputs.push_back(std::move(call));
        return true;
      }
      h = handler;
    }
    if (h) h(Platform::PixelBufferRef{}, width, height, timestamp);
    return true;
  }
  // Called by Stop (under the engine's decoder lock), outside this lock.
  std::function<void()> onStop;
  void Stop() override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex);
      ++stops;
      outputs.clear();
      hook = onStop;
    }
    if (hook) hook();
  }
  bool LastSessionCreationFailed() const override { return creationFailed; }
  int32_t LastSessionCreationStatus() const override { return creationStatus; }

  // Hands every waiting image to the engine; returns how many.
  size_t DeliverOutputs() {
    size_t n = 0;
    for (;;) {
      DecodeCall call;
      FrameHandler h;
      {
        std::lock_guard lock(mutex);
        if (outputs.empty()) return n;
        call = std::move(outputs.front());
        outputs.pop_front();
        h = handler;
      }
      if (h) h(Platform::PixelBufferRef{}, call.width, call.height, call.timestamp);
      ++n;
    }
  }
  size_t CallCount() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
};

struct DisplayedFrame {
  uint32_t width = 0, height = 0;
  uint64_t captureTimestamp = 0;
  bool timestampValid = false;
  int64_t clockOffset = 0;
  uint64_t latency = 0;
  uint32_t transport = 0;
};

class FakeRenderWindow : public EngineRenderWindow {
 public:
  std::mutex mutex;
  std::vector<DisplayedFrame> frames;
  int shows = 0, closes = 0;
  uint32_t shownWidth = 0, shownHeight = 0;
  uint64_t keyFrameSize = 0;
  bool overlayVisible = false;
  VideoInfoFormat format;
  FrameSizeHandler frameSizeHandler;
  std::vector<ShareScreenCursorImage> cursorImages;

  void ShowFullscreen(uint32_t width, uint32_t height) override {
    std::lock_guard lock(mutex);
    ++shows;
    shownWidth = width;
    shownHeight = height;
  }
  void Close() override {
    std::lock_guard lock(mutex);
    ++closes;
  }
  // Called after each DisplayFrame, on its thread.
  std::function<void()> onDisplayFrame;
  void DisplayFrame(Platform::PixelBufferRef, uint32_t width, uint32_t height, uint64_t captureTimestamp,
                    bool valid, int64_t clockOffset, uint64_t latency, VideoTransport transport) override {
    std::function<void()> after;
    {
      std::lock_guard lock(mutex);
      frames.push_back({width, height, captureTimestamp, valid, clockOffset, latency, uint32_t(transport)});
      after = onDisplayFrame;
    }
    if (after) after();
  }
  void DisplayCursor(const ShareScreenCursorState&) override {}
  void DisplayCursorImage(ShareScreenCursorImage image) override {
    std::lock_guard lock(mutex);
    cursorImages.push_back(std::move(image));
  }
  void SetVideoInfoVisible(bool visible) override { overlayVisible = visible; }
  // Called by SetVideoInfoFormat (a receiver start sets it), outside the lock.
  std::function<void()> onVideoInfoFormat;
  void SetVideoInfoFormat(VideoInfoFormat f) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex);
      format = std::move(f);
      hook = onVideoInfoFormat;
    }
    if (hook) hook();
  }
  // The thread the window was destroyed on.
  std::shared_ptr<std::atomic<std::thread::id>> destroyedOn = std::make_shared<std::atomic<std::thread::id>>();
  ~FakeRenderWindow() override { destroyedOn->store(std::this_thread::get_id()); }
  void SetVideoInfoNetworkInterface(std::string) override {}
  // Any thread, as the real window's.
  void SetVideoInfoKeyFrameSize(uint64_t bytes) override {
    std::lock_guard lock(mutex);
    keyFrameSize = bytes;
  }
  void SetFrameSizeHandler(FrameSizeHandler handler) override {
    std::lock_guard lock(mutex);
    frameSizeHandler = std::move(handler);
  }
  std::function<void()> closeRequestHandler;
  void SetCloseRequestHandler(std::function<void()> handler) override {
    std::lock_guard lock(mutex);
    closeRequestHandler = std::move(handler);
  }
  // The user presses Escape in the window (the main thread's event).
  void RequestClose() {
    std::function<void()> handler;
    {
      std::lock_guard lock(mutex);
      handler = closeRequestHandler;
    }
    if (handler) handler();
  }
  size_t FrameCount() {
    std::lock_guard lock(mutex);
    return frames.size();
  }
};

class FakeVirtualDisplay : public EngineVirtualDisplay {
 public:
  bool created = false;
  std::atomic<int> creations{0};
  uint32_t width = 0, height = 0;
  bool Create(uint32_t w, uint32_t h, bool, VirtualDisplayPlacement) override {
    ++creations;
    created = true;
    width = w;
    height = h;
    return true;
  }
  void Remove() override { created = false; }
  uint32_t DisplayId() const override { return created ? 7 : 0; }
  MacVirtualDisplayGeometry Geometry() const override {
    MacVirtualDisplayGeometry g;
    g.requestedWidth = g.modeWidth = g.descriptorWidth = g.pixelWidth = width;
    g.requestedHeight = g.modeHeight = g.descriptorHeight = g.pixelHeight = height;
    g.captureWidth = width;
    g.captureHeight = height;
    g.exact = true;
    return g;
  }
};

class FakeScreenCapture : public EngineScreenCapture {
 public:
  FrameHandler handler;
  bool running = false;
  void SetFrameHandler(FrameHandler h) override { handler = std::move(h); }
  bool Start(uint32_t, uint32_t, uint32_t, uint32_t, bool, uint32_t) override {
    running = true;
    return true;
  }
  void Stop() override { running = false; }
};

class FakeCursorTracker : public EngineCursorTracker {
 public:
  bool Start(uint32_t, StateHandler, ImageHandler) override { return true; }
  void Stop() override {}
  void RequestImageResend() override {}
};

class FakeEncoder : public EngineVideoEncoder {
 public:
  std::atomic<bool> startResult{true};
  std::atomic<int> starts{0};
  std::atomic<int> keyFrameRequests{0};
  uint32_t width = 0, height = 0;
  std::string profile, chroma;
  FrameHandler handler;
  void SetFrameHandler(FrameHandler h) override { handler = std::move(h); }
  bool Start(uint32_t w, uint32_t h, uint32_t, uint32_t, float, uint32_t, uint32_t, const std::string& p,
             const std::string& c) override {
    ++starts;
    if (!startResult) return false;
    width = w;
    height = h;
    profile = p;
    chroma = c;
    return true;
  }
  bool Encode(const Platform::PixelBufferRef&, uint64_t) override { return true; }
  void RequestKeyFrame() override { ++keyFrameRequests; }
  void Stop() override {}
};

// One packet an engine handed to a sender callback.
struct SentPacket {
  uint32_t type = 0;
  std::vector<uint8_t> payload;
};

// The fakes of one engine and the environment that hands them out.
struct FakeEngineWorld {
  std::shared_ptr<FakeMainQueue> queue = std::make_shared<FakeMainQueue>();
  FakeDecoder* h264Decoder = nullptr;
  FakeDecoder* hevcDecoder = nullptr;
  FakeRenderWindow* window = nullptr;
  FakeEncoder* h264Encoder = nullptr;
  FakeEncoder* hevcEncoder = nullptr;
  FakeVirtualDisplay* virtualDisplay = nullptr;
  FakeScreenCapture* capture = nullptr;
  // What the probe answers, by direction.
  std::mutex probeMutex;
  VideoCapabilities encodeCapabilities;
  VideoCapabilities decodeCapabilities;
  ShareScreenFrameSize mainDisplayPixels{1920, 1080};
  // The question whether a peer may show its screen here: answered Allow at
  // once, unless the test holds it to answer later (viewAnswer).
  std::atomic<bool> holdViewConsent{false};
  std::mutex consentMutex;
  std::vector<std::string> viewQuestions;  // device names asked about
  std::function<void(Platform::ConsentAnswer)> viewAnswer;
  std::atomic<int> viewWithdrawals{0};
  // The question whether a peer may have this screen: answered at once with
  // screenAnswer.
  std::vector<std::string> screenQuestions;  // device names asked about
  Platform::ConsentAnswer screenAnswer = Platform::ConsentAnswer::Allow;
  // Answers the held question; false when none is open.
  bool AnswerView(Platform::ConsentAnswer answer) {
    std::function<void(Platform::ConsentAnswer)> pending;
    {
      std::lock_guard lock(consentMutex);
      pending = std::exchange(viewAnswer, nullptr);
    }
    if (!pending) return false;
    pending(answer);
    return true;
  }

  ShareScreenEnvironment Environment() {
    ShareScreenEnvironment env;
    env.makeVirtualDisplay = [this] {
      auto d = std::make_unique<FakeVirtualDisplay>();
      virtualDisplay = d.get();
      return d;
    };
    env.makeScreenCapture = [this] {
      auto c = std::make_unique<FakeScreenCapture>();
      capture = c.get();
      return c;
    };
    env.makeCursorTracker = [] { return std::make_unique<FakeCursorTracker>(); };
    env.makeEncoder = [this](ShareScreenCodec codec) {
      auto e = std::make_unique<FakeEncoder>();
      (codec == ShareScreenCodec::H264 ? h264Encoder : hevcEncoder) = e.get();
      return e;
    };
    env.makeDecoder = [this](ShareScreenCodec codec) {
      auto d = std::make_unique<FakeDecoder>();
      (codec == ShareScreenCodec::H264 ? h264Decoder : hevcDecoder) = d.get();
      return d;
    };
    env.makeRenderWindow = [this] {
      auto w = std::make_unique<FakeRenderWindow>();
      window = w.get();
      return w;
    };
    auto queue = this->queue;
    env.makeTimer = [queue](double interval, std::function<void()> tick) -> std::unique_ptr<EngineTimer> {
      auto t = std::make_shared<FakeMainQueue::Timer>();
      t->interval = interval;
      t->tick = std::move(tick);
      std::lock_guard lock(queue->mutex);
      queue->timers.push_back(t);
      return std::make_unique<FakeTimer>(t);
    };
    env.makeDisplaySleepObserver = [](std::function<void()>) -> std::unique_ptr<EngineDisplaySleepObserver> {
      struct Observer : EngineDisplaySleepObserver {
        void Stop() override {}
      };
      return std::make_unique<Observer>();
    };
    env.postToMainQueue = [queue](std::function<void()> task) { queue->Post(std::move(task)); };
    env.isMainThread = [] { return true; };
    // The answers to the user's question go out at once, on the answering
    // thread (EngineUnderTest::UseEngineAnswerThread gives them the engine's own).
    env.runAnswerSend = [](std::function<void()> send) { send(); };
    env.pumpMainQueue = [queue](std::chrono::milliseconds) {
      {
        std::lock_guard lock(queue->mutex);
        const auto self = std::this_thread::get_id();
        if (std::find(queue->pumpedBy.begin(), queue->pumpedBy.end(), self) == queue->pumpedBy.end()) {
          queue->pumpedBy.push_back(self);
        }
      }
      queue->RunPosted();
    };
    env.mainDisplayId = [] { return 1u; };
    env.displayBounds = [this](uint32_t id) {
      return id == 0 ? Platform::DisplayRect{}
                     : Platform::DisplayRect{0, 0, double(mainDisplayPixels.width), double(mainDisplayPixels.height)};
    };
    env.physicalPixelSize = [this](uint32_t id) { return id == 0 ? ShareScreenFrameSize{} : mainDisplayPixels; };
    env.pointerLocation = [] { return std::optional<Platform::DisplayPoint>{}; };
    env.postMouseEvent = [](Platform::MouseEventType, Platform::DisplayPoint, Platform::MouseButton, int64_t) {
      return true;
    };
    env.screenCaptureAccess = [] { return true; };
    env.postEventAccess = [] { return false; };
    env.requestPostEventAccess = [] {};
    env.askScreenConsent = [this](const std::string& name, std::chrono::milliseconds,
                                  std::function<void(Platform::ConsentAnswer)> answer) {
      Platform::ConsentAnswer given;
      {
        std::lock_guard lock(consentMutex);
        screenQuestions.push_back(name);
        given = screenAnswer;
      }
      answer(given);
    };
    env.askViewConsent = [this](const std::string& name, std::chrono::milliseconds,
                                std::function<void(Platform::ConsentAnswer)> answer) {
      {
        std::lock_guard lock(consentMutex);
        viewQuestions.push_back(name);
        if (holdViewConsent) {
          viewAnswer = std::move(answer);
          return;
        }
      }
      answer(Platform::ConsentAnswer::Allow);
    };
    env.withdrawViewConsent = [this] { viewWithdrawals++; };
    env.probeCapabilities = [this](VideoCapabilityDirection direction, VideoNegotiationOperation operation,
                                   uint32_t pixelWidth, uint32_t pixelHeight, uint32_t logicalWidth,
                                   uint32_t logicalHeight, float backingScale, uint32_t requestId, bool rtp,
                                   const std::string&, const std::function<bool()>&) {
      std::lock_guard lock(probeMutex);
      VideoCapabilities c =
          direction == VideoCapabilityDirection::Encode ? encodeCapabilities : decodeCapabilities;
      c.requestId = requestId;
      c.operation = operation;
      c.direction = direction;
      c.pixelWidth = pixelWidth;
      c.pixelHeight = pixelHeight;
      c.logicalWidth = logicalWidth;
      c.logicalHeight = logicalHeight;
      c.backingScale = backingScale;
      c.rtpTransport = rtp;
      return c;
    };
    return env;
  }
};

}  // namespace ZolmarenScreen::ShareScreen::ReceiverTesting

namespace ZolmarenScreen::ShareScreen::ReceiverTesting {

// One engine on fakes with a manual clock, its packets recorded.
class EngineUnderTest {
 public:
  explicit EngineUnderTest(Platform::ManualClock& clock) : clock_(clock) { Build(world.Environment()); }
  ~EngineUnderTest() {
    manager.reset();
  }

  // A new engine, in place of the first, whose answers to the user's question
  // go out on its own answer thread, as in the application.
  void UseEngineAnswerThread() {
    manager.reset();
    auto env = world.Environment();
    env.runAnswerSend = nullptr;
    Build(std::move(env));
  }

 private:
  void Build(ShareScreenEnvironment env) {
    manager = std::make_unique<ShareScreenManager>(std::move(env));
    manager->SetPacketSender([this](uint32_t type, std::vector<uint8_t> payload) {
      std::lock_guard lock(mutex_);
      if (!sendsSucceed) return false;
      sent_.push_back({type, std::move(payload)});
      return true;
    });
    manager->SetServiceStateHandler([this](bool active) {
      std::lock_guard lock(mutex_);
      serviceStates_.push_back(active);
      sessionEvents_.push_back(active ? "running" : "stopped");
    });
    manager->SetSessionEndHandler([this](ShareEndReason reason) {
      std::lock_guard lock(mutex_);
      sessionEvents_.push_back(std::string("ended ") + ShareEndReasonName(reason));
    });
    manager->SetStreamShownHandler([this] {
      std::lock_guard lock(mutex_);
      sessionEvents_.push_back("shown");
    });
    manager->SetStartFailureHandler([this](ShareStartFailure reason, bool tellUser) {
      std::lock_guard lock(mutex_);
      startFailures_.push_back({reason, tellUser});
    });
  }

 public:
  void Command(const ShareScreenCommandHeader& header) {
    manager->HandleNetworkPacket(Network::kControlCommandPacketType, MakeShareScreenCommandPayload(header), false,
                                 from);
  }
  void Command(ShareScreenCommandType type, uint32_t width, uint32_t height, uint32_t flags, uint32_t requestId) {
    Command(MakeShareScreenCommandHeader(type, width, height, 0, flags, requestId));
  }
  // A Start Client for a TCP media stream.
  void StartClient(uint32_t width, uint32_t height, uint32_t extraFlags = 0, uint32_t requestId = 0) {
    Command(ShareScreenCommandType::StartClient, width, height, kShareScreenCommandFlagTcpMedia | extraFlags,
            requestId);
  }
  static std::vector<uint8_t> FramePayload(ShareScreenCodec codec, uint32_t sequence, uint32_t width,
                                           uint32_t height, bool keyFrame, std::vector<uint8_t> bytes = {0, 0, 0, 1,
                                                                                                        0x65, 0x88}) {
    const auto header = MakeShareScreenFrameHeader(uint32_t(codec), sequence, width, height, bytes.size(), keyFrame);
    return MakeShareScreenFramePayload(header, bytes);
  }
  // A frame as the transport hands it over; returns once the engine's decode
  // worker has decoded or dropped it.
  void Frame(ShareScreenCodec codec, uint32_t width, uint32_t height, bool keyFrame, bool overRtp = false) {
    FrameArrives(codec, width, height, keyFrame, overRtp);
    EXPECT_TRUE(manager->WaitUntilReceivedFramesDecoded(std::chrono::seconds(30)));
  }
  // A frame as the transport hands it over, without waiting for its decode.
  void FrameArrives(ShareScreenCodec codec, uint32_t width, uint32_t height, bool keyFrame, bool overRtp = false) {
    manager->HandleNetworkPacket(Network::kImageFramePacketType,
                                 FramePayload(codec, ++sequence_, width, height, keyFrame), overRtp);
  }
  void Negotiation(const VideoNegotiationMessage& message) {
    manager->HandleNetworkPacket(Network::kVideoNegotiationPacketType, BuildVideoNegotiationPayload(message), false);
  }

  std::vector<SentPacket> TakeSent() {
    std::lock_guard lock(mutex_);
    return std::exchange(sent_, {});
  }
  // Commands sent since the last take, in order.
  std::vector<ShareScreenCommandHeader> TakeCommands() {
    std::vector<ShareScreenCommandHeader> out;
    for (const auto& packet : TakeSent()) {
      ShareScreenCommandHeader header;
      if (packet.type == Network::kControlCommandPacketType && ParseShareScreenCommandPayload(packet.payload, header)) {
        out.push_back(header);
      }
    }
    return out;
  }
  std::vector<VideoNegotiationMessage> TakeNegotiation() {
    std::vector<VideoNegotiationMessage> out;
    for (const auto& packet : TakeSent()) {
      VideoNegotiationMessage message;
      if (packet.type == Network::kVideoNegotiationPacketType && ParseVideoNegotiationPayload(packet.payload, message)) {
        out.push_back(message);
      }
    }
    return out;
  }
  std::vector<bool> ServiceStates() {
    std::lock_guard lock(mutex_);
    return serviceStates_;
  }
  // The service states ("running", "stopped"), each end's reason ("ended
  // view-denied") and the viewer's showing of the stream sent ("shown"), in
  // order, since the last take.
  std::vector<std::string> TakeSessionEvents() {
    std::lock_guard lock(mutex_);
    return std::exchange(sessionEvents_, {});
  }
  void Advance(std::chrono::milliseconds delta) { clock_.Advance(delta); }
  // The terminal reports of sessions that ended before they ran.
  struct StartFailure {
    ShareStartFailure reason = ShareStartFailure::None;
    bool tellUser = true;
    bool operator==(const StartFailure&) const = default;
  };
  std::vector<StartFailure> TakeStartFailures() {
    std::lock_guard lock(mutex_);
    return std::exchange(startFailures_, {});
  }

  FakeEngineWorld world;
  std::unique_ptr<ShareScreenManager> manager;
  std::atomic<bool> sendsSucceed{true};
  // The connection commands come over (none: the session's own transport).
  ShareScreenPeer from;

 private:
  Platform::ManualClock& clock_;
  std::mutex mutex_;
  std::vector<SentPacket> sent_;
  std::vector<std::string> sessionEvents_;
  std::vector<bool> serviceStates_;
  std::vector<StartFailure> startFailures_;
  uint32_t sequence_ = 0;
};

inline std::vector<ShareScreenCommandType> Types(const std::vector<ShareScreenCommandHeader>& commands) {
  std::vector<ShareScreenCommandType> out;
  for (const auto& c : commands) out.push_back(c.command);
  return out;
}

}  // namespace ZolmarenScreen::ShareScreen::ReceiverTesting
