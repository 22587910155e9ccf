// The delegate's copy of the discovered devices, the Extend, Mirror and Stop
// commands, active-share tracking and the device cooldown.

#include <algorithm>
#include <cstdio>
#include <utility>

#include "app/ZolmarenScreenAppDelegateImpl.h"
#include "log/ZolmarenLog.h"
#include "network/MacNetworkUtility.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"

namespace ZolmarenScreen::App {

namespace {

// Keeps a table of discovered devices, replaced whole by every discovery snapshot, and runs a
// share's life against it. An Extend or Mirror command picks a record, builds a config from it and
// goes through BeginShareStart to the share manager, whose result returns to FinishShareStart. The
// manager's later reports arrive in the Handle methods, which post themselves to the main queue,
// so the share flags change in the order the reports were queued. Each end of a share clears the
// active device, and an end blamed on the other side also puts that device in cooldown.
// shareStartGeneration_ makes the result of an overtaken start harmless.
constexpr double kReferenceDateOffset = 978307200.0;  // 1 January 2001 in Unix seconds

// Why a share did not start, as the notification tells the user.
std::string ShareStartFailureText(ShareStartFailure reason) {
  // There is no default label, so a compiler that checks enum switches can point out a reason
  // added later. None and any value outside the enum reach the general sentence below.
  switch (reason) {
    case ShareStartFailure::NoEncoder: return "No video encoder could be started on this computer.";
    case ShareStartFailure::NoCommonFormat: return "The two devices have no video format in common.";
    case ShareStartFailure::PeerAborted: return "The other device ended the start.";
    case ShareStartFailure::SenderStartFailed: return "The screen could not be captured or sent.";
    case ShareStartFailure::NegotiationTimedOut: return "The other device stopped answering while the share started.";
    case ShareStartFailure::Refused: return "The share was refused.";
    case ShareStartFailure::Declined: return "The other device did not allow the share.";
    case ShareStartFailure::Busy: return "This computer is busy with a share from another device.";
    case ShareStartFailure::PeerBusy: return "The other device is busy with another share.";
    case ShareStartFailure::None: break;
  }
  return "The share could not be started.";
}

// How a share that ran and ended without this user's Stop is told, by why it
// ended: nothing for an end this machine's user chose, a loss only for a
// lost connection.
const char* ShareEndText(ShareEndReason reason) {
  // LocalStop and ViewDenied yield null, which the caller must test before building a notice. The
  // other texts are string literals, so the returned pointer stays valid without an owner.
  switch (reason) {
    case ShareEndReason::PeerStoppedSending: return "The other device stopped sharing.";
    case ShareEndReason::PeerStoppedViewing: return "The other device stopped showing the shared screen.";
    case ShareEndReason::ViewUnanswered: return "The question expired before it was answered.";
    case ShareEndReason::ConnectionLost: return "The connection to the other device was lost.";
    case ShareEndReason::LocalStop:
    case ShareEndReason::ViewDenied: break;
  }
  return nullptr;
}

// The result is both logged and compared as text in MakeExtendConfig, where exactly "Wi-Fi"
// selects the lower bitrate cap. An endpoint without an interface name counts as "Default".
std::string EndpointNetworkMediumName(const AppEnvironment& env, const NetworkEndpoint& endpoint) {
  return !endpoint.interfaceName.empty() && env.isWiFiInterfaceName(endpoint.interfaceName) ? "Wi-Fi" : "Default";
}

// Both parts are needed to connect: a record can carry an address while its port is still 0, and
// such a record must not start a share.
bool UsableEndpoint(const NetworkEndpoint& endpoint) { return !endpoint.address.empty() && endpoint.port != 0; }

// Ports are ignored and the part after '%' is cut on both sides. Two empty addresses do not match,
// otherwise an unknown peer would be taken for any record that has no address.
bool SameAddress(const NetworkEndpoint& a, const NetworkEndpoint& b) {
  return !a.address.empty() && !b.address.empty() && StripScopeSuffix(a.address) == StripScopeSuffix(b.address);
}

// Looks at the active endpoint and then at the candidates, since a peer may connect from another
// of the device's addresses than the one chosen for sharing.
bool RecordHasAddress(const DeviceRecord& record, const NetworkEndpoint& endpoint) {
  if (SameAddress(record.activeEndpoint, endpoint)) return true;
  return std::any_of(record.candidates.begin(), record.candidates.end(),
                     [&endpoint](const NetworkEndpoint& candidate) { return SameAddress(candidate, endpoint); });
}

}  // namespace

// Every cooldownUntil value is on this scale, so comparisons must use this function and not raw
// Unix time. A wall clock at 978307210 Unix seconds gives 10.0. Because it is wall time, setting
// the computer's clock shifts how long a cooldown still runs.
double SecondsSinceReferenceDate() {
  const auto since = Platform::WallNow().time_since_epoch();
  return std::chrono::duration<double>(since).count() - kReferenceDateOffset;
}

// Used for log text only. A value outside the enum falls out of the switch and reads "Unknown".
const char* MirrorScreenStartStateName(MirrorScreenStartState state) {
  switch (state) {
    case MirrorScreenStartState::Idle: return "Idle";
    case MirrorScreenStartState::Pending: return "Pending";
    case MirrorScreenStartState::Accepted: return "Accepted";
    case MirrorScreenStartState::Started: return "Started";
    case MirrorScreenStartState::Rejected: return "Rejected";
    case MirrorScreenStartState::StartFailed: return "StartFailed";
    case MirrorScreenStartState::TimedOut: return "TimedOut";
  }
  return "Unknown";
}

// Missing parts get placeholders so a log line keeps its shape: no address, port 0, scope 0 and no
// interface name give "[unknown]:0 scope=0 interface=unknown-iface".
std::string EndpointDescription(const NetworkEndpoint& endpoint) {
  char port[32];
  // The port is widened to unsigned to match %u in a variadic call. 32 bytes hold any 32-bit
  // decimal number with its terminator.
  std::snprintf(port, sizeof port, "%u", static_cast<unsigned>(endpoint.port));
  char scope[32];
  std::snprintf(scope, sizeof scope, "%u", endpoint.scopeId);
  return "[" + (endpoint.address.empty() ? std::string("unknown") : endpoint.address) + "]:" + port +
         " scope=" + scope + " interface=" +
         (endpoint.interfaceName.empty() ? std::string("unknown-iface") : endpoint.interfaceName);
}

// The separator is written before each element but the first, so one endpoint gives "[x]" and two
// give "[x, y]".
std::string EndpointListDescription(const std::vector<NetworkEndpoint>& endpoints) {
  if (endpoints.empty()) return "[]";
  std::string text = "[";
  for (size_t i = 0; i < endpoints.size(); ++i) {
    if (i > 0) text += ", ";
    text += EndpointDescription(endpoints[i]);
  }
  return text + "]";
}

// Cuts from the first '%', so "abc%en0" becomes "abc", and an address without a suffix comes back
// unchanged. The same address may be written with or without its interface, and comparisons need
// one form.
std::string StripScopeSuffix(const std::string& address) {
  const size_t percent = address.find('%');
  return percent == std::string::npos ? address : address.substr(0, percent);
}

// The strict comparison: the addresses must be equal without their scope suffix, and the ports
// equal and not 0. FindRecordByEndpoint tries it before it falls back to SameAddress.
bool EndpointMatchesForCooldown(const NetworkEndpoint& a, const NetworkEndpoint& b) {
  return !a.address.empty() && !b.address.empty() && a.port != 0 && a.port == b.port &&
         StripScopeSuffix(a.address) == StripScopeSuffix(b.address);
}

// The braces fill the fields by position, so the order here must follow the order in which
// NetworkEndpoint declares them.
NetworkEndpoint ToNetworkEndpoint(const Network::BonjourDiscoveryEndpoint& endpoint) {
  return NetworkEndpoint{endpoint.address, endpoint.port, endpoint.scopeId, endpoint.interfaceName};
}

// Scales 20 Mbit/s at 1280x720 (921600 pixels) by the pixel count. 1920x1080 is 2.25 times as many
// and gives 45000000; 3840x2160 is 9 times and gives 180000000, which a cap of 100000000 cuts to
// 100000000.
uint32_t ShareBitrate(uint32_t width, uint32_t height, uint32_t bitrateCap) {
  // The height becomes a double before the multiplication, so a large width times height cannot
  // wrap around in 32 bits.
  double bitrate = static_cast<double>(height) * static_cast<double>(width) / 921600.0 * 20000000.0;
  // The floor comes before the cap, so small screens still get 20000000, yet a cap below that
  // value would win. After the cap the result fits in 32 bits again.
  bitrate = std::max(bitrate, 20000000.0);
  bitrate = std::min(bitrate, static_cast<double>(bitrateCap));
  return static_cast<uint32_t>(bitrate);
}

// A cooldown that ends exactly at now counts as over. A cooldownUntil of 0 means no cooldown, as
// FinishShareStart uses it.
bool ZolmarenScreenAppDelegateImpl::IsOffered(const DeviceRecord& record, double now) const {
  return record.reachable && !(record.cooldownUntil > now);
}

// A peer's connection to this machine carries its temporary port, so after the
// exact match (address and port) an address match is taken too.
const DeviceRecord* ZolmarenScreenAppDelegateImpl::FindRecordByEndpoint(const NetworkEndpoint& endpoint) const {
  // The exact pass runs over the whole table before any looser match is tried. With a single loop,
  // a record sharing only the address could win over a later one that also has the port. The
  // returned pointer points into devices_ and must not be kept past the next snapshot, which
  // replaces the table.
  for (const auto& [id, record] : devices_) {
    if (EndpointMatchesForCooldown(record.activeEndpoint, endpoint)) return &record;
    for (const auto& candidate : record.candidates) {
      if (EndpointMatchesForCooldown(candidate, endpoint)) return &record;
    }
  }
  for (const auto& [id, record] : devices_) {
    if (SameAddress(record.activeEndpoint, endpoint)) return &record;
    for (const auto& candidate : record.candidates) {
      if (SameAddress(candidate, endpoint)) return &record;
    }
  }
  // Null also covers an endpoint with an empty address, since neither comparison accepts one.
  return nullptr;
}

// Picks the best name still known, from the device the share was started with down to the bare
// address. The result is empty when the peer has no address and no record is left.
std::string ZolmarenScreenAppDelegateImpl::ShareNoticeDeviceName(const NetworkEndpoint& peer) const {
  // shareDevice_ is a copy, so it still names the device after discovery has dropped it from the
  // table. It is used only if the peer is unknown or has one of its addresses; a failure reported
  // for some other peer must not carry its name.
  if (!shareDevice_.name.empty() && (peer.address.empty() || RecordHasAddress(shareDevice_, peer))) {
    return shareDevice_.name;
  }
  if (const DeviceRecord* record = FindRecordByEndpoint(peer)) return record->name;
  // The active id is trusted only when the peer has no address. A peer whose address matched no
  // record is a different host and is named by that address instead.
  if (auto active = devices_.find(activeShareDeviceId_); peer.address.empty() && active != devices_.end()) {
    return active->second.name;
  }
  return StripScopeSuffix(peer.address);
}

// The three fields belong together and are reset as one. shareDevice_ is left alone, so a notice
// that comes after this call can still find the device's name.
void ZolmarenScreenAppDelegateImpl::ClearActiveShareDevice() {
  hasActiveShareDevice_ = false;
  activeShareDeviceId_.clear();
  activeShareEndpoint_ = NetworkEndpoint{};
}

// Accepts a call from any thread and does its work on the main thread, where devices_ is read and
// replaced. Each snapshot is complete: a device missing from it leaves the table.
void ZolmarenScreenAppDelegateImpl::HandleBonjourDevicesChanged(std::vector<Network::BonjourDiscoveryDevice> devices) {
  if (!Platform::IsMainThread()) {
    // Only a weak reference goes into the queue, so a waiting snapshot does not keep the delegate
    // alive and is dropped once the delegate is gone.
    std::weak_ptr<ZolmarenScreenAppDelegateImpl> weak = weak_from_this();
    auto shared = std::make_shared<std::vector<Network::BonjourDiscoveryDevice>>(std::move(devices));
    Platform::PostToMainQueue([weak, shared] {
      if (auto self = weak.lock()) self->HandleBonjourDevicesChanged(*shared);
    });
    return;
  }
  // Tested after the hop to the main thread, so a snapshot queued before termination began is
  // dropped too.
  if (terminating_) return;
  std::unordered_map<std::string, DeviceRecord> records;
  records.max_load_factor(1.0f);
  for (const auto& device : devices) {
    // The id is the table's key and an empty activeShareDeviceId_ stands for no known device, so a
    // record without an id could not be told apart from that.
    if (device.id.empty()) continue;
    DeviceRecord record;
    record.id = device.id;
    record.name = device.name;
    record.serviceName = device.serviceName;
    for (const auto& endpoint : device.endpoints) record.candidates.push_back(ToNetworkEndpoint(endpoint));
    record.activeEndpoint = ToNetworkEndpoint(device.activeEndpoint);
    // Sharing connects to the active endpoint only, so when discovery has chosen none the first
    // candidate takes its place.
    if (record.activeEndpoint.address.empty() && !record.candidates.empty()) {
      record.activeEndpoint = record.candidates.front();
    }
    record.width = device.width;
    record.height = device.height;
    record.osType = device.osType;
    // The cooldown comes from discovery with every snapshot. A value written only into devices_
    // would be lost here, which is why CooldownActiveShareDeviceForReason also hands it to
    // bonjourDiscovery_.
    record.cooldownUntil = device.cooldownUntil;
    record.cooldownReason = device.cooldownReason;
    record.reachable = device.reachable;
    // std::move is only a cast here; record.id is still whole when it is used as the key, and the
    // fields move in the assignment. If an id occurs twice, the later device replaces the earlier
    // one.
    records[record.id] = std::move(record);
  }
  // After the swap records holds the former table, which the next call needs to see what changed.
  std::swap(devices_, records);
  PrepareExtendCapabilities(records);
  const double now = SecondsSinceReferenceDate();
  size_t offered = 0;
  // The count logged as reachable leaves out devices in cooldown, so it can be lower than the
  // number of records with reachable set.
  for (const auto& [id, record] : devices_) offered += IsOffered(record, now) ? 1 : 0;
  ZolmarenLog("[Zolmaren Screen][Discovery] device snapshot from Network tracked=%zu reachable=%zu discovery=%@",
              devices_.size(), offered, discoveryEnabled_);
  // The list a stop publishes is not what discovery found: the share manager
  // keeps the last one (a question answered while a share holds discovery
  // off still knows the asking device).
  if (discoveryEnabled_) PublishKnownDevices();
  ScheduleDeviceMenuRebuild();
}

// The encode trials of an Extend run at the device's screen size: started
// here, in the background, the click finds them known. A device already
// listed reachable at its size is not handed on again.
void ZolmarenScreenAppDelegateImpl::PrepareExtendCapabilities(
    const std::unordered_map<std::string, DeviceRecord>& previous) {
  if (!shareManager_) return;
  for (const auto& [id, record] : devices_) {
    if (!record.reachable) continue;
    // Going through MakeExtendConfig gives the same size a later click will ask for, including its
    // fallback. The placement 1 has no effect on width or height.
    const ShareScreenConfig config = MakeExtendConfig(record, 1);
    const auto before = previous.find(id);
    if (before != previous.end() && before->second.reachable) {
      const ShareScreenConfig earlier = MakeExtendConfig(before->second, 1);
      // Compares the resulting sizes, not the reported ones. A device that first reported 0x0 was
      // prepared at 1280x720, so a later report of 1280x720 starts no new trial.
      if (earlier.width == config.width && earlier.height == config.height) continue;
    }
    shareManager_->PrepareExtendVideoCapabilities(config.width, config.height);
  }
}

// Sends the share manager the whole list, one entry per record with its addresses. A device in
// cooldown or out of reach is included, since it may still be the one that asks.
void ZolmarenScreenAppDelegateImpl::PublishKnownDevices() {
  if (!shareManager_) return;
  std::vector<KnownDevice> known;
  known.reserve(devices_.size());
  for (const auto& [id, record] : devices_) {
    KnownDevice device;
    if (!record.name.empty()) device.label = MenuLabelName(record.name);
    // The active endpoint is usually one of the candidates as well, so an address is added only
    // once. The comparison uses the scoped form, the same form that is stored.
    auto add = [&device](const NetworkEndpoint& endpoint) {
      if (endpoint.address.empty()) return;
      std::string address = Network::MacNetworkUtility::ScopedAddress(endpoint.address, endpoint.interfaceName);
      if (std::find(device.addresses.begin(), device.addresses.end(), address) == device.addresses.end()) {
        device.addresses.push_back(std::move(address));
      }
    };
    // Added first, so the address in use heads the list.
    add(record.activeEndpoint);
    for (const auto& candidate : record.candidates) add(candidate);
    known.push_back(std::move(device));
  }
  shareManager_->SetKnownDevices(std::move(known));
}

// Builds the full set of values for an Extend. MakeMirrorConfig starts from the same result, so a
// change here reaches both commands unless that method overrides the field.
ShareScreenConfig ZolmarenScreenAppDelegateImpl::MakeExtendConfig(const DeviceRecord& record, int placement) const {
  ShareScreenConfig config;
  // One missing dimension is enough to drop both, so a half-reported size never mixes with the
  // default one.
  if (record.width != 0 && record.height != 0) {
    config.width = record.width;
    config.height = record.height;
  } else {
    config.width = 1280;
    config.height = 720;
  }
  config.fps = 60;
  // The cap follows the interface of the active endpoint: 100 Mbit/s on Wi-Fi and 400 Mbit/s on
  // anything else, including an unnamed interface. A 3840x2160 device therefore gets 100000000 on
  // Wi-Fi and 180000000 otherwise.
  config.bitrateCap = EndpointNetworkMediumName(env_, record.activeEndpoint) == "Wi-Fi" ? 100000000u : 400000000u;
  config.bitrate = ShareBitrate(config.width, config.height, config.bitrateCap);
  config.quality = 0.8;
  config.maxQP = 38;
  config.baseQP = 0;
  // 2 is left, as the log text of ShareScreenToDevice shows; any other number becomes 1, right.
  config.placement = placement == 2 ? 2 : 1;
  config.virtualDisplay = true;
  config.hiDPI = record.osType == 1;
  config.cursor = true;
  config.videoInfo = showVideoInfoEnabled_;
  config.forceH264 = false;
  config.negotiated = false;
  config.profile = "main";
  config.chroma = "420";
  config.transport.clear();
  return config;
}

// A mirror sends this computer's own picture, so the size comes from the main screen, while the
// device still decides the network cap. The resolution is read anew on each call because the user
// may have changed it since the last share.
ShareScreenConfig ZolmarenScreenAppDelegateImpl::MakeMirrorConfig(const DeviceRecord& record) {
  displayResolution_ = env_.mainScreenResolution();
  ShareScreenConfig config = MakeExtendConfig(record, 1);
  config.width = displayResolution_.width;
  config.height = displayResolution_.height;
  // Must be worked out again: the value copied from the Extend config was scaled to the device's
  // size, not to this screen's.
  config.bitrate = ShareBitrate(config.width, config.height, config.bitrateCap);
  config.placement = 1;
  // The existing screen is sent, so there is no extra display to create and no HiDPI mode to give
  // it.
  config.virtualDisplay = false;
  config.hiDPI = false;
  return config;
}

// The last check before a start, for a menu that may be older than the table. Each refusal
// rebuilds the menu so it shows the present state. The kind text goes straight before "device" in
// the log and so brings its own trailing space.
bool ZolmarenScreenAppDelegateImpl::SelectedDeviceCanShare(const DeviceRecord& record, const char* kind) {
  const double now = SecondsSinceReferenceDate();
  // Tested before reachability because a local cooldown also sets reachable to false. In the other
  // order the log would blame the connection and lose the reason and the time left.
  if (record.cooldownUntil > now) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen] selected %sdevice is in cooldown id=%@ name=%@ reason=%@ remaining=%.1fs",
                kind, record.id, record.name, record.cooldownReason, record.cooldownUntil - now);
    RebuildDeviceMenuItems();
    return false;
  }
  if (!record.reachable || !UsableEndpoint(record.activeEndpoint)) {
    ZolmarenLog(
        "[Zolmaren Screen][ShareScreen] selected %sdevice is not TCP reachable id=%@ name=%@ activeEndpoint=%@ "
        "candidates=%@",
        kind, record.id, record.name, EndpointDescription(record.activeEndpoint),
        EndpointListDescription(record.candidates));
    RebuildDeviceMenuItems();
    return false;
  }
  return true;
}

