#pragma once
// The worker threads of the frame pipelines. Sending: the encode worker takes
// captured frames from the capture queue and hands the newest one to the
// encoder on its own thread; the send worker takes framed payloads from the
// encoders' output threads and sends them in order on its own thread.
// Receiving: the decode worker takes the frames the transport thread has
// checked and decodes them in order on its own thread, so that the transport
// goes back to its socket at once.
//
// Handler, send and done functions run on the worker's thread, never under
// its lock, so they may call Enqueue, the counters and Stop. Start and Stop
// join that thread (but the decode worker's Start and StopWithoutWaiting,
// which let it go: its next Stop joins every run it let go); after Stop
// returns no function call is in progress or will follow until the next Start. Stop called from inside one of those functions
// cannot wait for itself: it lets the thread go, the current call is the last,
// and the thread ends by itself once it returns. Start from inside returns
// false.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/PixelBuffer.h"

namespace ZolmarenScreen::ShareScreen {

class ShareScreenFrameEncodeWorker {
 public:
  // A captured frame; holds a reference to its surface until it is destroyed
  // or overwritten.
  struct Frame {
    Platform::PixelBufferRef surface;
    uint64_t captureTimeUs = 0;  // monotonic clock
    uint32_t width = 0;
    uint32_t height = 0;

    Frame() = default;
    Frame(Frame&&) noexcept = default;
    Frame& operator=(Frame&&) noexcept = default;
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
  };
  using Handler = std::function<void(const Frame&)>;

  ShareScreenFrameEncodeWorker();
  ~ShareScreenFrameEncodeWorker();
  ShareScreenFrameEncodeWorker(const ShareScreenFrameEncodeWorker&) = delete;
  ShareScreenFrameEncodeWorker& operator=(const ShareScreenFrameEncodeWorker&) = delete;

  // Restarts the worker with an empty slot; false for an empty handler or
  // when the thread cannot be created.
  bool Start(Handler handler);
  // Puts the frame in the single slot, replacing (and releasing) a frame that
  // still waits there; `replaced` is 1 then, else 0. False, with the surface
  // released, for a null surface or a worker that is not running.
  bool Enqueue(Platform::PixelBufferRef surface, uint64_t captureTimeUs, uint32_t width, uint32_t height,
               size_t& replaced);
  // Drops a waiting frame, lets a frame being encoded finish and joins.
  void Stop();
  size_t PendingFrameCount() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

class ShareScreenFrameSendWorker {
 public:
  struct Buffer {
    std::vector<uint8_t> payload;  // the complete frame payload, header included
    uint32_t sequence = 0;
    uint32_t codec = 0;       // ShareScreenCodec
    uint64_t frameBytes = 0;  // the encoded frame without the header
    bool keyFrame = false;
  };
  struct Result {
    uint32_t sequence = 0;
    uint32_t codec = 0;
    uint64_t frameBytes = 0;
    size_t pendingBuffers = 0;  // queue length when the result is reported
    bool keyFrame = false;
    bool sent = false;
  };
  using SendFunction = std::function<bool(Buffer)>;
  using DoneFunction = std::function<void(const Result&)>;

  ShareScreenFrameSendWorker();
  ~ShareScreenFrameSendWorker();
  ShareScreenFrameSendWorker(const ShareScreenFrameSendWorker&) = delete;
  ShareScreenFrameSendWorker& operator=(const ShareScreenFrameSendWorker&) = delete;

  // Restarts the worker with an empty queue; false for an empty send function
  // or when the thread cannot be created. The done function may be empty.
  bool Start(SendFunction send, DoneFunction done);
  // Queues the buffer; a key frame first removes every queued buffer (counted
  // in `discarded`), since nothing before it is needed any more. `pending` is
  // the queue length afterwards. False for a worker that is not running; the
  // buffer then stays with the caller.
  bool Enqueue(Buffer&& buffer, size_t& pending, size_t& discarded);
  // Drops queued buffers unsent and unreported, lets a send in progress
  // complete (and be reported) and joins.
  void Stop();
  // Drops the queued buffers unsent and unreported and returns at once: the
  // worker keeps running, a send in progress completes on its thread.
  // Returns how many were dropped.
  size_t DropQueued();
  bool IsRunning() const;
  size_t PendingBufferCount() const;
  // Payload bytes of the queued buffers (not of a buffer being sent).
  size_t PendingByteCount() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

class ShareScreenFrameDecodeWorker {
 public:
  // A received frame that passed the checks on arrival.
  struct Frame {
    std::vector<uint8_t> bytes;  // the encoded frame, without the wire header
    uint32_t sequence = 0;
    uint32_t count = 0;  // the receiver's count of frames received, this one included
    uint32_t codec = 0;  // ShareScreenCodec
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t captureTimeUs = 0;  // from the frame's timestamp SEI, 0 without
    bool keyFrame = false;
    bool negotiated = false;  // the stream's format was negotiated
    bool overRtp = false;     // else over the TCP media connection
    uint64_t session = 0;     // the receive session the frame belongs to
  };
  using Handler = std::function<void(const Frame&)>;
  // How much may wait: a frame that would take the queue past either bound
  // does not wait.
  struct Limits {
    size_t frames = 0;
    size_t bytes = 0;
  };
  // A stream's receiver: about a quarter of a second at 60 frames a second,
  // and the bytes of a few key frames of the largest size.
  static constexpr Limits kReceiverLimits{16, size_t(32) << 20};
  enum class Admission {
    Queued,
    NotRunning,       // dropped: the worker is not running
    Overflow,         // dropped with the queue; frames are dropped until a key frame
    AwaitingKeyFrame  // dropped: a delta frame while a key frame is awaited
  };

  explicit ShareScreenFrameDecodeWorker(Limits limits);
  ~ShareScreenFrameDecodeWorker();
  ShareScreenFrameDecodeWorker(const ShareScreenFrameDecodeWorker&) = delete;
  ShareScreenFrameDecodeWorker& operator=(const ShareScreenFrameDecodeWorker&) = delete;

  // Restarts the worker with an empty queue and no key frame awaited; a
  // frame in hand of the previous run finishes on its thread, not waited for
  // (as StopWithoutWaiting). False for an empty handler or when the thread
  // cannot be created.
  bool Start(Handler handler);
  // Queues the frame behind the others. When it does not fit, the queued
  // frames before the last queued key frame go first (nothing after that key
  // frame needs them); when it still does not fit, every queued frame goes
  // and a key frame takes the empty queue, while a delta frame is dropped
  // too and so is every later delta frame until a key frame arrives: no
  // frame is decoded whose references were dropped. `discarded` counts the
  // queued frames dropped.
  Admission Enqueue(Frame&& frame, size_t& discarded);
  // Drops the queued frames undecoded, lets a frame being decoded finish and
  // joins, together with every earlier run that a Start or
  // StopWithoutWaiting let go (a thread never joins itself: called from a
  // run's own thread, that run is let go as before).
  void Stop();
  // Drops the queued frames undecoded and returns at once: a frame in hand
  // finishes on the thread, which is kept to be joined by the next Stop. For
  // a stop that must not wait for what the handler hands on (a send to a
  // peer that does not read); the handler itself decides what of the frame
  // still happens.
  void StopWithoutWaiting();
  size_t PendingFrameCount() const;
  // Waits until no frame is queued or being decoded; false when `timeout`
  // passes first or when called from the worker's own thread.
  bool WaitUntilIdle(std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ZolmarenScreen::ShareScreen
