#pragma once
// The engine's machinery, shared by its source files, one per concern:
//   ShareScreenManager.cpp                 handle, construction, destruction, callbacks
//   ShareScreenManagerControl.cpp          command dispatch, commands, heartbeat, video info
//   ShareScreenManagerRemoteStart.cpp      asking the peer to send, and being asked (with consent)
//   ShareScreenManagerConsent.cpp          the user's questions: a peer's screen shown here
//   ShareScreenManagerPointer.cpp          cursor forwarding and pointer input
//   ShareScreenManagerSender.cpp           sender start, frame path, key frames, stop
//   ShareScreenManagerReconfiguration.cpp  resizing a running stream at the viewer's request
//   ShareScreenManagerReceiver.cpp         receiver start and stop, frames, decoder fallback
//   ShareScreenManagerTimeSync.cpp         the receiver's clock-offset measurement
//   ShareScreenManagerNegotiation.cpp      the video negotiation session
//
// Threads that enter the engine:
//   main                    the owner's starts and stops, every timer tick, the
//                           display-sleep stop, posted work (Extend rebuild,
//                           aborts, the window's close request), consent answers
//   control receive         commands, negotiation messages, pointer input, and
//                           the starts and stops they cause (sender start after
//                           VideoAccept, receiver start on Start Client)
//   media receive           frames over the TCP media connection, or over RTP on
//                           the ICE thread, checked, stamped with the receive
//                           session and queued for decoding; UDP receive: cursor
//                           datagrams
//   decode worker           DecodeReceivedFrame: the decoder, its output (VideoReady,
//                           the window), a failed frame's key-frame request and
//                           fallbacks. A receiver stop or restart lets a run go
//                           without waiting for its send; the worker's next Stop,
//                           at the latest the engine's shutdown, joins it
//   answer thread           what the peer hears of the user's answer to the
//                           question (VideoReady; Request Stop Server and the
//                           receiver's stop), for the answered session only
//   capture                 HandleCapturedSurface
//   encode worker           EncodeFrame, the encoder's output (QueueEncodedFrame)
//   send worker             SendMediaPacket, HandleFrameSendResult
//   cursor tracker queues   cursor state and images
//   share layer's fallback  RetryStartClientForLegacyTcpMedia, key-frame requests
//
// Locks, in the order they may be taken (a lock is only ever taken with none
// of the later ones held; the start/stop lock is the only one held while
// others are taken, and a leaf lock is taken under any of them):
//   1 startStopMutex        sender start, stop, Extend rebuild; receiver start
//                           (Start Client), stop and the user's answer whether a
//                           peer's screen may show here, so that a Deny and a
//                           repeated Start Client come one after the other
//                           (StartStopLock; a thread that holds it runs a nested
//                           receiver stop at once)
//   2 configMutex           sender configuration; held across a mirror restart
//                           or an Extend rebuild, which restart pipeline objects
//                           (and wait for the main thread) but send nothing
//   3 decoderMutex          the decoder objects: configure, Decode, Stop; their
//                           output waits until it is released
//   4 cursorMutex           the cached cursor image
//   5 callbackMutex         the callbacks, the session and sending peers, the
//                           devices discovery lists
//   6 timerMutex            timer and observer slots
// and the leaf locks: the answer lock (the answer thread), the receiver state lock (the receive session, the
// receiving and consent flags, the images being handed to the window), and
// those of the role objects that own their state: the video negotiation
// session, time sync, the frame counters' rate log, the HEVC decoder fallback,
// the consent memory, and the peer's input lock (an injected event and the
// buttons it leaves held, so that a release after the input's end misses
// none). No callback or send runs under 2 to 6 or a leaf
// lock, and no send to a peer under 1: what its holder says (CopyPacketSender)
// is held in heldSends, bound to the session's connection of then, and sent in
// order once the lock is let go (StartStopLock), so that a peer which does not
// read holds that thread only; but for the sender start's Start Client and its
// undo's Stop Client, which go at once (LockedSend::Now, see BringUpSender).
// The window's hand-offs only take the window's own short lock and
// post to the main thread (they never wait): the show and close run under
// the start/stop lock, and a cursor image under the cursor lock, which
// orders it with the image cached for the next receiver start; none runs
// under the decoder lock or a leaf lock. A decoded image is checked against
// the receive session and the consent under the receiver state lock right
// before its hand-off, which is counted there; a receiver stop waits for the
// counted hand-offs before it closes the window, a start before it shows it
// (never for a send). A frame is decoded only under the decoder lock by the
// decoders set up for its session. Members each lock guards are annotated
// (ZM_GUARDED_BY); clang checks them. The workers' own locks are internal to
// them; their Start and Stop join the worker, which takes the decoder lock
// (decode worker) or sends (send worker), so they run with none of 3 to 6
// held. The Extend rebuild leaves the send worker running (its queue
// dropped): the main thread never waits for a frame send.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/SerialQueue.h"
#include "platform/ThreadAnnotations.h"
#include "sharescreen/ShareScreenConfig.h"
#include "sharescreen/ShareScreenConsentMemory.h"
#include "sharescreen/ShareScreenEnvironment.h"
#include "sharescreen/ShareScreenFrameCounters.h"
#include "sharescreen/ShareScreenFrameWorkers.h"
#include "sharescreen/ShareScreenHevcDecoderFallback.h"
#include "sharescreen/ShareScreenManager.h"
#include "sharescreen/ShareScreenTimeSyncSession.h"
#include "sharescreen/ShareScreenVideoNegotiationSession.h"
#include "sharescreen/ShareScreenWireFormats.h"

