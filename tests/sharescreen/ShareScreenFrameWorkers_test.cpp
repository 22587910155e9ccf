// ZM_TSAN: the workers hand frames and buffers between producer threads and their own thread.
#include "sharescreen/ShareScreenFrameWorkers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::ShareScreen {
namespace {

using namespace std::chrono_literals;
using Testing::WaitFor;
using Platform::PixelBuffer;
using Platform::PixelBufferRef;
using Platform::PixelFormat;

// Holds a worker's function until the test lets it go.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    condition_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    condition_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  bool open_ = false;
};

PixelBufferRef Surface() { return PixelBuffer::Create(PixelFormat::BGRA, 16, 16); }

// --- Encode worker -------------------------------------------------------------------

struct EncodeLog {
  std::mutex mutex;
  std::vector<uint64_t> times;
  void Add(uint64_t time) {
    std::lock_guard lock(mutex);
    times.push_back(time);
  }
  std::vector<uint64_t> Times() {
    std::lock_guard lock(mutex);
    return times;
  }
};

TEST(FrameEncodeWorkerTest, OnlyTheNewestFrameWaitsWhileTheHandlerIsBusy) {
  ShareScreenFrameEncodeWorker worker;
  EncodeLog log;
  Gate gate;
  std::atomic<bool> inFirst{false};
  ASSERT_TRUE(worker.Start([&](const ShareScreenFrameEncodeWorker::Frame& frame) {
    EXPECT_TRUE(frame.surface);
    EXPECT_EQ(frame.width, 1920u);
    log.Add(frame.captureTimeUs);
    if (frame.captureTimeUs == 1) {
      inFirst = true;
      gate.Wait();
    }
  }));

  std::vector<std::weak_ptr<PixelBuffer>> surfaces;
  auto enqueue = [&](uint64_t time) {
    auto surface = Surface();
    surfaces.push_back(surface);
    size_t replaced = 99;
    EXPECT_TRUE(worker.Enqueue(std::move(surface), time, 1920, 1080, replaced));
    return replaced;
  };
  EXPECT_EQ(enqueue(1), 0u);  // A
  ASSERT_TRUE(WaitFor([&] { return inFirst.load(); }, 5s));
  EXPECT_EQ(enqueue(2), 0u);  // B
  EXPECT_EQ(enqueue(3), 1u);  // C replaces B
  EXPECT_EQ(enqueue(4), 1u);  // D replaces C
  EXPECT_EQ(worker.PendingFrameCount(), 1u);
  // The replaced frames gave their surfaces back at once; A and D still hold theirs.
  EXPECT_FALSE(surfaces[0].expired());
  EXPECT_TRUE(surfaces[1].expired());
  EXPECT_TRUE(surfaces[2].expired());
  EXPECT_FALSE(surfaces[3].expired());

  gate.Open();
  ASSERT_TRUE(WaitFor([&] { return log.Times().size() == 2; }, 5s));
  EXPECT_EQ(log.Times(), (std::vector<uint64_t>{1, 4}));
  // Each surface is released once the handler is done with it.
  EXPECT_TRUE(WaitFor([&] { return surfaces[0].expired() && surfaces[3].expired(); }, 5s));
  EXPECT_EQ(worker.PendingFrameCount(), 0u);
  worker.Stop();
}

TEST(FrameEncodeWorkerTest, RefusesFramesWhenNotRunning) {
  ShareScreenFrameEncodeWorker worker;
  size_t replaced = 7;
  auto surface = Surface();
  std::weak_ptr<PixelBuffer> weak = surface;
  EXPECT_FALSE(worker.Enqueue(std::move(surface), 1, 2, 2, replaced));
  EXPECT_EQ(replaced, 0u);
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(worker.Enqueue(nullptr, 1, 2, 2, replaced));
  EXPECT_FALSE(worker.Start(nullptr));

  std::atomic<int> calls{0};
  ASSERT_TRUE(worker.Start([&](const auto&) { ++calls; }));
  EXPECT_FALSE(worker.Enqueue(nullptr, 1, 2, 2, replaced));
  worker.Stop();
  surface = Surface();
  weak = surface;
  EXPECT_FALSE(worker.Enqueue(std::move(surface), 1, 2, 2, replaced));
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(calls.load(), 0);
}

