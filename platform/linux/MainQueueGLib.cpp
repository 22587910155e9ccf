// Main queue over GLib's default main context.

#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/MainQueue.h"

namespace ZolmarenScreen::Platform {
namespace {

std::atomic<std::thread::id> gMainThread{std::this_thread::get_id()};
std::atomic<GMainLoop*> gLoop{nullptr};
constexpr int kReadyPassLimit = 64;

struct PostedTask {
  Task task;
};

gboolean RunPostedTask(gpointer data) {
  auto* posted = static_cast<PostedTask*>(data);
  if (posted->task) posted->task();
  return G_SOURCE_REMOVE;
}

void DeletePostedTask(gpointer data) { delete static_cast<PostedTask*>(data); }

void Attach(GSource* source, Task task) {
  g_source_set_callback(source, RunPostedTask, new PostedTask{std::move(task)}, DeletePostedTask);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

guint ToMilliseconds(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<guint>(std::min<long long>(ms, G_MAXUINT));
}

}  // namespace

bool IsMainThread() { return std::this_thread::get_id() == gMainThread.load(); }

void BindMainQueueToCurrentThread() { gMainThread.store(std::this_thread::get_id()); }

void PostToMainQueue(Task task) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  Attach(source, std::move(task));
}

void PostToMainQueueAfter(std::chrono::nanoseconds delay, Task task) {
  if (delay.count() <= 0) {
    PostToMainQueue(std::move(task));
    return;
  }
  Attach(g_timeout_source_new(ToMilliseconds(delay)), std::move(task));
}

void RunOnMainQueueSync(const Task& task) {
  if (IsMainThread()) {
    task();
    return;
  }
  struct Handoff {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
  };
  auto handoff = std::make_shared<Handoff>();
  PostToMainQueue([handoff, &task] {
    task();
    std::lock_guard lock(handoff->mutex);
    handoff->finished = true;
    handoff->done.notify_all();
  });
  std::unique_lock lock(handoff->mutex);
  handoff->done.wait(lock, [&] { return handoff->finished; });
}

void RunMainLoop() {
  GMainLoop* loop = g_main_loop_new(g_main_context_default(), FALSE);
  gLoop.store(loop);
  g_main_loop_run(loop);
  gLoop.store(nullptr);
  g_main_loop_unref(loop);
}

void QuitMainLoop() {
  if (GMainLoop* loop = gLoop.load()) g_main_loop_quit(loop);
}

bool PumpMainQueueUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  GMainContext* context = g_main_context_default();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool result = done();
  // What is ready now runs however late this thread comes to it: a thread
  // that reaches the loop after the deadline still hands over the work posted
  // before the call (bounded, since dispatched work may post more).
  for (int i = 0; i < kReadyPassLimit && !result && g_main_context_iteration(context, FALSE); ++i) result = done();
  // A short wake-up source keeps the blocking iteration bounded.
  GSource* tick = g_timeout_source_new(5);
  g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  g_source_attach(tick, context);
  while (!result && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(context, TRUE);
    result = done();
  }
  g_source_destroy(tick);
  g_source_unref(tick);
  return result;
}

void PumpMainQueueFor(std::chrono::milliseconds duration) {
  PumpMainQueueUntil([] { return false; }, duration);
}

struct MainQueueTimer::State {
  std::mutex mutex;
  GSource* source = nullptr;
  uint64_t generation = 0;
};

namespace {

struct TimerFire {
  std::weak_ptr<MainQueueTimer::State> state;
  uint64_t generation;
  Task handler;
  guint interval;
  bool oneShot;  // the first fire after a first delay other than the interval
};

void ArmTimer(const std::shared_ptr<MainQueueTimer::State>& state, uint64_t generation, Task handler, guint delayMs,
              guint intervalMs, bool oneShot);

gboolean FireTimer(gpointer data) {
  auto* fire = static_cast<TimerFire*>(data);
  auto state = fire->state.lock();
  if (!state) return G_SOURCE_REMOVE;
  {
    std::lock_guard lock(state->mutex);
    if (state->generation != fire->generation) return G_SOURCE_REMOVE;
  }
  Task handler = fire->handler;
  handler();
  if (!fire->oneShot) return G_SOURCE_CONTINUE;
  // After a first delay of its own, the timer falls into its regular period.
  ArmTimer(state, fire->generation, fire->handler, fire->interval, fire->interval, false);
  return G_SOURCE_REMOVE;
}

void ArmTimer(const std::shared_ptr<MainQueueTimer::State>& state, uint64_t generation, Task handler, guint delayMs,
              guint intervalMs, bool oneShot) {
  std::lock_guard lock(state->mutex);
  if (state->generation != generation) return;
  auto* fire = new TimerFire{state, generation, std::move(handler), intervalMs, oneShot};
  GSource* source = g_timeout_source_new(delayMs);
  g_source_set_callback(source, FireTimer, fire, [](gpointer data) { delete static_cast<TimerFire*>(data); });
  if (state->source != nullptr) {
    g_source_destroy(state->source);
    g_source_unref(state->source);
  }
  state->source = source;
  g_source_attach(source, g_main_context_default());
}

}  // namespace

MainQueueTimer::MainQueueTimer() : state_(std::make_shared<State>()) {}

MainQueueTimer::~MainQueueTimer() { Stop(); }

void MainQueueTimer::Start(std::chrono::nanoseconds interval, std::chrono::nanoseconds leeway, Task handler,
                           std::chrono::nanoseconds firstDelay) {
  Stop();
  // GLib has no leeway on a single timeout; wake-ups are precise to the
  // millisecond, which is within every leeway the callers ask for.
  (void)leeway;
  const guint intervalMs = std::max<guint>(1, ToMilliseconds(interval));
  const guint firstMs = firstDelay.count() < 0 ? intervalMs : ToMilliseconds(firstDelay);
  uint64_t generation;
  {
    std::lock_guard lock(state_->mutex);
    generation = state_->generation;
  }
  ArmTimer(state_, generation, std::move(handler), firstMs, intervalMs, firstMs != intervalMs);
}

void MainQueueTimer::Stop() {
  GSource* source = nullptr;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->generation;
    source = state_->source;
    state_->source = nullptr;
  }
  if (source != nullptr) {
    g_source_destroy(source);
    g_source_unref(source);
  }
}

bool MainQueueTimer::IsRunning() const {
  std::lock_guard lock(state_->mutex);
  return state_->source != nullptr;
}

}  // namespace ZolmarenScreen::Platform