namespace ZolmarenScreen::ShareScreen {

inline constexpr uint64_t kSenderPingIntervalMs = 1000;
inline constexpr uint64_t kSenderPongTimeoutMs = 5000;
inline constexpr uint64_t kRemoteStartTimeoutMs = 10'000;
inline constexpr uint64_t kKeyFrameCooldownMs = 1000;
// The consent question closes by itself before the requester gives up.
inline constexpr std::chrono::milliseconds kScreenConsentTimeout{8000};
// Encoded frames queued for sending between two key frames.
inline constexpr uint64_t kMaxQueuedFrameBytes = 64ull << 20;

// Monotonic milliseconds and microseconds of the engine's clock.
uint64_t EngineNowMs();
uint64_t EngineNowUs();

// "H264", "H265" or "Unknown".
const char* CodecName(uint32_t codec);
inline const char* CodecName(ShareScreenCodec codec) { return CodecName(uint32_t(codec)); }

// The next request id of a counter: 0 is skipped.
uint32_t NextRequestId(std::atomic<uint32_t>& counter);

// (int32)(next - last) > 0, or last is 0.
inline bool IsLaterSequence(uint32_t next, uint32_t last) {
  return last == 0 || int32_t(next - last) > 0;
}

// '420f' unless negotiated with another chroma, then 'BGRA'.
uint32_t CapturePixelFormat(const ShareScreenConfig& config);

// Logs a line at most once per interval (any thread).
class RateLimitedLog {
 public:
  explicit RateLimitedLog(uint64_t intervalMs) : intervalMs_(intervalMs) {}
  // True when the caller should log now.
  bool ShouldLog(uint64_t nowMs);

 private:
  const uint64_t intervalMs_;
  std::atomic<uint64_t> last_{0};
  std::atomic<bool> any_{false};
};

class ShareScreenManagerImpl : public std::enable_shared_from_this<ShareScreenManagerImpl> {
 public:
  explicit ShareScreenManagerImpl(ShareScreenEnvironment environment);
  ~ShareScreenManagerImpl();
  // Installs the handlers that need a weak reference to this object.
  void Attach();
  // The destructor's work, run by the handle while it still holds this.
  void Shutdown();

  // --- Callbacks (ShareScreenManager.cpp) -------------------------------------------
  // What a control send said while this thread holds the start/stop lock
  // does: it is held until the lock is let go (Held), or goes at once, after
  // what is held already (Now; the sender start's own Start and Stop Client).
  enum class LockedSend { Held, Now };
  ShareScreenManager::PacketSender CopyPacketSender(LockedSend locked = LockedSend::Held);
  ShareScreenManager::PacketSender CopyMediaPacketSender();
  ShareScreenManager::PacketSender CopyCursorStatePacketSender();
  // Reports whether a sender or receiver runs; when neither does, why the
  // session ended first (the reason noted for it, else a lost connection).
  void NotifyServiceState();
  // Why the session that runs is about to end, for NotifyServiceState's
  // report; nothing while none runs.
  void NoteSessionEnd(ShareEndReason reason);
  void NotifyStreamShown();
  // The terminal report of a session that ended before anything ran; nothing
  // while a sender or receiver runs or this machine's own remote start is
  // pending (its state reports the end).
  void ReportStartFailure(ShareStartFailure reason, bool tellUser = true);
  ShareScreenPeer SessionPeer();

  // --- Control and heartbeat (ShareScreenManagerControl.cpp) -------------------------
  bool HandleNetworkPacket(uint32_t packetType, const std::vector<uint8_t>& payload, bool receivedOverRtp,
                           const ShareScreenPeer& from);
  void HandleCommandPacket(const std::vector<uint8_t>& payload, const ShareScreenPeer& from);
  bool SendCommand(ShareScreenCommandType command, uint32_t width, uint32_t height, uint32_t bitrateCap,
                   uint32_t flags, uint32_t requestId, LockedSend locked = LockedSend::Held);
  std::string CommandName(ShareScreenCommandType command) const;
  void HandleStartClientCommand(const ShareScreenCommandHeader& header, const ShareScreenPeer& from);
  void HandleRequestStopServerCommand(const ShareScreenCommandHeader& header);
  void HandleVideoInfoCommand(const ShareScreenCommandHeader& header);
  void StartSenderPingTimer();
  void HandleSenderPingTimer();
  bool SetVideoInfoEnabled(bool enabled);
  void SetVideoInfoNetworkInterface(const std::string& name);
  void SetMaximumNegotiatedChroma(const std::string& chroma);
  // "420", "422" or "444".
  std::string MaximumNegotiatedChromaName() const;