TEST(FrameEncodeWorkerTest, StopFinishesTheFrameInHandDropsTheWaitingOneAndCallsNothingAfter) {
  ShareScreenFrameEncodeWorker worker;
  Gate gate;
  std::atomic<bool> inHandler{false};
  std::atomic<bool> stopped{false};
  std::atomic<int> calls{0};
  std::atomic<bool> lateCall{false};
  ASSERT_TRUE(worker.Start([&](const auto&) {
    if (stopped) lateCall = true;
    ++calls;
    inHandler = true;
    gate.Wait();
  }));
  size_t replaced = 0;
  ASSERT_TRUE(worker.Enqueue(Surface(), 1, 2, 2, replaced));
  ASSERT_TRUE(WaitFor([&] { return inHandler.load(); }, 5s));
  auto waiting = Surface();
  std::weak_ptr<PixelBuffer> weak = waiting;
  ASSERT_TRUE(worker.Enqueue(std::move(waiting), 2, 2, 2, replaced));

  std::thread stopper([&] {
    worker.Stop();
    stopped = true;
  });
  // Stop has begun once it dropped the waiting frame; it then waits for the
  // frame being encoded.
  ASSERT_TRUE(WaitFor([&] { return weak.expired(); }, 5s));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(stopped.load());
  gate.Open();
  stopper.join();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(worker.PendingFrameCount(), 0u);
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(lateCall.load());

  // A restart takes the new handler.
  std::atomic<int> newCalls{0};
  ASSERT_TRUE(worker.Start([&](const auto&) { ++newCalls; }));
  ASSERT_TRUE(worker.Enqueue(Surface(), 3, 2, 2, replaced));
  EXPECT_TRUE(WaitFor([&] { return newCalls.load() == 1; }, 5s));
  EXPECT_EQ(calls.load(), 1);
}

TEST(FrameEncodeWorkerTest, ProducersAndRestartsRaceSafely) {
  ShareScreenFrameEncodeWorker worker;
  std::atomic<bool> done{false};
  std::atomic<int> handled{0};
  std::vector<std::thread> producers;
  for (int i = 0; i < 3; ++i) {
    producers.emplace_back([&] {
      size_t replaced = 0;
      for (uint64_t time = 1; !done; ++time) {
        worker.Enqueue(Surface(), time, 2, 2, replaced);
        std::this_thread::yield();
      }
    });
  }
  for (int round = 0; round < 50; ++round) {
    std::atomic<bool> stopped{false};
    std::atomic<bool> late{false};
    ASSERT_TRUE(worker.Start([&](const auto& frame) {
      if (stopped) late = true;
      EXPECT_TRUE(frame.surface);
      ++handled;
    }));
    std::this_thread::sleep_for(1ms);
    worker.Stop();
    stopped = true;
    EXPECT_FALSE(late.load());
  }
  done = true;
  for (auto& producer : producers) producer.join();
  EXPECT_GT(handled.load(), 0);
}

TEST(FrameEncodeWorkerTest, ReleasedFromItsOwnHandlerWithoutJoiningItself) {
  auto worker = std::make_unique<ShareScreenFrameEncodeWorker>();
  std::atomic<int> calls{0};
  std::atomic<bool> released{false};
  Gate enqueued;  // the test's own call must be over before the worker goes
  ASSERT_TRUE(worker->Start([&](const auto&) {
    ++calls;
    enqueued.Wait();
    worker.reset();  // stops the worker from its own thread, then destroys it
    released = true;
  }));
  size_t replaced = 0;
  ASSERT_TRUE(worker->Enqueue(Surface(), 1, 2, 2, replaced));
  enqueued.Open();
  ASSERT_TRUE(WaitFor([&] { return released.load(); }, 5s));
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(calls.load(), 1);
}