// Each check that fails returns before any share state has changed, so a refused click leaves a
// running share's fields as they were. The state changes begin in BeginShareStart.
void ZolmarenScreenAppDelegateImpl::ShareScreenToDevice(const std::string& deviceId, int placement) {
  if (!shareManager_) return;
  if (!EnsureScreenRecordingPermissionWithPrompt(true)) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen] start share screen blocked: screen recording permission missing");
    return;
  }
  // Normalised once here, so the config and both log lines agree on the side.
  placement = placement == 2 ? 2 : 1;
  // Looked up by id at the time of the click, as a snapshot may have removed the device after the
  // menu was built.
  const auto found = devices_.find(deviceId);
  if (found == devices_.end()) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen] selected device is no longer available id=%@", deviceId);
    RebuildDeviceMenuItems();
    return;
  }
  DeviceRecord& record = found->second;
  if (!SelectedDeviceCanShare(record, "")) return;
  const ShareScreenConfig config = MakeExtendConfig(record, placement);
  ZolmarenLog(
      "[Zolmaren Screen][ShareScreen] start share screen target id=%@ name=%@ activeEndpoint=%@ candidates=%@ "
      "resolution=%ux%u osType=%u hiDPI=%@ forceH264=%@ placement=%@",
      record.id, record.name, EndpointDescription(record.activeEndpoint), EndpointListDescription(record.candidates),
      record.width, record.height, record.osType, config.hiDPI, false, placement == 2 ? "left" : "right");
  ZolmarenLog(
      "[Zolmaren Screen][ShareScreen] encoder config fps=%u bitrate=%u bitrateCap=%u network=%@ quality=%.2f "
      "maxQP=%u baseQP=%u placement=%@",
      config.fps, config.bitrate, config.bitrateCap, EndpointNetworkMediumName(env_, record.activeEndpoint),
      config.quality, config.maxQP, config.baseQP, placement == 2 ? "left" : "right");
  const DeviceRecord target = record;  // the table may change before the start ends
  BeginShareStart(target, false, config);
}