  // --- Remote start (ShareScreenManagerRemoteStart.cpp) ------------------------------
  // Requester side.
  bool RequestRemoteSenderStart(const ShareScreenConfig& config, uint16_t cursorUdpPort);
  bool RequestRemoteSenderStop();
  void CancelRemoteSenderStart();
  void FailRemoteSenderStart();
  bool IsRemoteSenderStartPending() const;
  bool TransitionRemoteSenderStartStateIfPending(RemoteSenderStartState to);
  void NotifyRemoteSenderStartStateTransition(RemoteSenderStartState from, RemoteSenderStartState to);
  void SetRemoteStartIdle();  // any state, handler told when it was not Idle
  void ArmRemoteStartTimeout();
  void HandleRemoteStartTimeoutTimer();
  void HandleRemoteStartResponse(const ShareScreenCommandHeader& header);
  // Sender side: a peer asks this machine to mirror its screen.
  void HandleRequestStartServerCommand(const ShareScreenCommandHeader& header, const ShareScreenPeer& from);
  void ContinueRemoteMirrorAfterConsent(const ShareScreenCommandHeader& header, const ShareScreenPeer& from,
                                        uint64_t consentGeneration, Platform::ConsentAnswer answer);
  void ServeRemoteMirrorRequest(const ShareScreenCommandHeader& header, const ShareScreenPeer& from);
  void RejectRemoteMirrorRequest(const ShareScreenCommandHeader& header, bool claimed, bool validRequest,
                                 bool log = true);
  // Clears the accepted remote-mirror id and withdraws an open consent
  // question; every session reset and a closed connection call it.
  // answerRequester: the requester is told Request Start Rejected when its
  // question was still open.
  void ReleaseRemoteMirrorClaim(const char* reason, bool answerRequester = false);
  void HandleControlConnectionClosed();

  // --- The user's questions (ShareScreenManagerConsent.cpp) --------------------------
  // The peer as a question names it: the label of the listed device at its
  // address, else its address alone (no port, no zone), escaped and isolated.
  std::string ConsentDeviceName(const ShareScreenPeer& from);
  // The peer as the answers are remembered: its host, else its connection.
  std::string ConsentPeerKey(const ShareScreenPeer& from);
  // What the consent memory looks up for that key: the key, then the other
  // addresses of its listed device.
  std::vector<std::string> ConsentHosts(const std::string& peerKey);
  // The listed device with an address of this host, if any.
  std::optional<ShareScreenKnownDevice> KnownDeviceAt(const std::string& host);
  // A receiver started for a peer not yet allowed: its window waits for the
  // user's yes (viewConsentPending) while the stream is taken as usual, and
  // a negotiated stream's VideoReady waits with it.
  void AskToShowHere(const ShareScreenPeer& from);
  // The answer: decided under the start/stop lock, said to the peer on the
  // answer thread (PostAnswerSend), never under that lock.
  void ContinueReceiverAfterConsent(uint64_t generation, const std::string& peerKey, Platform::ConsentAnswer answer);
  // Hands `send` to the answer thread (ShareScreenEnvironment::runAnswerSend);
  // dropped once the engine is shut down.
  void PostAnswerSend(std::function<void()> send) ZM_EXCLUDES(answerMutex);
  // Stops the receiver when `session` is still its receive session; after a
  // refusal, the peer is told Request Stop Server first.
  void StopReceiverSession(uint64_t session, bool refused = false);
  // Closes the question of a receiver that stops before the answer.
  void WithdrawViewConsent();
  // Escape or the window's close button: the share ends as the Stop item ends it.
  void HandleReceiverWindowCloseRequest();

  // --- Cursor and pointer (ShareScreenManagerPointer.cpp) ----------------------------
  void HandlePointerInputPacket(const std::vector<uint8_t>& payload, const ShareScreenPeer& from);
  void PostPointerInput(const ShareScreenPointerInput& input);
  // The peer's input has ended (the sender stopped, the grant was
  // withdrawn): every button it holds down here is let go.
  void ReleasePointerButtonsIfNeeded(const char* why = "sender-stop");
  void HandleCursorPayload(const std::vector<uint8_t>& payload);
  void SendCursorState(const ShareScreenCursorState& state);
  bool SendCursorImage(ShareScreenCursorImage image);
  bool SendMediaPacket(uint32_t packetType, std::vector<uint8_t> payload);

  // --- Sender (ShareScreenManagerSender.cpp) -----------------------------------------
  // A sender start in three steps: the display, the first encoder session of
  // the fallback ladder (ShareScreenEncoderLadder) that starts, the bring-up.
  // What was brought up is undone in reverse unless the start goes through.
  // `standing`, when given, is asked before each step (and before the
  // capture): a start that no longer stands brings up nothing more.
  bool StartSender(const ShareScreenConfig& config, uint32_t requestId,
                   const std::function<bool()>& standing = {});
  class StartUndo {
   public:
    StartUndo() = default;
    ~StartUndo() {
      for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) (*step)();
    }
    StartUndo(const StartUndo&) = delete;
    StartUndo& operator=(const StartUndo&) = delete;
    void Then(std::function<void()> undo) { steps_.push_back(std::move(undo)); }
    // The start went through: nothing is undone.
    void Keep() { steps_.clear(); }

