#pragma once
// ICE over libnice: one stream with one component (RTP and RTCP muxed, data
// bundled), host candidates on the configured address only. libnice runs on
// a GLib main context of its own, on a thread of its own; every callback
// below arrives there.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rtc/Candidate.h"
#include "rtc/Configuration.h"

namespace rtc::detail {

struct IceInterfaces;

class IceTransport : public std::enable_shared_from_this<IceTransport> {
 public:
  enum class State { New, Checking, Connected, Failed, Closed };

  struct Callbacks {
    std::function<void(const uint8_t* data, size_t size)> packet;
    std::function<void(State state)> state;
    std::function<void()> gatheringDone;
  };

  // Null when libnice refuses the configuration (a bind address that does
  // not parse, for one).
  static std::shared_ptr<IceTransport> Create(const Configuration& config, bool controlling, Callbacks callbacks);
  ~IceTransport();

  bool Gather();
  std::string LocalUfrag() const;
  std::string LocalPwd() const;
  std::vector<Candidate> LocalCandidates() const;
  // Applied once the local gathering is done (libnice wants that order).
  bool SetRemote(const std::string& ufrag, const std::string& pwd, const std::vector<Candidate>& candidates);
  bool AddRemoteCandidate(const Candidate& candidate);
  bool Send(const uint8_t* data, size_t size);
  bool SelectedPair(Candidate* local, Candidate* remote) const;
  bool OnOwnThread() const;
  // Runs `task` later on the ICE thread (never inline).
  void Post(std::function<void()> task);
  // Runs `task` on the ICE thread after `milliseconds`.
  void PostDelayed(unsigned int milliseconds, std::function<void()> task);
  // Stops the agent and its thread; callable from any thread, the ICE thread
  // included (which is then left to end by itself).
  void Close();

  struct Native;
  // Entry points of the libnice callbacks.
  void OnReceive(const uint8_t* data, size_t size);
  void OnGatheringDone();
  void OnComponentState(unsigned int state);

 private:
  IceTransport() = default;
  void ApplyRemoteLocked();
  void EnlargeSocketBuffers();

  Native* native_ = nullptr;
  Callbacks callbacks_;
  // The interfaces where the transport was made, and the index of the bind
  // address's zone (0 when it has none).
  std::shared_ptr<const IceInterfaces> interfaces_;
  unsigned int bindZoneIndex_ = 0;
  std::string ufrag_;
  std::string pwd_;
  std::thread thread_;
  std::thread::id threadId_;
  mutable std::mutex mutex_;
  bool gatheringDone_ = false;
  bool remoteApplied_ = false;
  std::optional<std::string> remoteUfrag_;
  std::optional<std::string> remotePwd_;
  std::vector<Candidate> remoteCandidates_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> stopped_{false};
};

}  // namespace rtc::detail