void ZolmarenScreenAppDelegateImpl::MirrorScreenToDevice(const std::string& deviceId) {
  if (!shareManager_) return;
  const auto found = devices_.find(deviceId);
  if (found == devices_.end()) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen] selected mirror device is no longer available id=%@", deviceId);
    RebuildDeviceMenuItems();
    return;
  }
  DeviceRecord& record = found->second;
  // Mirroring is limited to osType 1 to 4. This comes before the permission check, so the user is
  // not prompted for a device that cannot be mirrored to.
  if (record.osType < 1 || record.osType > 4) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen] mirror screen blocked: unsupported target osType=%u id=%@ name=%@",
                record.osType, record.id, record.name);
    RebuildDeviceMenuItems();
    return;
  }
  if (!EnsureScreenRecordingPermissionWithPrompt(true)) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen] mirror screen blocked: screen recording permission missing");
    return;
  }
  if (!SelectedDeviceCanShare(record, "mirror ")) return;
  const DeviceRecord target = record;
  // Built before the log line, which reports the local source size next to the target's own
  // resolution.
  const ShareScreenConfig config = MakeMirrorConfig(target);
  ZolmarenLog(
      "[Zolmaren Screen][ShareScreen] mirror screen to target id=%@ name=%@ activeEndpoint=%@ candidates=%@ "
      "localSource=%ux%u targetResolution=%ux%u osType=%u forceH264=%@ fps=%u bitrate=%u bitrateCap=%u network=%@",
      target.id, target.name, EndpointDescription(target.activeEndpoint), EndpointListDescription(target.candidates),
      config.width, config.height, target.width, target.height, target.osType, false, config.fps, config.bitrate,
      config.bitrateCap, EndpointNetworkMediumName(env_, target.activeEndpoint));
  BeginShareStart(target, true, config);
}