// --- Send worker ---------------------------------------------------------------------

using Buffer = ShareScreenFrameSendWorker::Buffer;
using Result = ShareScreenFrameSendWorker::Result;

Buffer MakeBuffer(uint32_t sequence, bool keyFrame) {
  Buffer buffer;
  buffer.payload.assign(32 + sequence, uint8_t(sequence));
  buffer.sequence = sequence;
  buffer.codec = 2;
  buffer.frameBytes = sequence;
  buffer.keyFrame = keyFrame;
  return buffer;
}

struct SendLog {
  std::mutex mutex;
  std::vector<uint32_t> sent;
  std::vector<Result> results;
  std::vector<uint32_t> Sent() {
    std::lock_guard lock(mutex);
    return sent;
  }
  std::vector<Result> Results() {
    std::lock_guard lock(mutex);
    return results;
  }
};

TEST(FrameSendWorkerTest, KeyFrameEmptiesTheQueueAndResultsFollowSendOrder) {
  ShareScreenFrameSendWorker worker;
  SendLog log;
  Gate gate;
  std::atomic<bool> inFirst{false};
  ASSERT_TRUE(worker.Start(
      [&](Buffer buffer) {
        EXPECT_EQ(buffer.payload.size(), 32u + buffer.sequence);
        if (buffer.sequence == 1) {
          inFirst = true;
          gate.Wait();
        }
        std::lock_guard lock(log.mutex);
        log.sent.push_back(buffer.sequence);
        return buffer.sequence != 6;  // one failed send
      },
      [&](const Result& result) {
        std::lock_guard lock(log.mutex);
        log.results.push_back(result);
      }));

  size_t pending = 99;
  size_t discarded = 99;
  ASSERT_TRUE(worker.Enqueue(MakeBuffer(1, true), pending, discarded));
  ASSERT_TRUE(WaitFor([&] { return inFirst.load(); }, 5s));
  for (uint32_t sequence = 2; sequence <= 4; ++sequence) {
    ASSERT_TRUE(worker.Enqueue(MakeBuffer(sequence, false), pending, discarded));
    EXPECT_EQ(pending, sequence - 1);
    EXPECT_EQ(discarded, 0u);
  }
  ASSERT_TRUE(worker.Enqueue(MakeBuffer(5, true), pending, discarded));
  EXPECT_EQ(discarded, 3u);
  EXPECT_EQ(pending, 1u);
  ASSERT_TRUE(worker.Enqueue(MakeBuffer(6, false), pending, discarded));
  EXPECT_EQ(pending, 2u);
  EXPECT_EQ(worker.PendingBufferCount(), 2u);

  gate.Open();
  ASSERT_TRUE(WaitFor([&] { return log.Results().size() == 3; }, 5s));
  EXPECT_EQ(log.Sent(), (std::vector<uint32_t>{1, 5, 6}));
  const auto results = log.Results();
  EXPECT_EQ(results[0].sequence, 1u);
  EXPECT_TRUE(results[0].keyFrame);
  EXPECT_EQ(results[0].pendingBuffers, 2u);
  EXPECT_TRUE(results[0].sent);
  EXPECT_EQ(results[1].sequence, 5u);
  EXPECT_EQ(results[1].pendingBuffers, 1u);
  EXPECT_EQ(results[2].sequence, 6u);
  EXPECT_EQ(results[2].pendingBuffers, 0u);
  EXPECT_EQ(results[2].codec, 2u);
  EXPECT_EQ(results[2].frameBytes, 6u);
  EXPECT_FALSE(results[2].keyFrame);
  EXPECT_FALSE(results[2].sent);
}