   private:
    std::vector<std::function<void()>> steps_;
  };
  struct SenderDisplay {
    uint32_t displayId = 0;
    MacVirtualDisplayGeometry geometry;  // Extend
    ShareScreenFrameSize physical;       // Mirror: the main display's pixels
    ShareScreenConfig stream;            // the start's configuration at the display's size
  };
  std::optional<SenderDisplay> ChooseSenderDisplay(const ShareScreenConfig& config);
  // From the running encoder on: display rebuild, Start Client, workers,
  // cursor tracker, capture, then the running state.
  bool BringUpSender(SenderDisplay& display, const ShareScreenConfig& working, ShareScreenCodec codec,
                     const ShareScreenConfig& config, uint32_t requestId, StartUndo& undo,
                     const std::function<bool()>& standing);
  void StopSender();
  // The two halves of StopSender: the lock, then the steps.
  void StopSenderLocked();
  bool StartEncoder(ShareScreenCodec codec, const ShareScreenConfig& config);
  void StopEncoders();
  bool StartFrameSendWorker();
  bool StartFrameEncodeWorker(ShareScreenCodec codec);
  void StopFrameSendWorker();
  void StopFrameEncodeWorker();
  bool StartCursorTracker(uint32_t displayId);
  bool StartCapture(uint32_t displayId, const ShareScreenConfig& config);
  void HandleCapturedSurface(const Platform::PixelBufferRef& surface, uint64_t captureTimeUs);
  void EncodeFrame(ShareScreenCodec codec, const ShareScreenFrameEncodeWorker::Frame& frame);
  void QueueEncodedFrame(ShareScreenCodec codec, std::vector<uint8_t> bytes, uint32_t width, uint32_t height,
                         uint64_t captureTimeUs, bool keyFrame);
  void HandleFrameSendResult(const ShareScreenFrameSendWorker::Result& result);
  void RequestEncoderKeyFrame(bool transportStart);
  bool RetryStartClientForLegacyTcpMedia();
  void StartFrameRateLogTimer();
  void HandleFrameRateLogTimer();
  void StopFrameRateLogTimerIfIdle();
  void StartSenderDisplaySleepMonitor();
  void StopSenderDisplaySleepMonitor();
  ShareScreenConfig MirrorSenderConfigFromCommand(const ShareScreenCommandHeader& header);
  ShareScreenFrameSize PhysicalPixelSizeForDisplay(uint32_t displayId);
  EngineVideoEncoder& EncoderFor(ShareScreenCodec codec);

  // The start/stop lock serialises sender starts, stops and rebuilds. On the
  // main thread it is waited for while main-queue work runs (a start on
  // another thread may be handing work to the main thread meanwhile); taken
  // again by the thread that holds it (main-queue work run while a rebuild
  // waits for the virtual display), it is not taken and a stop is deferred
  // until the holder is done.
  class StartStopLock {
   public:
    explicit StartStopLock(ShareScreenManagerImpl& impl);
    ~StartStopLock();
    bool Owns() const { return owns_; }

   private:
    ShareScreenManagerImpl& impl_;
    bool owns_ = false;
  };
  // Runs a stop that was deferred while the start/stop lock was held (the
  // holder calls it before it lets go).
  void RunDeferredStop();

  // Marks the thread that holds the configuration lock for a restart or a
  // rebuild, so that work this thread runs meanwhile does not take it again.
  class ConfigLockOwner {
   public:
    explicit ConfigLockOwner(ShareScreenManagerImpl& impl) : impl_(impl) {
      impl_.configOwner.store(std::this_thread::get_id());
    }
    ~ConfigLockOwner() { impl_.configOwner.store(std::thread::id{}); }

   private:
    ShareScreenManagerImpl& impl_;
  };
  // Sets the sender configuration's video-info flag, later when this thread
  // holds the configuration lock.
  void SetSenderConfigVideoInfo(bool on);

  // --- Reconfiguration (ShareScreenManagerReconfiguration.cpp) -----------------------
  void HandleStreamConfigurationCommand(const ShareScreenCommandHeader& header);
  void RebuildExtendSenderForStreamConfig(const ShareScreenStreamConfig& config, uint32_t requestId);
  void StopExtendPipelineForFrameSizeRebuild();
  bool StartExtendPipelineForFrameSize(const ShareScreenConfig& config, ShareScreenCodec codec)
      ZM_REQUIRES(configMutex);
  // Mirror: stops capture and encode worker, restarts encoder, worker and
  // capture with `config`.
  bool RestartMirrorPipeline(const ShareScreenConfig& config, ShareScreenCodec codec, uint32_t displayId);