// The share shows as starting at once (its device active, the menu's
// starting header, Stop offered); the connect and the engine's negotiation
// begin go on in the share manager and end in FinishShareStart.
void ZolmarenScreenAppDelegateImpl::BeginShareStart(const DeviceRecord& target, bool mirror,
                                                    const ShareScreenConfig& config) {
  // The callback keeps this number. If a first start took 5 and a second takes 6, the first result
  // arrives with 5, no longer matches, and FinishShareStart ignores it.
  const uint64_t start = ++shareStartGeneration_;
  if (mirror) mirrorScreenStartState_ = MirrorScreenStartState::Idle;
  activeShareDeviceId_ = target.id;
  activeShareEndpoint_ = target.activeEndpoint;
  hasActiveShareDevice_ = true;
  // A flag left over from an earlier stop would make the first disconnect of this share pass as
  // wanted, with no notice and no cooldown.
  suppressNextSharePeerCooldown_ = false;
  shareScreenServiceRunning_ = true;
  shareStreamReported_ = false;
  shareEndNotified_ = false;
  // The reason assumed unless HandleShareScreenEnded names another, so a connection that dies
  // without a word is told as lost.
  shareEndReason_ = ShareEndReason::ConnectionLost;
  shareAwaitingViewer_ = true;
  shareStartIsMirror_ = mirror;
  // A full copy for the notices, which may be needed after the device has left the table.
  shareDevice_ = target;
  pendingConnectionReportOsType_ = target.osType;  // reported once the share has started
  // Rebuilt before the manager is called, so the starting state is on the menu however soon the
  // result comes.
  RebuildDeviceMenuItems();
  std::weak_ptr<ZolmarenScreenAppDelegateImpl> weak = weak_from_this();
  // The target is captured by value and the delegate weakly: the callback can outlive both this
  // call's arguments and the delegate.
  auto done = [weak, start, target, mirror](bool started, ShareStartFailure failure) {
    if (auto self = weak.lock()) self->FinishShareStart(start, target, mirror, started, failure);
  };
  if (mirror) {
    shareManager_->StartMirrorScreenTo(target.activeEndpoint, target.activeEndpoint.port, config, std::move(done));
  } else {
    shareManager_->StartShareScreenTo(target.activeEndpoint, target.activeEndpoint.port, config, std::move(done));
  }
}