TEST(FrameSendWorkerTest, StopCompletesTheSendInHandAndDropsTheQueue) {
  ShareScreenFrameSendWorker worker;
  SendLog log;
  Gate gate;
  std::atomic<bool> inSend{false};
  std::atomic<bool> stopped{false};
  std::atomic<bool> lateCall{false};
  ASSERT_TRUE(worker.Start(
      [&](Buffer buffer) {
        if (stopped) lateCall = true;
        inSend = true;
        gate.Wait();
        std::lock_guard lock(log.mutex);
        log.sent.push_back(buffer.sequence);
        return true;
      },
      [&](const Result& result) {
        if (stopped) lateCall = true;
        std::lock_guard lock(log.mutex);
        log.results.push_back(result);
      }));
  size_t pending = 0;
  size_t discarded = 0;
  ASSERT_TRUE(worker.Enqueue(MakeBuffer(1, false), pending, discarded));
  ASSERT_TRUE(WaitFor([&] { return inSend.load(); }, 5s));
  for (uint32_t sequence = 2; sequence <= 4; ++sequence) {
    ASSERT_TRUE(worker.Enqueue(MakeBuffer(sequence, false), pending, discarded));
  }
  std::thread stopper([&] {
    worker.Stop();
    stopped = true;
  });
  // Stop has begun once it dropped the queue; it then waits for the send in hand.
  ASSERT_TRUE(WaitFor([&] { return worker.PendingBufferCount() == 0; }, 5s));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(stopped.load());
  gate.Open();
  stopper.join();
  EXPECT_EQ(log.Sent(), (std::vector<uint32_t>{1}));
  ASSERT_EQ(log.Results().size(), 1u);  // the send in hand was reported before Stop returned
  EXPECT_EQ(worker.PendingBufferCount(), 0u);

  // Not running: the buffer stays with the caller.
  Buffer kept = MakeBuffer(9, true);
  EXPECT_FALSE(worker.Enqueue(std::move(kept), pending, discarded));
  EXPECT_EQ(kept.payload.size(), 41u);
  EXPECT_EQ(pending, 0u);
  EXPECT_EQ(discarded, 0u);
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(lateCall.load());
}

TEST(FrameSendWorkerTest, StartNeedsASendFunctionAndTheDoneFunctionIsOptional) {
  ShareScreenFrameSendWorker worker;
  EXPECT_FALSE(worker.Start(nullptr, [](const Result&) {}));
  std::atomic<int> sent{0};
  ASSERT_TRUE(worker.Start(
      [&](Buffer) {
        ++sent;
        return true;
      },
      nullptr));
  size_t pending = 0;
  size_t discarded = 0;
  ASSERT_TRUE(worker.Enqueue(MakeBuffer(1, false), pending, discarded));
  EXPECT_TRUE(WaitFor([&] { return sent.load() == 1; }, 5s));
}

TEST(FrameSendWorkerTest, FunctionsMayEnqueueFromTheWorkerThread) {
  ShareScreenFrameSendWorker worker;
  SendLog log;
  ASSERT_TRUE(worker.Start(
      [&](Buffer buffer) {
        std::lock_guard lock(log.mutex);
        log.sent.push_back(buffer.sequence);
        return true;
      },
      [&](const Result& result) {
        if (result.sequence < 5) {
          size_t pending = 0;
          size_t discarded = 0;
          worker.Enqueue(MakeBuffer(result.sequence + 1, false), pending, discarded);
        }
        (void)worker.PendingBufferCount();
      }));
  size_t pending = 0;
  size_t discarded = 0;
  ASSERT_TRUE(worker.Enqueue(MakeBuffer(1, false), pending, discarded));
  ASSERT_TRUE(WaitFor([&] { return log.Sent().size() == 5; }, 5s));
  EXPECT_EQ(log.Sent(), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
}

TEST(FrameSendWorkerTest, StopFromTheDoneFunctionEndsTheWorker) {
  ShareScreenFrameSendWorker worker;
  std::atomic<int> sends{0};
  std::atomic<bool> stopped{false};
  ASSERT_TRUE(worker.Start(
      [&](Buffer) {
        ++sends;
        return true;
      },
      [&](const Result&) {
        worker.Stop();
        stopped = true;
      }));
  size_t pending = 0;
  size_t discarded = 0;
  ASSERT_TRUE(worker.Enqueue(MakeBuffer(1, false), pending, discarded));
  ASSERT_TRUE(WaitFor([&] { return stopped.load(); }, 5s));
  EXPECT_FALSE(worker.Enqueue(MakeBuffer(2, false), pending, discarded));
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sends.load(), 1);
  // A later Start from another thread runs a fresh worker.
  ASSERT_TRUE(worker.Start(
      [&](Buffer) {
        ++sends;
        return true;
      },
      nullptr));
  ASSERT_TRUE(worker.Enqueue(MakeBuffer(3, false), pending, discarded));
  EXPECT_TRUE(WaitFor([&] { return sends.load() == 2; }, 5s));
  worker.Stop();
}