  // --- Receiver (ShareScreenManagerReceiver.cpp; filled by the receiver's owner) -----
  // Steps of a Start Client that the control handler accepted, from the
  // decoders to the receiver's timers; false when the receiver did not start.
  bool StartReceiver(const ShareScreenCommandHeader& header, bool negotiated, const VideoCandidate& candidate);
  void StopReceiver();
  // Transport thread: the frame's checks on arrival, then the decode queue.
  void HandleFramePacket(const std::vector<uint8_t>& payload, bool receivedOverRtp);
  // Decode worker: decode under the decoder lock, deliver, handle a failure.
  void DecodeReceivedFrame(const ShareScreenFrameDecodeWorker::Frame& frame);
  // The running receive session, or nothing while not receiving.
  std::optional<uint64_t> CurrentReceiveSession() ZM_EXCLUDES(receiverStateMutex);
  // Ends the receive session for every frame and image still on its way;
  // whether a receiver was running.
  bool EndReceiveSession() ZM_EXCLUDES(receiverStateMutex);
  // Waits until no frame of an ended session is being handed to the window
  // (a hand-off only posts; it never waits for a peer).
  void WaitForWindowHandOffs() ZM_EXCLUDES(receiverStateMutex);
  // For tests: waits until the received frames have been decoded or dropped.
  bool WaitUntilReceivedFramesDecoded(std::chrono::milliseconds timeout) const;
  // The decoders' output handler: inside this engine's own decode the image
  // waits until the decoder lock is released, else it goes on at once.
  void HandleDecodedImage(const Platform::PixelBufferRef& image, uint32_t width, uint32_t height,
                          uint64_t captureTimeUs);
  // Negotiation's count of decoded frames, then the render window; no lock
  // held. Only an image of the running session that the user allowed is shown.
  void DeliverDecodedImage(const Platform::PixelBufferRef& image, uint32_t width, uint32_t height,
                           uint64_t captureTimeUs, uint64_t session);
  void StartReceiverTimeoutTimer();
  void HandleReceiverTimeoutTimer();
  void SendReceiverFrameSize(uint32_t width, uint32_t height);

  // --- Time sync (ShareScreenManagerTimeSync.cpp; filled by the receiver's owner) ----
  void StartReceiverTimeSynchronization();
  void ResetReceiverTimeSynchronization();
  void HandleTimeSyncResponse(const ShareScreenCommandHeader& header, uint64_t arrivalUs);
  bool SendTimeSyncCommand(const ShareScreenCommandHeader& header);

  // --- Negotiation (ShareScreenManagerNegotiation.cpp; filled by its owner) ----------
  bool BeginExtendVideoNegotiation(const ShareScreenConfig& config, const ShareScreenSenderBegin& begin);
  bool BeginMirrorVideoNegotiation(const ShareScreenConfig& config, const ShareScreenSenderBegin& begin);
  bool HandleVideoNegotiationPacket(const std::vector<uint8_t>& payload);
  void ResetVideoNegotiation();
  void StopVideoNegotiationTimeoutTimer();
  bool CurrentNegotiatedVideoFormat(ShareScreenCodec& codec, std::string& profile, std::string& chroma,
                                    uint32_t& bitDepth);
  // Requester side of a remote start: the session that will receive the
  // peer's mirror (viewer role, operation mirror, this request id).
  void OpenRemoteStartVideoNegotiation(uint32_t requestId, const ShareScreenConfig& config);
  // Sender side of a negotiated Request Start Server: probe, open the sender
  // session and send the capabilities. True when at least one format was sent.
  bool BeginRequestedMirrorVideoNegotiation(const ShareScreenCommandHeader& header, ShareScreenConfig config);
  // Start Client with the negotiated flag: the viewer-role session's current
  // candidate when it matches the command's size and codec.
  std::optional<VideoCandidate> NegotiatedStartClientCandidate(const ShareScreenCommandHeader& header);
  void SendVideoProbeReady(const VideoCandidate& candidate);

  // --- State -------------------------------------------------------------------------
  ShareScreenEnvironment environment;

  // The answer thread, unless the environment runs the answers; gone after
  // the shutdown, which waits for an answer being sent (at quit the share
  // layer has stopped the network by then, which ends a send on a peer).
  Platform::Mutex answerMutex;
  std::unique_ptr<Platform::SerialQueue> answerQueue ZM_GUARDED_BY(answerMutex);
  bool answersEnded ZM_GUARDED_BY(answerMutex) = false;

  Platform::Mutex callbackMutex;
  ShareScreenManager::PacketSender packetSender ZM_GUARDED_BY(callbackMutex);
  ShareScreenManager::PacketSenderBinder packetSenderBinder ZM_GUARDED_BY(callbackMutex);
  ShareScreenManager::PacketSender mediaPacketSender ZM_GUARDED_BY(callbackMutex);
  ShareScreenManager::PacketSender cursorStatePacketSender ZM_GUARDED_BY(callbackMutex);
  ShareScreenManager::ServiceStateHandler serviceStateHandler ZM_GUARDED_BY(callbackMutex);
  ShareScreenManager::RemoteSenderStartStateHandler remoteStartStateHandler ZM_GUARDED_BY(callbackMutex);
  ShareScreenManager::StartFailureHandler startFailureHandler ZM_GUARDED_BY(callbackMutex);
  ShareScreenManager::SessionEndHandler sessionEndHandler ZM_GUARDED_BY(callbackMutex);
  ShareScreenManager::StreamShownHandler streamShownHandler ZM_GUARDED_BY(callbackMutex);
  ShareScreenPeer sessionPeer ZM_GUARDED_BY(callbackMutex);
  std::vector<ShareScreenKnownDevice> knownDevices ZM_GUARDED_BY(callbackMutex);