void ZolmarenScreenAppDelegateImpl::FinishShareStart(uint64_t start, const DeviceRecord& target, bool mirror,
                                                     bool started, ShareStartFailure failure) {
  // A stop, a newer start or the end came first: that one decides what shows.
  if (start != shareStartGeneration_ || terminating_) return;
  if (mirror) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen] mirror screen sender start result=%@ target=%@", started, target.name);
  } else {
    ZolmarenLog("[Zolmaren Screen][ShareScreen] start share screen result=%@ target=%@", started, target.name);
  }
  if (started) {
    // Looked up again because the table may have been replaced during the start. A device that
    // accepted a share has shown it is available, so its old cooldown is dropped in the local
    // record.
    if (auto again = devices_.find(target.id); again != devices_.end()) {
      again->second.cooldownUntil = 0;
      again->second.cooldownReason.clear();
    }
    if (usageReporting_) {
      if (mirror) {
        usageReporting_->SendMirrorScreenStartedSignal();
      } else {
        usageReporting_->SendExtendScreenStartedSignal();
      }
    }
    // Discovery stays off while a share runs; the paths that end a share start it again.
    StopDiscovery();
    RebuildDeviceMenuItems();
    return;
  }
  if (mirror) mirrorScreenStartState_ = MirrorScreenStartState::StartFailed;
  // The engine's report of the failure may have come first and ended the
  // share (with its own alert): then nothing is left to undo.
  if (!ShareStartPending()) {
    RebuildDeviceMenuItems();
    return;
  }
  // Cleared first, because EndShareWithoutService rebuilds the menu and would otherwise show the
  // failed device as active.
  ClearActiveShareDevice();
  EndShareWithoutService();
  // Comes last, so the flags and the menu are settled before the modal alert appears.
  if (!mirror && failure == ShareStartFailure::NoEncoder) ShowEncoderUnsupportedAlert();
}

