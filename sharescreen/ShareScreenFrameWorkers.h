#pragma once
// The two worker threads of the sending pipeline. The encode worker takes
// captured frames from the capture queue and hands the newest one to the
// encoder on its own thread; the send worker takes framed payloads from the
// encoders' output threads and sends them in order on its own thread.
//
// Handler, send and done functions run on the worker's thread, never under
// its lock, so they may call Enqueue or the counters. Start and Stop join that
// thread and must not be called from inside those functions. After Stop
// returns no function call is in progress or will follow until the next Start.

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
  size_t PendingBufferCount() const;
  // Payload bytes of the queued buffers (not of a buffer being sent).
  size_t PendingByteCount() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ZolmarenScreen::ShareScreen