  // Media objects, for the engine's whole life.
  std::unique_ptr<EngineVirtualDisplay> virtualDisplay;
  std::unique_ptr<EngineScreenCapture> capture;
  std::unique_ptr<EngineCursorTracker> cursorTracker;
  std::unique_ptr<EngineVideoEncoder> h264Encoder;
  std::unique_ptr<EngineVideoEncoder> hevcEncoder;
  std::unique_ptr<EngineVideoDecoder> h264Decoder;
  std::unique_ptr<EngineVideoDecoder> hevcDecoder;
  std::unique_ptr<EngineRenderWindow> renderWindow;
  ShareScreenFrameEncodeWorker encodeWorker;
  ShareScreenFrameSendWorker sendWorker;
  ShareScreenFrameDecodeWorker decodeWorker{ShareScreenFrameDecodeWorker::kReceiverLimits};

  Platform::Mutex configMutex;
  std::atomic<std::thread::id> configOwner{};
  ShareScreenConfig senderConfig ZM_GUARDED_BY(configMutex);

  // Guards the two decoder objects: their configuration, decoding and stops.
  Platform::Mutex decoderMutex;

  Platform::Mutex cursorMutex;
  ShareScreenCursorImage cachedCursorImage ZM_GUARDED_BY(cursorMutex);
  bool cachedCursorImagePresent ZM_GUARDED_BY(cursorMutex) = false;

  // Timer and observer slots; each holds at most one. Stop them outside the
  // lock (stopping hops to the main thread).
  enum class TimerSlot { SenderPing, ReceiverTimeout, RemoteStartTimeout, NegotiationTimeout, RateLog, Count };
  Platform::Mutex timerMutex;
  std::unique_ptr<EngineTimer> timers[size_t(TimerSlot::Count)] ZM_GUARDED_BY(timerMutex);
  std::unique_ptr<EngineDisplaySleepObserver> displaySleepObserver ZM_GUARDED_BY(timerMutex);
  std::unique_ptr<EngineGrantObserver> grantObserver ZM_GUARDED_BY(timerMutex);
  // Puts `timer` (may be null) in `slot`; the previous one is stopped and
  // destroyed after the lock is released. True when there was one.
  bool ReplaceTimer(TimerSlot slot, std::unique_ptr<EngineTimer> timer) ZM_EXCLUDES(timerMutex);
  std::unique_ptr<EngineTimer> MakeTimer(double intervalSeconds, void (ShareScreenManagerImpl::*tick)());

  // Start/stop lock (see StartStopLock).
  std::mutex startStopMutex;
  std::atomic<std::thread::id> startStopOwner{};
  std::atomic<bool> deferredStopPending{false};
  // What the holder of the start/stop lock said to the peer, each with the
  // sender bound to its connection; sent in order once the lock is let go.
  // Only the thread that holds the lock touches it.
  struct HeldSend {
    ShareScreenManager::PacketSender sender;
    uint32_t type = 0;
    std::vector<uint8_t> payload;
  };
  std::vector<HeldSend> heldSends;

  // Flags.
  std::atomic<bool> sending{false};
  std::atomic<bool> receiving{false};
  std::atomic<bool> awaitingPong{false};
  std::atomic<bool> keyFramePending{false};
  std::atomic<bool> senderVideoInfo{false};
  std::atomic<bool> extendRebuildInFlight{false};
  std::atomic<bool> inputPermissionRequested{false};
  std::atomic<bool> shutDown{false};

  // Times, monotonic milliseconds (0 = none).
  std::atomic<uint64_t> lastSendMs{0};
  std::atomic<uint64_t> receiverLastActivityMs{0};
  std::atomic<uint64_t> pingSentMs{0};
  std::atomic<uint64_t> lastKeyFrameSentMs{0};
  std::atomic<uint64_t> remoteStartDeadlineMs{0};

  // Request ids.
  std::atomic<uint32_t> remoteStartCounter{0};
  std::atomic<uint32_t> pendingRemoteStartId{0};
  std::atomic<uint32_t> activeSenderRequestId{0};
  std::atomic<uint32_t> acceptedRemoteMirrorId{0};
  std::atomic<RemoteSenderStartState> remoteStartState{RemoteSenderStartState::Idle};

  // The peer's open consent question: its generation (a later question or a
  // withdrawal makes an answer stale) and the request it is for.
  std::atomic<uint64_t> consentGeneration{0};
  std::atomic<uint32_t> consentRequestId{0};
  // The question whether a peer may show its screen here: its generation,
  // and whether the running receiver's window waits for the answer (written
  // under the receiver state lock, read there before a frame is shown).
  std::atomic<uint64_t> viewConsentGeneration{0};
  std::atomic<bool> viewConsentPending{false};