// Handles three cases: a mirror request still waiting, a share whose sender has not run, and a
// running share. The last one is completed later, when HandleShareScreenServiceChanged reports the
// service inactive.
void ZolmarenScreenAppDelegateImpl::StopShareScreen() {
  ++shareStartGeneration_;  // a start under way gives no result any more
  shareAwaitingViewer_ = false;
  if (shareManager_) {
    // Both pending states are read before the manager is told to stop, since stopping may change
    // the answers.
    const bool mirrorPending = shareManager_->IsMirrorScreenStartPending();
    // A share whose sender never ran gets no service-stopped report: it ends here.
    const bool startPending = ShareStartPending();
    ZolmarenLog("[Zolmaren Screen][ShareScreen] stop share screen requested");
    // Set before the stop goes out, so the disconnect and service reports it causes are taken as
    // the user's choice and bring no cooldown.
    suppressNextSharePeerCooldown_ = true;
    shareManager_->StopShareScreen();
    if (mirrorPending) {
      mirrorScreenStartState_ = MirrorScreenStartState::Idle;
      ClearActiveShareDevice();
      suppressNextSharePeerCooldown_ = false;
    }
    if (startPending) {
      // The flag stays set: the peer's connection closing next is our doing.
      ZolmarenLog("[Zolmaren Screen][ShareScreen] stopped a share that had not started streaming");
      ClearActiveShareDevice();
      // Already restarts discovery and looks at a pending update, hence the return past the same
      // steps below.
      EndShareWithoutService();
      return;
    }
  }
  if (!networkPausedForPower_ && !IsSleepOrLidBlockingNetwork()) StartDiscovery();
  FinishPendingUpdateInstallIfPossible();
}

void ZolmarenScreenAppDelegateImpl::ShowEncoderUnsupportedAlert() {
  env_.runModalAlert(Platform::AlertSpec{
      Platform::AlertStyle::Critical, "Encoder Not Supported",
      "This computer has no HEVC or H.264 encoder that can be started, so screen sharing cannot start.",
      "OK"});
}

// May be called off the main thread; the endpoint is copied into the queued task. From here on the
// active endpoint is the one the peer really uses, which can have another port than the listed
// one.
void ZolmarenScreenAppDelegateImpl::HandleShareScreenPeerConnected(const NetworkEndpoint& endpoint) {
  std::weak_ptr<ZolmarenScreenAppDelegateImpl> weak = weak_from_this();
  Platform::PostToMainQueue([weak, endpoint] {
    auto self = weak.lock();
    if (!self) return;
    self->activeShareEndpoint_ = endpoint;
    self->hasActiveShareDevice_ = true;
    self->shareEndNotified_ = false;
    // Emptied before the search, so that an unlisted peer does not inherit the id of the previous
    // device and later get that device cooled down.
    self->activeShareDeviceId_.clear();
    if (const DeviceRecord* record = self->FindRecordByEndpoint(endpoint)) {
      self->activeShareDeviceId_ = record->id;
      self->shareDevice_ = *record;
    } else if (!RecordHasAddress(self->shareDevice_, endpoint)) {
      self->shareDevice_ = DeviceRecord{};  // a host no listed device has: named by its address
    }
    ZolmarenLog("[Zolmaren Screen][ShareScreen] active peer connected endpoint=%@ deviceId=%@",
                EndpointDescription(endpoint), self->activeShareDeviceId_);
  });
}

// Decides whether the closing connection was wanted. If not, the user is told and the device
// cooled down; in both cases the active device is cleared, so a service report that follows does
// not tell the end a second time.
void ZolmarenScreenAppDelegateImpl::HandleShareScreenPeerDisconnected(const NetworkEndpoint& endpoint) {
  std::weak_ptr<ZolmarenScreenAppDelegateImpl> weak = weak_from_this();
  Platform::PostToMainQueue([weak, endpoint] {
    auto self = weak.lock();
    if (!self) return;
    ZolmarenLog("[Zolmaren Screen][ShareScreen] active peer disconnected endpoint=%@ suppressCooldown=%@",
                EndpointDescription(endpoint), self->suppressNextSharePeerCooldown_);
    if (self->suppressNextSharePeerCooldown_) {
      // The flag covers a single disconnect and is used up here; the next one counts as unexpected
      // again.
      self->suppressNextSharePeerCooldown_ = false;
      self->ClearActiveShareDevice();
    } else {
      if (self->hasActiveShareDevice_ || self->shareScreenServiceRunning_) {
        // Told before the cooldown, which clears the active id and endpoint.
        self->NotifyShareEnded(endpoint, self->HasActiveShareOnEngine() || self->shareScreenServiceRunning_,
                               "The other device disconnected.");
      }
      self->CooldownActiveShareDeviceForReason("active peer disconnected", endpoint);
    }
    // A share that was started here but whose negotiation ended before a
    // sender ran has no service to stop: the share is over all the same.
    if (self->ShareStartPending()) {
      ZolmarenLog("[Zolmaren Screen][ShareScreen] share ended before streaming; service state cleared");
      self->EndShareWithoutService();
    }
  });
}

// Only stores the reason. It takes effect if it is queued ahead of the inactive service report,
// which reads it and puts ConnectionLost back.
void ZolmarenScreenAppDelegateImpl::HandleShareScreenEnded(ShareEndReason reason) {
  std::weak_ptr<ZolmarenScreenAppDelegateImpl> weak = weak_from_this();
  Platform::PostToMainQueue([weak, reason] {
    if (auto self = weak.lock()) self->shareEndReason_ = reason;
  });
}

// The viewer shows what this machine sends: the share started here is no
// longer starting.
void ZolmarenScreenAppDelegateImpl::HandleShareScreenStreamShown() {
  std::weak_ptr<ZolmarenScreenAppDelegateImpl> weak = weak_from_this();
  Platform::PostToMainQueue([weak] {
    auto self = weak.lock();
    // Repeated reports, and reports for a share that was not waiting for its viewer, end here
    // without another menu rebuild.
    if (!self || !self->shareAwaitingViewer_) return;
    ZolmarenLog("[Zolmaren Screen][ShareScreen] the other device shows the share");
    self->shareAwaitingViewer_ = false;
    self->RebuildDeviceMenuItems();
  });
}

