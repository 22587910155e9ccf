#pragma once
// Hosts whose negotiations keep ending without a frame. A host that begins a
// negotiation claims this machine's one share until the negotiation ends,
// which its deadlines (or the host itself, closing or aborting it) bound; a
// host that starts over each time would still hold the share most of the
// time and keep every other device out. So two such ends in a row quiet the
// host, as a Deny quiets a device: its claims are refused for 30 s, twice as
// long after each further end (up to 10 minutes), until one of its
// negotiations gets a stream going. One end alone, as a retry after a glitch
// has, quiets nothing. A device that discovery lists keeps a count of its own
// for each of its addresses (not ports: a host reconnects from new ports), and
// is never quieted for what another host did; every host discovery does not
// list shares one count, since a host on the link can take new addresses
// without limit. Time is the platform clock's. Any thread; the object's own
// lock is a leaf.

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "sharescreen/ShareScreenConfig.h"

namespace ZolmarenScreen::Share {

class ShareClaimQuieting {
 public:
  static constexpr std::chrono::milliseconds kFirstQuiet{30'000};
  static constexpr std::chrono::milliseconds kLongestQuiet{600'000};
  // Why a quieted host's connection is closed.
  static constexpr const char* kCloseReason = "Closed: the host is quieted after negotiations without a stream";

  // How much longer claims from `host` are refused; zero when they are heard.
  std::chrono::milliseconds QuietFor(const std::string& host);
  // A negotiation `host` began ended without a frame; how long the host is
  // quiet from now on (zero: not quieted).
  std::chrono::milliseconds EndedWithoutStream(const std::string& host);
  // A negotiation `host` began got its stream going: its earlier ends are forgotten.
  void StreamStarted(const std::string& host);
  // The devices discovery lists now: which hosts keep a count of their own.
  void SetKnownDevices(std::vector<ShareScreen::ShareScreenKnownDevice> devices);

 private:
  struct Host {
    std::string address;  // empty: every host discovery does not list
    unsigned endsInARow = 0;
    Platform::MonotonicTime quietUntil{};
    // The last end or the end of the last quiet, whichever is later.
    Platform::MonotonicTime lastHeard{};
  };
  // A host not heard of for the longest quiet starts afresh, which bounds
  // the list by the claims that fit in that time.
  void ForgetStaleLocked(Platform::MonotonicTime now);
  // The count `host` is kept under: its own address when a listed device
  // has it, else the one shared by unlisted hosts (empty).
  std::string KeyLocked(const std::string& host) const;
  Host* FindLocked(const std::string& key);

  std::mutex mutex_;
  std::vector<Host> hosts_;
  std::vector<std::string> listedAddresses_;
};

}  // namespace ZolmarenScreen::Share