  // The receive session: every start takes the next number, and a frame
  // carries the number of the session that took it in. The receiving flag
  // and the consent flag change under this lock too, so that one check
  // tells whether a frame may still be decoded or shown (a leaf lock).
  Platform::Mutex receiverStateMutex;
  uint64_t lastReceiveSession ZM_GUARDED_BY(receiverStateMutex) = 0;
  uint64_t receiveSession ZM_GUARDED_BY(receiverStateMutex) = 0;
  // Images being handed to the window, and the wait for them to end.
  size_t windowHandOffs ZM_GUARDED_BY(receiverStateMutex) = 0;
  std::condition_variable_any windowHandOffsEnded;
  // The session the decoders are configured for (under the decoder lock),
  // and the one of the frame being decoded (for images a decoder hands over
  // from a thread of its own).
  uint64_t decoderSession ZM_GUARDED_BY(decoderMutex) = 0;
  std::atomic<uint64_t> decodingSession{0};
  ShareScreenConsentMemory consentMemory;

  // Active sender values.
  std::atomic<uint32_t> activeDisplayId{0};
  std::atomic<bool> activeMirror{false};
  std::atomic<uint32_t> sourceWidth{0};
  std::atomic<uint32_t> sourceHeight{0};
  // The running stream's size, frame rate and codec, published as one value
  // (the frame path, the reconfiguration and the negotiation read it on
  // their threads). A stop clears the size and rate; the codec stays.
  struct ActiveStream {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fps = 0;
    ShareScreenCodec codec = ShareScreenCodec::H264;
  };
  class ActiveStreamValue {
   public:
    ActiveStream Load() const {
      const uint64_t word = word_.load();
      return {uint32_t(word & 0xFFFF), uint32_t((word >> 16) & 0xFFFF), uint32_t((word >> 32) & 0xFFFF),
              ShareScreenCodec(word >> 48)};
    }
    // Sides up to 16384 and rates up to 240 fit their 16 bits.
    void Store(const ActiveStream& stream) {
      word_.store(uint64_t(stream.width & 0xFFFF) | uint64_t(stream.height & 0xFFFF) << 16 |
                  uint64_t(stream.fps & 0xFFFF) << 32 | uint64_t(uint32_t(stream.codec) & 0xFFFF) << 48);
    }
    void Resize(uint32_t width, uint32_t height, uint32_t fps) { Store({width, height, fps, Load().codec}); }

   private:
    std::atomic<uint64_t> word_{uint64_t(ShareScreenCodec::H264) << 48};
  };
  ActiveStreamValue activeStream;
  std::atomic<uint32_t> maximumNegotiatedChroma{2};  // 0 4:2:0, 1 4:2:2, 2 4:4:4
  std::atomic<ShareStartFailure> lastStartFailure{ShareStartFailure::None};
  std::atomic<ShareEndReason> pendingEndReason{ShareEndReason::ConnectionLost};
  // The peer the running sender belongs to (its pointer input is accepted),
  // and the peer whose Request Start Server is being served; under the
  // callback lock.
  std::string sendingPeerId ZM_GUARDED_BY(callbackMutex);
  std::string remoteMirrorPeerId ZM_GUARDED_BY(callbackMutex);
  uint32_t remoteMirrorPeerRequestId ZM_GUARDED_BY(callbackMutex) = 0;

  // The buttons the peer's injected input holds down here (a leaf lock, held
  // across each injection and each release).
  Platform::Mutex peerInputMutex;
  bool leftButtonHeld ZM_GUARDED_BY(peerInputMutex) = false;
  bool rightButtonHeld ZM_GUARDED_BY(peerInputMutex) = false;

  // Watermarks.
  std::atomic<uint32_t> lastPointerSequence{0};
  std::atomic<uint32_t> lastCursorStateSequence{0};
  std::atomic<uint32_t> lastCursorImageRevision{0};
  RateLimitedLog droppedPointerLog{1000};

  // The sender's and receiver's frame counts and the rate log's windows (its
  // own leaf lock).
  static constexpr uint64_t kRateLogIntervalMs = 2000;
  ShareScreenFrameCounters frameCounters{kRateLogIntervalMs};
  // Key-frame requests turned away while one is pending or cooling down.
  std::atomic<uint32_t> suppressedKeyFrameRequests{0};
  // Delta frames dropped because the send queue is full.
  RateLimitedLog queueBoundLog{1000};