// The main end of a share that really ran. Going active stops discovery and sends the delayed
// connection report; going inactive works out who ended the share, tells the user if needed, and
// resumes discovery.
void ZolmarenScreenAppDelegateImpl::HandleShareScreenServiceChanged(bool active) {
  std::weak_ptr<ZolmarenScreenAppDelegateImpl> weak = weak_from_this();
  Platform::PostToMainQueue([weak, active] {
    auto self = weak.lock();
    if (!self) return;
    // Taken and reset in one step, on active reports too, so a reason belongs to one service
    // change and cannot colour the next share's end.
    const ShareEndReason reason = std::exchange(self->shareEndReason_, ShareEndReason::ConnectionLost);
    ZolmarenLog("[Zolmaren Screen][ShareScreen] service state changed running=%@%@", active,
                active ? "" : std::string(" reason=") + ShareEndReasonName(reason));
    self->shareScreenServiceRunning_ = self->shareStreamReported_ = active;
    if (active) {
      self->shareEndNotified_ = false;
      self->StopDiscovery();
      // Emptied right afterwards, so a second active report does not count the same connection
      // twice.
      if (self->pendingConnectionReportOsType_ && self->usageReporting_) {
        self->usageReporting_->ReportSuccessfulConnectionToOSType(*self->pendingConnectionReportOsType_);
      }
      self->pendingConnectionReportOsType_.reset();
    } else {
      self->pendingConnectionReportOsType_.reset();
      self->shareAwaitingViewer_ = false;
      // During termination, a power pause or sleep the end is expected: no notice, no cooldown,
      // and discovery stays off.
      if (!self->terminating_ && !self->networkPausedForPower_ && !self->IsSleepOrLidBlockingNetwork()) {
        // No active device means that another handler, such as the one for the disconnect, has
        // already dealt with the end. Only a leftover flag has to go.
        if (self->hasActiveShareDevice_) {
          if (self->suppressNextSharePeerCooldown_) {
            ZolmarenLog("[Zolmaren Screen][Discovery] skip device cooldown after local stop activeId=%@",
                        self->activeShareDeviceId_);
            self->suppressNextSharePeerCooldown_ = false;
            self->ClearActiveShareDevice();
          } else if (self->shareManager_ &&
                     self->shareManager_->LastShareScreenStartFailure() == ShareStartFailure::Declined) {
            // The other device's user said no before anything showed there:
            // no lost connection, and nothing to cool down.
            self->NotifyShareEnded(self->activeShareEndpoint_, false,
                                   ShareStartFailureText(ShareStartFailure::Declined));
            self->ClearActiveShareDevice();
          } else {
            // Told by why it ended; an end this machine's user chose (a Deny,
            // a question left unanswered, the window closed here) leaves the
            // device offered, one the other side brought about cools it down.
            const NetworkEndpoint endpoint = self->activeShareEndpoint_;
            // Notice and cooldown are decided separately. ViewUnanswered has a text but no
            // cooldown, ConnectionLost has both, and LocalStop and ViewDenied have neither.
            if (const char* text = ShareEndText(reason)) {
              self->NotifyShareEnded(endpoint, reason != ShareEndReason::ViewUnanswered, text);
            }
            if (reason == ShareEndReason::ConnectionLost) {
              self->CooldownActiveShareDeviceForReason("share screen stopped unexpectedly", endpoint);
            } else if (reason == ShareEndReason::PeerStoppedSending || reason == ShareEndReason::PeerStoppedViewing) {
              self->CooldownActiveShareDeviceForReason("share screen stopped by peer", endpoint);
            } else {
              self->ClearActiveShareDevice();
            }
          }
        } else {
          self->suppressNextSharePeerCooldown_ = false;
        }
        // Runs after any cooldown has been passed on, so discovery resumes already knowing it.
        self->StartDiscovery();
      }
    }
    self->RebuildDeviceMenuItems();
    self->FinishPendingUpdateInstallIfPossible();
  });
}

// A mirror request that is still waiting counts as active although nothing is sent yet. Without a
// share manager the answer is false.
bool ZolmarenScreenAppDelegateImpl::HasActiveShareOnEngine() const {
  return shareManager_ && (shareManager_->IsShareScreenSending() || shareManager_->IsShareScreenReceiving() ||
                           shareManager_->IsMirrorScreenStartPending());
}

// Does the closing work for a share that will get no inactive service report. It does not touch
// the active device: callers must have cleared it, since the menu is rebuilt here.
void ZolmarenScreenAppDelegateImpl::EndShareWithoutService() {
  shareScreenServiceRunning_ = shareStreamReported_ = false;
  shareAwaitingViewer_ = false;
  pendingConnectionReportOsType_.reset();
  if (!terminating_ && !networkPausedForPower_ && !IsSleepOrLidBlockingNetwork()) StartDiscovery();
  RebuildDeviceMenuItems();
  FinishPendingUpdateInstallIfPossible();
}

// The engine's terminal report for a share that ended before a sender ran:
// when it is the share this application is waiting for, that share is over.
void ZolmarenScreenAppDelegateImpl::HandleShareScreenStartFailed(ShareStartFailure reason,
                                                                 const NetworkEndpoint& peer) {
  std::weak_ptr<ZolmarenScreenAppDelegateImpl> weak = weak_from_this();
  Platform::PostToMainQueue([weak, reason, peer] {
    auto self = weak.lock();
    if (!self) return;
    // Decides whether the report is about the share waiting here. The comparison leaves out the
    // port, which can differ on a peer's own connection, and a report without an address is taken
    // as ours.
    const bool ours = self->ShareStartPending() &&
                      (!self->hasActiveShareDevice_ || peer.address.empty() ||
                       SameAddress(self->activeShareEndpoint_, peer));
    ZolmarenLog("[Zolmaren Screen][ShareScreen] share start failed reason=%@ endpoint=%@ pendingHere=%@",
                ShareStartFailureName(reason), EndpointDescription(peer), ours);
    // Told in either case, so a failed share with another device is announced without disturbing
    // the one that is starting here.
    self->NotifyShareEnded(peer, false, ShareStartFailureText(reason));
    if (!ours) {
      self->RebuildDeviceMenuItems();
      return;
    }
    // The start's own result may still come (the other device answered
    // before the begin returned): this report decided the share's end.
    ++self->shareStartGeneration_;
    self->ClearActiveShareDevice();
    // No running share is left for the flag to cover; if kept, it could hide a real loss in the
    // next one.
    self->suppressNextSharePeerCooldown_ = false;
    self->EndShareWithoutService();
    if (reason == ShareStartFailure::NoEncoder) self->ShowEncoderUnsupportedAlert();
  });
}