TEST(FrameSendWorkerTest, ProducersAndRestartsRaceSafely) {
  ShareScreenFrameSendWorker worker;
  std::atomic<bool> done{false};
  std::vector<std::thread> producers;
  for (int i = 0; i < 3; ++i) {
    producers.emplace_back([&, i] {
      size_t pending = 0;
      size_t discarded = 0;
      for (uint32_t sequence = 1; !done; ++sequence) {
        worker.Enqueue(MakeBuffer(sequence % 64, (sequence + i) % 10 == 0), pending, discarded);
        std::this_thread::yield();
      }
    });
  }
  for (int round = 0; round < 50; ++round) {
    std::atomic<bool> stopped{false};
    std::atomic<bool> late{false};
    ASSERT_TRUE(worker.Start(
        [&](Buffer) {
          if (stopped) late = true;
          return true;
        },
        [&](const Result&) {
          if (stopped) late = true;
        }));
    std::this_thread::sleep_for(1ms);
    worker.Stop();
    stopped = true;
    EXPECT_FALSE(late.load());
  }
  done = true;
  for (auto& producer : producers) producer.join();
}

// --- Decode worker -------------------------------------------------------------------

using DecodeFrame = ShareScreenFrameDecodeWorker::Frame;
using Admission = ShareScreenFrameDecodeWorker::Admission;

DecodeFrame MakeDecodeFrame(uint32_t sequence, bool keyFrame, size_t bytes = 10) {
  DecodeFrame frame;
  frame.bytes.assign(bytes, uint8_t(sequence));
  frame.sequence = sequence;
  frame.keyFrame = keyFrame;
  return frame;
}

// A decode worker whose first call waits at a gate, with the sequences of the
// frames it was handed.
struct GatedDecodeWorker {
  explicit GatedDecodeWorker(ShareScreenFrameDecodeWorker::Limits limits) : worker(limits) {
    EXPECT_TRUE(worker.Start([this](const DecodeFrame& frame) {
      bool first = false;
      {
        std::lock_guard lock(mutex);
        decoded.push_back(frame.sequence);
        first = decoded.size() == 1;
      }
      inCall = true;
      if (first) gate.Wait();
    }));
  }
  std::vector<uint32_t> Decoded() {
    std::lock_guard lock(mutex);
    return decoded;
  }
  ShareScreenFrameDecodeWorker worker;
  Gate gate;
  std::atomic<bool> inCall{false};
  std::mutex mutex;
  std::vector<uint32_t> decoded;
};