  // --- Receiver, time sync and negotiation state -------------------------------------
  // Receiver (ShareScreenManagerReceiver.cpp).
  static constexpr uint64_t kReceiverIdleTimeoutMs = 5000;
  static constexpr uint64_t kDecodeFailureKeyFrameIntervalMs = 500;
  // The size the stream has now; changed only by an accepted key frame.
  std::atomic<uint32_t> expectedFrameWidth{0};
  std::atomic<uint32_t> expectedFrameHeight{0};
  // Frame-size reports to a requested-mirror sender: the Start Client's size
  // and request id, whether reports are allowed, the last size reported.
  std::atomic<uint32_t> frameSizeSourceWidth{0};
  std::atomic<uint32_t> frameSizeSourceHeight{0};
  std::atomic<uint32_t> frameSizeRequestId{0};
  std::atomic<bool> frameSizeReportsAllowed{false};
  std::atomic<uint32_t> lastReportedFrameWidth{0};
  std::atomic<uint32_t> lastReportedFrameHeight{0};
  // The overlay's transport: 0 none, 1 TCP, 2 RTP.
  std::atomic<uint32_t> receiverTransport{0};
  std::atomic<uint64_t> lastKeyFrameRequestMs{0};
  // HEVC decoder fallback (its own leaf lock).
  ShareScreenHevcDecoderFallback hevcFallback;
  void CompleteHevcDecoderFallbackIfNeeded(uint32_t width, uint32_t height);
  bool RequestNextHevcDecoderFallback(uint32_t width, uint32_t height, int32_t status);
  bool SendStreamConfig(uint32_t width, uint32_t height, uint32_t fps, uint32_t requestId);
  bool StartFrameDecodeWorker();
  // Request Key Frame, at most every 500 ms: whether the request went out,
  // nothing when another request of the last 500 ms stands.
  std::optional<bool> RequestReceiverKeyFrame();
  // Request Key Frame after a decode failure, at most every 500 ms.
  void RequestKeyFrameAfterDecodeFailure(uint32_t frameCount, size_t bytes, ShareScreenCodec codec);
  // Runs AbortActiveVideoNegotiation(reason) on the main queue, never on the
  // frame's own thread (which may belong to the transport being stopped).
  void PostVideoNegotiationAbort(const char* reason);

  // Time sync (ShareScreenManagerTimeSync.cpp): five exchanges after each
  // receiver start (its own leaf lock).
  static constexpr size_t kTimeSyncSamples = 5;
  void SendNextTimeSyncRequest();
  ShareScreenTimeSyncSession timeSync{kTimeSyncSamples};

  // Negotiation (ShareScreenManagerNegotiation.cpp): the session owns its
  // state and its lock (a leaf); the engine sends what it returns.
  static constexpr uint64_t kVideoNegotiationTimeoutMs = 2000;
  // The side that answers a peer's negotiation (a viewer opened by the peer's
  // capabilities, the sender of a mirror the peer asked for) waits for the
  // peer's next message as long as a remote start waits for its Start
  // Client, from the first message until the stream starts; from there the
  // stream's own heartbeat notices a silent peer...
  static constexpr uint64_t kAnsweringNegotiationTimeoutMs = kRemoteStartTimeoutMs;
  // ... and the whole of it, from its opening (the claim on this machine's one
  // share) to the first decoded frame, is bounded: a peer that keeps talking
  // without getting anywhere does not hold this machine. A message this side
  // rejects is no progress and does not restart the wait above.
  static constexpr uint64_t kAnsweringNegotiationBoundMs = 20'000;
  using NegotiationState = ShareScreenVideoNegotiationSession::State;
  ShareScreenVideoNegotiationSession negotiation;

  bool BeginSenderVideoNegotiation(const ShareScreenConfig& config, VideoNegotiationOperation operation,
                                   const ShareScreenSenderBegin& begin);
  // Sends with the packet sender, or with `via` when given.
  bool SendVideoNegotiation(const VideoNegotiationMessage& message, const ShareScreenManager::PacketSender& via = {});
  // Resets the session. A viewer whose accepted candidate never committed
  // tells the sender with VideoAbort `reason`, unless the peer ended it.
  void EndVideoNegotiation(const char* reason, bool tellPeer);
  void StartVideoNegotiationTimeoutTimer(uint64_t timeoutMs = kVideoNegotiationTimeoutMs);
  void HandleVideoNegotiationTimeoutTimer();
  // The peer of a session it began made progress: its next message is
  // awaited anew (never past the session's bound).
  void NoteAnsweringProgress(const NegotiationState& session);
  // The stream started: only the session's bound, if it has one, is left to
  // watch until its first frame decodes.
  void WaitForFirstDecodedFrame();
  // The answering deadline or the bound passed before the picture flowed:
  // the session ends, the peer is told, a claimed remote mirror is released.
  void ExpireAnsweringVideoNegotiation(const NegotiationState& session, bool bound);
  bool HandleVideoCapabilitiesMessage(const VideoNegotiationMessage& message);
  bool HandleVideoExchangeMessage(const VideoNegotiationMessage& message);
  bool TryNextVideoCandidate(const std::string& reason);
  bool SendCurrentVideoOffer();
  bool AbortActiveVideoNegotiation(const std::string& reason);
  void HandleNegotiationDecodedOutput(uint32_t width, uint32_t height);
  // The logical size and backing scale of the main display, for a probe.
  void MainDisplayProbeGeometry(ShareScreenFrameSize physical, uint32_t& logicalWidth, uint32_t& logicalHeight,
                                float& backingScale);
  // --- end of receiver, time sync and negotiation state ------------------------------
};

}  // namespace ZolmarenScreen::ShareScreen