// Follows a mirror request through its states. The waiting states set the active device, the three
// failures undo it, and a return to Idle drops a request that was still open.
void ZolmarenScreenAppDelegateImpl::HandleMirrorScreenStartStateChanged(MirrorScreenStartState state,
                                                                        const NetworkEndpoint& endpoint) {
  std::weak_ptr<ZolmarenScreenAppDelegateImpl> weak = weak_from_this();
  Platform::PostToMainQueue([weak, state, endpoint] {
    auto self = weak.lock();
    if (!self) return;
    const MirrorScreenStartState previous = self->mirrorScreenStartState_;
    self->mirrorScreenStartState_ = state;
    ZolmarenLog("[Zolmaren Screen][ShareScreen] mirror start state %@ -> %@ endpoint=%@",
                MirrorScreenStartStateName(previous), MirrorScreenStartStateName(state), EndpointDescription(endpoint));
    const bool starting = state == MirrorScreenStartState::Pending || state == MirrorScreenStartState::Accepted ||
                          state == MirrorScreenStartState::Started;
    // An empty address would wipe the endpoint already stored, so such a report changes only the
    // state.
    if (starting && !endpoint.address.empty()) {
      self->activeShareEndpoint_ = endpoint;
      self->hasActiveShareDevice_ = true;
      // An id set by BeginShareStart is kept; the search fills it in only when none is known.
      if (self->activeShareDeviceId_.empty()) {
        if (const DeviceRecord* record = self->FindRecordByEndpoint(endpoint)) self->activeShareDeviceId_ = record->id;
      }
    }
    // Counted on the change into Started, so a repeated Started report sends nothing.
    if (state == MirrorScreenStartState::Started && previous != MirrorScreenStartState::Started &&
        self->usageReporting_) {
      self->usageReporting_->SendMirrorScreenStartedSignal();
    }
    if (state == MirrorScreenStartState::Rejected || state == MirrorScreenStartState::StartFailed ||
        state == MirrorScreenStartState::TimedOut) {
      self->NotifyShareEnded(endpoint, false,
                             state == MirrorScreenStartState::Rejected   ? "The other device refused the request."
                             : state == MirrorScreenStartState::TimedOut ? "The other device did not answer in time."
                                                                         : "The share could not be started.");
      self->ClearActiveShareDevice();
      self->suppressNextSharePeerCooldown_ = false;
      if (!self->terminating_ && !self->networkPausedForPower_ && !self->IsSleepOrLidBlockingNetwork()) {
        self->StartDiscovery();
      }
    } else if (state == MirrorScreenStartState::Idle &&
               (previous == MirrorScreenStartState::Pending || previous == MirrorScreenStartState::Accepted)) {
      self->ClearActiveShareDevice();
    }
    self->RebuildDeviceMenuItems();
    self->FinishPendingUpdateInstallIfPossible();
  });
}

// Finds the device behind an ended share, marks it unavailable for kShareCooldownSeconds and
// clears the active device. If no record is found, it only logs and clears.
void ZolmarenScreenAppDelegateImpl::CooldownActiveShareDeviceForReason(const std::string& reason,
                                                                       const NetworkEndpoint& endpoint) {
  DeviceRecord* record = nullptr;
  bool searched = false;
  if (hasActiveShareDevice_ && !activeShareDeviceId_.empty()) {
    if (auto found = devices_.find(activeShareDeviceId_); found != devices_.end()) record = &found->second;
    // Set even when the id is not in the table. A known id settles the question, and falling back
    // to the address could cool down another device that now has it.
    searched = true;
  }
  if (!searched) {
    if (endpoint.address.empty()) {
      if (!hasActiveShareDevice_) return;
    } else if (const DeviceRecord* found = FindRecordByEndpoint(endpoint)) {
      // The search returns a const record, so the table is asked again by id for one that can be
      // changed. The find cannot fail, because each record is stored under its own id.
      record = &devices_.find(found->id)->second;
    }
  }
  if (!record) {
    ZolmarenLog("[Zolmaren Screen][Discovery] cooldown skipped reason=%@ activeId=%@ endpoint=%@ deviceNotFound=YES",
                reason, activeShareDeviceId_, EndpointDescription(endpoint));
    ClearActiveShareDevice();
    return;
  }
  record->cooldownUntil = SecondsSinceReferenceDate() + kShareCooldownSeconds;
  record->cooldownReason = reason;
  // Takes the device off offer at once. It stays off after the time has run out until a snapshot
  // reports it reachable again.
  record->reachable = false;
  const std::string id = record->id;
  ZolmarenLog(
      "[Zolmaren Screen][Discovery] device cooldown id=%@ name=%@ activeEndpoint=%@ disconnectedEndpoint=%@ "
      "seconds=%.1f reason=%@",
      record->id, record->name, EndpointDescription(record->activeEndpoint), EndpointDescription(endpoint),
      kShareCooldownSeconds, reason);
  // Cleared before the rebuild, so the menu shows the device as cooling down and no longer as
  // active.
  ClearActiveShareDevice();
  RebuildDeviceMenuItems();
  // Discovery must hold the cooldown too, because its next snapshot replaces the record changed
  // above.
  if (bonjourDiscovery_) bonjourDiscovery_->CooldownDevice(id, kShareCooldownSeconds, reason);
}

}  // namespace ZolmarenScreen::App