TEST(FrameDecodeWorkerTest, FramesAreDecodedInOrderAndAFullQueueWaitsForAKeyFrame) {
  struct Step {
    uint32_t sequence;
    bool keyFrame;
    size_t bytes;
    Admission admission;
    size_t discarded;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;  // the first is in hand (held at the gate) before the others arrive
    std::vector<uint32_t> decoded;
  };
  // At most three frames and 1000 bytes wait.
  const Case cases[] = {
      {"delta frames past the count drop the queue until a key frame",
       {{1, true, 10, Admission::Queued, 0},
        {2, false, 10, Admission::Queued, 0},
        {3, false, 10, Admission::Queued, 0},
        {4, false, 10, Admission::Queued, 0},
        {5, false, 10, Admission::Overflow, 3},
        {6, false, 10, Admission::AwaitingKeyFrame, 0},
        {7, true, 10, Admission::Queued, 0},
        {8, false, 10, Admission::Queued, 0}},
       {1, 7, 8}},
      {"delta frames past the bytes drop the queue until a key frame",
       {{1, true, 10, Admission::Queued, 0},
        {2, false, 600, Admission::Queued, 0},
        {3, false, 600, Admission::Overflow, 1},
        {4, true, 10, Admission::Queued, 0}},
       {1, 4}},
      {"a key frame that does not fit takes the emptied queue",
       {{1, true, 10, Admission::Queued, 0},
        {2, false, 10, Admission::Queued, 0},
        {3, false, 10, Admission::Queued, 0},
        {4, false, 10, Admission::Queued, 0},
        {5, true, 10, Admission::Queued, 3},
        {6, false, 10, Admission::Queued, 0}},
       {1, 5, 6}},
      {"frames before the last queued key frame go first",
       {{1, true, 10, Admission::Queued, 0},
        {2, false, 10, Admission::Queued, 0},
        {3, true, 10, Admission::Queued, 0},
        {4, false, 10, Admission::Queued, 0},
        {5, false, 10, Admission::Queued, 1},
        {6, false, 10, Admission::Overflow, 3}},
       {1}},
      {"a frame larger than the bytes waits alone",
       {{1, true, 10, Admission::Queued, 0}, {2, true, 5000, Admission::Queued, 0}, {3, false, 10, Admission::Overflow, 1}},
       {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatedDecodeWorker gated({3, 1000});
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      size_t discarded = 99;
      EXPECT_EQ(gated.worker.Enqueue(MakeDecodeFrame(step.sequence, step.keyFrame, step.bytes), discarded),
                step.admission)
          << "frame " << step.sequence;
      EXPECT_EQ(discarded, step.discarded) << "frame " << step.sequence;
      if (i == 0) {
        ASSERT_TRUE(WaitFor([&] { return gated.inCall.load(); }, 10s));
      }
    }
    EXPECT_FALSE(gated.worker.WaitUntilIdle(1ms));
    gated.gate.Open();
    ASSERT_TRUE(gated.worker.WaitUntilIdle(10s));
    EXPECT_EQ(gated.Decoded(), c.decoded);
    EXPECT_EQ(gated.worker.PendingFrameCount(), 0u);
  }
}

TEST(FrameDecodeWorkerTest, StopsDropTheQueueAndOnlyStopWaitsForTheFrameInHand) {
  for (const bool wait : {true, false}) {
    SCOPED_TRACE(wait ? "Stop" : "StopWithoutWaiting");
    GatedDecodeWorker gated({8, 1 << 20});
    size_t discarded = 0;
    for (uint32_t sequence = 1; sequence <= 3; ++sequence) {
      EXPECT_EQ(gated.worker.Enqueue(MakeDecodeFrame(sequence, sequence == 1), discarded), Admission::Queued);
      if (sequence == 1) {
        ASSERT_TRUE(WaitFor([&] { return gated.inCall.load(); }, 10s));
      }
    }
    EXPECT_EQ(gated.worker.PendingFrameCount(), 2u);
    std::atomic<bool> stopped{false};
    std::thread stop([&] {
      if (wait) {
        gated.worker.Stop();
      } else {
        gated.worker.StopWithoutWaiting();
      }
      stopped = true;
    });
    if (wait) {
      std::this_thread::sleep_for(50ms);
      EXPECT_FALSE(stopped.load());
    } else {
      EXPECT_TRUE(WaitFor([&] { return stopped.load(); }, 10s));
    }
    EXPECT_EQ(gated.worker.Enqueue(MakeDecodeFrame(4, true), discarded), Admission::NotRunning);
    gated.gate.Open();
    stop.join();
    EXPECT_TRUE(gated.worker.WaitUntilIdle(10s));
    EXPECT_EQ(gated.Decoded(), std::vector<uint32_t>{1});
  }
}

// A run let go by a restart or by StopWithoutWaiting finishes its frame on
// its own thread; the next Stop waits for it as for its own, so that once
// Stop returns no call of any run is in progress.
TEST(FrameDecodeWorkerTest, StopJoinsTheRunsThatWereLetGo) {
  for (const bool restart : {true, false}) {
    SCOPED_TRACE(restart ? "Start" : "StopWithoutWaiting");
    GatedDecodeWorker gated({8, 1 << 20});
    size_t discarded = 0;
    ASSERT_EQ(gated.worker.Enqueue(MakeDecodeFrame(1, true), discarded), Admission::Queued);
    ASSERT_TRUE(WaitFor([&] { return gated.inCall.load(); }, 10s));
    if (restart) {
      ASSERT_TRUE(gated.worker.Start([](const DecodeFrame&) {}));
    } else {
      gated.worker.StopWithoutWaiting();
    }
    std::atomic<bool> stopped{false};
    std::thread stop([&] {
      gated.worker.Stop();
      stopped = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(stopped.load()) << "Stop returned with a call in progress";
    gated.gate.Open();
    stop.join();
    EXPECT_EQ(gated.Decoded(), std::vector<uint32_t>{1});
  }
}

TEST(FrameDecodeWorkerTest, StoppedFromItsOwnHandlerWithoutWaitingForItself) {
  for (const bool wait : {true, false}) {
    SCOPED_TRACE(wait ? "Stop" : "StopWithoutWaiting");
    ShareScreenFrameDecodeWorker worker({8, 1 << 20});
    std::atomic<int> calls{0};
    std::atomic<bool> idleFromInside{true};
    ASSERT_TRUE(worker.Start([&](const DecodeFrame&) {
      ++calls;
      idleFromInside = worker.WaitUntilIdle(1s);
      if (wait) {
        worker.Stop();
      } else {
        worker.StopWithoutWaiting();
      }
    }));
    size_t discarded = 0;
    ASSERT_EQ(worker.Enqueue(MakeDecodeFrame(1, true), discarded), Admission::Queued);
    ASSERT_TRUE(WaitFor([&] { return calls.load() == 1 && worker.WaitUntilIdle(10ms); }, 10s));
    EXPECT_FALSE(idleFromInside.load());
    EXPECT_EQ(worker.Enqueue(MakeDecodeFrame(2, true), discarded), Admission::NotRunning);
    // A later Start from another thread runs a fresh worker.
    ASSERT_TRUE(worker.Start([&](const DecodeFrame&) { ++calls; }));
    ASSERT_EQ(worker.Enqueue(MakeDecodeFrame(3, true), discarded), Admission::Queued);
    EXPECT_TRUE(worker.WaitUntilIdle(10s));
    EXPECT_EQ(calls.load(), 2);
    worker.Stop();
  }
}

TEST(FrameDecodeWorkerTest, ProducersAndRestartsRaceSafely) {
  ShareScreenFrameDecodeWorker worker({4, 1 << 20});
  std::atomic<bool> done{false};
  std::vector<std::thread> producers;
  for (int i = 0; i < 3; ++i) {
    producers.emplace_back([&, i] {
      size_t discarded = 0;
      for (uint32_t sequence = 1; !done; ++sequence) {
        worker.Enqueue(MakeDecodeFrame(sequence, (sequence + i) % 10 == 0), discarded);
        std::this_thread::yield();
      }
    });
  }
  for (int round = 0; round < 50; ++round) {
    // A run let go without waiting may still be in its call after the round.
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    auto late = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(worker.Start([stopped, late](const DecodeFrame&) {
      if (*stopped) *late = true;
    }));
    std::this_thread::sleep_for(1ms);
    if (round % 2 == 0) {
      worker.Stop();
      *stopped = true;
      EXPECT_FALSE(late->load());
    } else {
      worker.StopWithoutWaiting();
    }
  }
  done = true;
  for (auto& producer : producers) producer.join();
  EXPECT_TRUE(worker.WaitUntilIdle(10s));
}

}  // namespace
}  // namespace ZolmarenScreen::ShareScreen
