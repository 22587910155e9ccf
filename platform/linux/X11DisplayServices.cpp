// Displays on X11: every RandR monitor is a display, named by the atom of its
// name. Global coordinates put the primary monitor's top-left corner at the
// origin, as callers expect; the X screen itself cannot have negative
// coordinates, so a display placed left of the main one moves the main
// display's CRTC right and the desktop grows.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <poll.h>

#include "platform/DisplayServices.h"
#include "platform/linux/X11Connection.h"

namespace ZolmarenScreen::Platform {
namespace {

struct Monitor {
  Atom name = None;
  bool primary = false;
  int x = 0, y = 0, width = 0, height = 0;
  int mmWidth = 0, mmHeight = 0;
  bool automatic = true;  // made by the server for an output; false for ours
  std::vector<RROutput> outputs;
};

void RootSize(Display* display, int* width, int* height) {
  Window root = None;
  int x = 0, y = 0;
  unsigned int w = 0, h = 0, border = 0, depth = 0;
  if (XGetGeometry(display, DefaultRootWindow(display), &root, &x, &y, &w, &h, &border, &depth)) {
    *width = int(w);
    *height = int(h);
  } else {
    *width = DisplayWidth(display, DefaultScreen(display));
    *height = DisplayHeight(display, DefaultScreen(display));
  }
}

bool HasRandR15(Display* display) {
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(display, &eventBase, &errorBase)) return false;
  if (!XRRQueryVersion(display, &major, &minor)) return false;
  return major > 1 || (major == 1 && minor >= 5);
}

std::vector<Monitor> ReadMonitors(Display* display) {
  std::vector<Monitor> monitors;
  if (!HasRandR15(display)) {
    // Without monitors the whole screen is the one display.
    Monitor whole;
    whole.name = XInternAtom(display, "screen", False);
    whole.primary = true;
    whole.width = DisplayWidth(display, DefaultScreen(display));
    whole.height = DisplayHeight(display, DefaultScreen(display));
    monitors.push_back(whole);
    return monitors;
  }
  int count = 0;
  XRRMonitorInfo* infos = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
  for (int i = 0; i < count && infos != nullptr; ++i) {
    Monitor m;
    m.name = infos[i].name;
    m.primary = infos[i].primary != 0;
    m.x = infos[i].x;
    m.y = infos[i].y;
    m.width = infos[i].width;
    m.height = infos[i].height;
    m.mmWidth = infos[i].mwidth;
    m.mmHeight = infos[i].mheight;
    m.automatic = infos[i].automatic != 0;
    m.outputs.assign(infos[i].outputs, infos[i].outputs + infos[i].noutput);
    monitors.push_back(std::move(m));
  }
  if (infos != nullptr) XRRFreeMonitors(infos);
  return monitors;
}

const Monitor* MainMonitor(const std::vector<Monitor>& monitors) {
  for (const auto& m : monitors)
    if (m.primary) return &m;
  return monitors.empty() ? nullptr : &monitors.front();
}

const Monitor* FindMonitor(const std::vector<Monitor>& monitors, DisplayId id) {
  for (const auto& m : monitors)
    if (m.name == id) return &m;
  return nullptr;
}

double RefreshRate(const XRRModeInfo& mode) {
  const double total = double(mode.hTotal) * double(mode.vTotal);
  return total > 0 ? double(mode.dotClock) / total : 0.0;
}

DisplayMode ModeFromInfo(const XRRModeInfo& info) {
  DisplayMode mode;
  mode.width = info.width;
  mode.height = info.height;
  mode.pixelWidth = info.width;
  mode.pixelHeight = info.height;
  mode.refreshRate = RefreshRate(info);
  mode.modeId = info.id;
  return mode;
}

DisplayMode MonitorMode(const Monitor& m) {
  DisplayMode mode;
  mode.width = mode.pixelWidth = uint32_t(std::max(0, m.width));
  mode.height = mode.pixelHeight = uint32_t(std::max(0, m.height));
  mode.refreshRate = 60.0;
  return mode;
}

struct Resources {
  explicit Resources(Display* display) : res(XRRGetScreenResourcesCurrent(display, DefaultRootWindow(display))) {}
  ~Resources() {
    if (res != nullptr) XRRFreeScreenResources(res);
  }
  const XRRModeInfo* Mode(RRMode id) const {
    for (int i = 0; res != nullptr && i < res->nmode; ++i)
      if (res->modes[i].id == id) return &res->modes[i];
    return nullptr;
  }
  XRRScreenResources* res;
};

// The CRTC that shows a monitor backed by outputs (None for virtual ones).
RRCrtc MonitorCrtc(Display* display, const Resources& resources, const Monitor& m) {
  if (m.outputs.empty() || resources.res == nullptr) return None;
  XRROutputInfo* output = XRRGetOutputInfo(display, resources.res, m.outputs.front());
  if (output == nullptr) return None;
  RRCrtc crtc = output->crtc;
  XRRFreeOutputInfo(output);
  return crtc;
}

// The desktop as the configuration transaction rearranges it: each display's
// rectangle in screen coordinates.
struct Placement {
  DisplayId id = 0;
  int x = 0, y = 0, width = 0, height = 0;
  bool isVirtual = false;  // a monitor defined by a client, not by the server
  bool exists = true;      // the monitor is defined now
  RRCrtc crtc = None;
  RRMode mode = None;
  Monitor monitor;
};

DisplayError ApplyLayout(Display* display, std::vector<Placement> placements) {
  Window root = DefaultRootWindow(display);
  int minX = 0, minY = 0, maxX = 1, maxY = 1;
  bool first = true;
  for (const auto& p : placements) {
    if (first) {
      minX = p.x, minY = p.y, maxX = p.x + p.width, maxY = p.y + p.height;
      first = false;
    } else {
      minX = std::min(minX, p.x), minY = std::min(minY, p.y);
      maxX = std::max(maxX, p.x + p.width), maxY = std::max(maxY, p.y + p.height);
    }
  }
  for (auto& p : placements) {
    p.x -= minX;
    p.y -= minY;
  }
  const int newWidth = std::max(1, maxX - minX);
  const int newHeight = std::max(1, maxY - minY);
  int minW = 0, minH = 0, maxW = 0, maxH = 0;
  XRRGetScreenSizeRange(display, root, &minW, &minH, &maxW, &maxH);
  if (newWidth > maxW || newHeight > maxH) return DisplayError::CannotComplete;
  // Xlib's cached screen size lags until change events are read; ask.
  int curWidth = 0, curHeight = 0;
  RootSize(display, &curWidth, &curHeight);
  auto millimetres = [](int pixels) { return std::max(1, int(std::lround(pixels * 25.4 / 96.0))); };

  Resources resources(display);
  X11::ErrorTrap trap(display);
  XGrabServer(display);
  // The screen holds every CRTC at all times: grow first, move, then shrink.
  const int growWidth = std::max({curWidth, newWidth, std::max(minW, 1)});
  const int growHeight = std::max({curHeight, newHeight, std::max(minH, 1)});
  if (growWidth != curWidth || growHeight != curHeight)
    XRRSetScreenSize(display, root, growWidth, growHeight, millimetres(growWidth), millimetres(growHeight));
  for (const auto& p : placements) {
    if (p.crtc != None && resources.res != nullptr) {
      XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources.res, p.crtc);
      if (crtc == nullptr) continue;
      const RRMode mode = p.mode != None ? p.mode : crtc->mode;
      // A CRTC being switched on takes the monitor's outputs.
      std::vector<RROutput> outputs(crtc->outputs, crtc->outputs + crtc->noutput);
      if (outputs.empty()) outputs = p.monitor.outputs;
      const Rotation rotation = crtc->mode != None ? crtc->rotation : RR_Rotate_0;
      if (crtc->x != p.x || crtc->y != p.y || crtc->mode != mode) {
        XRRSetCrtcConfig(display, resources.res, p.crtc, CurrentTime, p.x, p.y, mode, rotation, outputs.data(),
                         int(outputs.size()));
      }
      XRRFreeCrtcInfo(crtc);
    }
    if (p.isVirtual) {
      const Monitor& was = p.monitor;
      if (p.exists && was.x == p.x && was.y == p.y && was.width == p.width && was.height == p.height) continue;
      // The server refuses to redefine a monitor in place: it goes and comes.
      if (p.exists) XRRDeleteMonitor(display, root, was.name);
      XRRMonitorInfo* info = XRRAllocateMonitor(display, int(p.monitor.outputs.size()));
      info->name = p.monitor.name;
      info->primary = p.monitor.primary;
      info->automatic = False;
      info->x = p.x;
      info->y = p.y;
      info->width = p.width;
      info->height = p.height;
      info->mwidth = p.monitor.mmWidth;
      info->mheight = p.monitor.mmHeight;
      for (size_t i = 0; i < p.monitor.outputs.size(); ++i) info->outputs[i] = p.monitor.outputs[i];
      XRRSetMonitor(display, root, info);
      XRRFreeMonitors(info);
    }
  }
  if (growWidth != newWidth || growHeight != newHeight) {
    const int width = std::max(newWidth, minW), height = std::max(newHeight, minH);
    XRRSetScreenSize(display, root, width, height, millimetres(width), millimetres(height));
  }
  XUngrabServer(display);
  return trap.Finish() == 0 ? DisplayError::Ok : DisplayError::CannotComplete;
}

std::vector<Placement> CurrentPlacements(Display* display, const std::vector<Monitor>& monitors,
                                         const Resources& resources) {
  std::vector<Placement> placements;
  for (const auto& m : monitors) {
    Placement p;
    p.id = DisplayId(m.name);
    p.x = m.x, p.y = m.y, p.width = m.width, p.height = m.height;
    p.isVirtual = !m.automatic;
    p.crtc = MonitorCrtc(display, resources, m);
    p.monitor = m;
    if (!p.isVirtual && p.crtc == None) continue;
    placements.push_back(std::move(p));
  }
  return placements;
}

// What a virtual monitor holds on the server besides its name: the spare
// output and CRTC that show it, and the mode made for it (None without).
struct VirtualResources {
  RROutput output = None;
  RRCrtc crtc = None;
  RRMode mode = None;
};

void RemoveVirtualMonitor(Display* display, Atom name, VirtualResources* held) {
  auto monitors = ReadMonitors(display);
  Window root = DefaultRootWindow(display);
  {
    X11::ErrorTrap trap(display);
    if (FindMonitor(monitors, DisplayId(name)) != nullptr) XRRDeleteMonitor(display, root, name);
    Resources resources(display);
    if (held->crtc != None && resources.res != nullptr)
      XRRSetCrtcConfig(display, resources.res, held->crtc, CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
    if (held->output != None && held->mode != None) XRRDeleteOutputMode(display, held->output, held->mode);
    if (held->mode != None) XRRDestroyMode(display, held->mode);
    trap.Finish();
  }
  *held = VirtualResources{};
  // The displays left close up to the origin and the desktop shrinks to them.
  monitors = ReadMonitors(display);
  Resources resources(display);
  auto placements = CurrentPlacements(display, monitors, resources);
  std::erase_if(placements, [&](const Placement& p) { return p.id == DisplayId(name); });
  if (!placements.empty()) ApplyLayout(display, std::move(placements));
}

// An output nothing uses, with a CRTC of its own free: showing the monitor on
// it gives the pointer a place to go (the server keeps the pointer on CRTCs).
bool FindSpareOutput(Display* display, const Resources& resources, const std::vector<Monitor>& monitors,
                     VirtualResources* spare) {
  if (resources.res == nullptr) return false;
  for (int i = 0; i < resources.res->noutput; ++i) {
    const RROutput id = resources.res->outputs[i];
    bool used = false;
    for (const auto& m : monitors)
      for (RROutput o : m.outputs) used = used || o == id;
    if (used) continue;
    XRROutputInfo* output = XRRGetOutputInfo(display, resources.res, id);
    if (output == nullptr) continue;
    RRCrtc free = None;
    if (output->connection != RR_Connected && output->crtc == None) {
      for (int c = 0; c < output->ncrtc && free == None; ++c) {
        XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources.res, output->crtcs[c]);
        if (crtc != nullptr && crtc->mode == None && crtc->noutput == 0) free = output->crtcs[c];
        if (crtc != nullptr) XRRFreeCrtcInfo(crtc);
      }
    }
    XRRFreeOutputInfo(output);
    if (free != None) {
      spare->output = id;
      spare->crtc = free;
      return true;
    }
  }
  return false;
}

// A mode of the given size at 60 Hz with reduced blanking.
RRMode CreateMode(Display* display, uint32_t width, uint32_t height, const std::string& name) {
  XRRModeInfo info{};
  info.width = width;
  info.height = height;
  info.hSyncStart = width + 48;
  info.hSyncEnd = width + 80;
  info.hTotal = width + 160;
  info.vSyncStart = height + 3;
  info.vSyncEnd = height + 9;
  info.vTotal = height + 30;
  info.dotClock = uint64_t(info.hTotal) * info.vTotal * 60;
  info.name = const_cast<char*>(name.c_str());
  info.nameLength = static_cast<unsigned int>(name.size());
  info.modeFlags = RR_HSyncNegative | RR_VSyncPositive;
  X11::ErrorTrap trap(display);
  RRMode mode = XRRCreateMode(display, DefaultRootWindow(display), &info);
  return trap.Finish() == 0 ? mode : None;
}

}  // namespace

std::string DisplayRect::ToString() const {
  char text[160];
  std::snprintf(text, sizeof text, "{{%g, %g}, {%g, %g}}", x, y, width, height);
  return text;
}

DisplayId MainDisplayId() {
  X11::SharedDisplay display;
  if (!display) return 0;
  auto monitors = ReadMonitors(display.Get());
  const Monitor* main = MainMonitor(monitors);
  return main != nullptr ? DisplayId(main->name) : 0;
}

std::vector<DisplayId> ActiveDisplays() {
  std::vector<DisplayId> ids;
  X11::SharedDisplay display;
  if (!display) return ids;
  auto monitors = ReadMonitors(display.Get());
  const Monitor* main = MainMonitor(monitors);
  if (main != nullptr) ids.push_back(DisplayId(main->name));
  for (const auto& m : monitors)
    if (&m != main) ids.push_back(DisplayId(m.name));
  return ids;
}

DisplayRect DisplayBounds(DisplayId id) {
  X11::SharedDisplay display;
  if (!display || id == 0) return {};
  auto monitors = ReadMonitors(display.Get());
  const Monitor* main = MainMonitor(monitors);
  const Monitor* m = FindMonitor(monitors, id);
  if (m == nullptr || main == nullptr) return {};
  return DisplayRect{double(m->x - main->x), double(m->y - main->y), double(m->width), double(m->height)};
}

std::optional<DisplayMode> DisplayCopyCurrentMode(DisplayId id) {
  X11::SharedDisplay display;
  if (!display || id == 0) return std::nullopt;
  auto monitors = ReadMonitors(display.Get());
  const Monitor* m = FindMonitor(monitors, id);
  if (m == nullptr) return std::nullopt;
  if (!m->outputs.empty()) {
    Resources resources(display.Get());
    RRCrtc crtcId = MonitorCrtc(display.Get(), resources, *m);
    if (crtcId != None) {
      XRRCrtcInfo* crtc = XRRGetCrtcInfo(display.Get(), resources.res, crtcId);
      if (crtc != nullptr) {
        const XRRModeInfo* info = resources.Mode(crtc->mode);
        std::optional<DisplayMode> mode;
        if (info != nullptr) mode = ModeFromInfo(*info);
        XRRFreeCrtcInfo(crtc);
        if (mode) return mode;
      }
    }
  }
  return MonitorMode(*m);
}

std::vector<DisplayMode> DisplayCopyAllModes(DisplayId id, bool /*includeDuplicateLowResolutionModes*/) {
  // Points are pixels here, so there are no low-resolution duplicates to add.
  std::vector<DisplayMode> modes;
  X11::SharedDisplay display;
  if (!display || id == 0) return modes;
  auto monitors = ReadMonitors(display.Get());
  const Monitor* m = FindMonitor(monitors, id);
  if (m == nullptr) return modes;
  if (m->outputs.empty()) {
    modes.push_back(MonitorMode(*m));
    return modes;
  }
  Resources resources(display.Get());
  if (resources.res == nullptr) return modes;
  XRROutputInfo* output = XRRGetOutputInfo(display.Get(), resources.res, m->outputs.front());
  if (output == nullptr) return modes;
  for (int i = 0; i < output->nmode; ++i)
    if (const XRRModeInfo* info = resources.Mode(output->modes[i])) modes.push_back(ModeFromInfo(*info));
  XRRFreeOutputInfo(output);
  if (modes.empty()) modes.push_back(MonitorMode(*m));
  return modes;
}

uint32_t DisplayPixelsWide(DisplayId id) {
  auto mode = DisplayCopyCurrentMode(id);
  return mode ? mode->pixelWidth : 0;
}

uint32_t DisplayPixelsHigh(DisplayId id) {
  auto mode = DisplayCopyCurrentMode(id);
  return mode ? mode->pixelHeight : 0;
}

std::string DisplayName(DisplayId id) {
  X11::SharedDisplay display;
  if (!display || id == 0) return {};
  auto monitors = ReadMonitors(display.Get());
  if (FindMonitor(monitors, id) == nullptr) return {};
  X11::ErrorTrap trap(display.Get());
  char* name = XGetAtomName(display.Get(), Atom(id));
  std::string text = name != nullptr ? name : "";
  if (name != nullptr) XFree(name);
  return text;
}

std::optional<double> DisplayBackingScaleFactor(DisplayId id) {
  // X draws every display at one pixel per point.
  if (DisplayBounds(id).IsEmpty()) return std::nullopt;
  return 1.0;
}

// ---- Configuration transaction ----

struct DisplayConfiguration::Impl {
  bool open = false;
  std::map<DisplayId, std::pair<int32_t, int32_t>> origins;
  std::map<DisplayId, DisplayMode> modes;
};

DisplayConfiguration::DisplayConfiguration() : impl_(std::make_unique<Impl>()) {}
DisplayConfiguration::~DisplayConfiguration() = default;

DisplayError DisplayConfiguration::Begin() {
  X11::SharedDisplay display;
  if (!display) return DisplayError::InvalidConnection;
  if (!HasRandR15(display.Get())) return DisplayError::Failed;
  *impl_ = Impl{};
  impl_->open = true;
  return DisplayError::Ok;
}

DisplayError DisplayConfiguration::ConfigureWithMode(DisplayId id, const DisplayMode& mode) {
  if (!impl_->open) return DisplayError::IllegalArgument;
  auto modes = DisplayCopyAllModes(id, true);
  auto found = std::find_if(modes.begin(), modes.end(), [&](const DisplayMode& m) {
    return m.modeId == mode.modeId && m.width == mode.width && m.height == mode.height;
  });
  if (found == modes.end()) return DisplayError::IllegalArgument;
  impl_->modes[id] = *found;
  return DisplayError::Ok;
}

DisplayError DisplayConfiguration::ConfigureOrigin(DisplayId id, int32_t x, int32_t y) {
  if (!impl_->open) return DisplayError::IllegalArgument;
  if (DisplayBounds(id).IsEmpty()) return DisplayError::IllegalArgument;
  impl_->origins[id] = {x, y};
  return DisplayError::Ok;
}

void DisplayConfiguration::Cancel() { *impl_ = Impl{}; }

DisplayError DisplayConfiguration::Complete() {
  if (!impl_->open) return DisplayError::IllegalArgument;
  Impl pending = std::move(*impl_);
  *impl_ = Impl{};
  X11::SharedDisplay display;
  if (!display) return DisplayError::InvalidConnection;
  auto monitors = ReadMonitors(display.Get());
  const Monitor* main = MainMonitor(monitors);
  if (main == nullptr) return DisplayError::Failed;
  Resources resources(display.Get());
  auto placements = CurrentPlacements(display.Get(), monitors, resources);
  for (auto& p : placements) {
    if (auto mode = pending.modes.find(p.id); mode != pending.modes.end()) {
      p.width = int(mode->second.width);
      p.height = int(mode->second.height);
      if (p.crtc != None && mode->second.modeId != 0) p.mode = RRMode(mode->second.modeId);
    }
    if (auto origin = pending.origins.find(p.id); origin != pending.origins.end()) {
      p.x = origin->second.first + main->x;
      p.y = origin->second.second + main->y;
    }
  }
  return ApplyLayout(display.Get(), std::move(placements));
}

bool WaitForDisplayEvents(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int fd = -1;
    {
      X11::SharedDisplay display;
      if (!display) break;
      int eventBase = 0, errorBase = 0;
      const bool randr = XRRQueryExtension(display.Get(), &eventBase, &errorBase);
      bool handled = false;
      while (XPending(display.Get()) > 0) {
        XEvent event;
        XNextEvent(display.Get(), &event);
        if (randr) XRRUpdateConfiguration(&event);
        handled = true;
      }
      if (handled) return true;
      fd = ConnectionNumber(display.Get());
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Short slices: other threads' replies may pull events into Xlib's queue
    // without the socket becoming readable again.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    pollfd pfd{fd, POLLIN, 0};
    poll(&pfd, 1, int(std::min<long long>(left, 10)) + 1);
  }
  // No server: the wait still takes its time, as a tick would.
  const auto now = std::chrono::steady_clock::now();
  if (now < deadline) {
    pollfd none{};
    poll(&none, 0, int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()));
  }
  return false;
}

// ---- Virtual monitors ----

struct VirtualDisplay::Impl {
  Descriptor descriptor;
  Atom name = None;
  bool shown = false;
  VirtualResources held;
};

VirtualDisplay::VirtualDisplay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

bool VirtualDisplay::Available() {
  X11::SharedDisplay display;
  return display && HasRandR15(display.Get());
}

std::unique_ptr<VirtualDisplay> VirtualDisplay::Create(const Descriptor& descriptor) {
  if (descriptor.name.empty() || descriptor.maxPixelsWide == 0 || descriptor.maxPixelsHigh == 0) return nullptr;
  X11::SharedDisplay display;
  if (!display || !HasRandR15(display.Get())) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->descriptor = descriptor;
  impl->name = XInternAtom(display.Get(), descriptor.name.c_str(), False);
  if (impl->name == None) return nullptr;
  return std::unique_ptr<VirtualDisplay>(new VirtualDisplay(std::move(impl)));
}

bool VirtualDisplay::ApplySettings(const Settings& settings) {
  if (settings.modes.empty() || settings.modes.front().width == 0 || settings.modes.front().height == 0) return false;
  const Mode& mode = settings.modes.front();
  // No scaled modes here: a HiDPI display shows its whole pixel size.
  const uint32_t width = settings.hiDPI ? std::max(mode.width, impl_->descriptor.maxPixelsWide) : mode.width;
  const uint32_t height = settings.hiDPI ? std::max(mode.height, impl_->descriptor.maxPixelsHigh) : mode.height;
  if (width > 32767 || height > 32767) return false;
  X11::SharedDisplay display;
  if (!display) return false;
  auto monitors = ReadMonitors(display.Get());
  const Monitor* main = MainMonitor(monitors);
  if (main == nullptr) return false;
  Resources resources(display.Get());
  auto placements = CurrentPlacements(display.Get(), monitors, resources);
  // A monitor of the same name (an earlier one of ours) is replaced.
  if (FindMonitor(monitors, DisplayId(impl_->name)) != nullptr) {
    X11::ErrorTrap trap(display.Get());
    XRRDeleteMonitor(display.Get(), DefaultRootWindow(display.Get()), impl_->name);
  }
  std::erase_if(placements, [&](const Placement& p) { return p.id == DisplayId(impl_->name); });
  int right = main->x + main->width;
  for (const auto& p : placements) right = std::max(right, p.x + p.width);
  Placement mine;
  mine.id = DisplayId(impl_->name);
  mine.x = right;
  mine.y = main->y;
  mine.width = int(width);
  mine.height = int(height);
  mine.isVirtual = true;
  mine.exists = false;
  VirtualResources spare;
  if (FindSpareOutput(display.Get(), resources, monitors, &spare)) {
    const std::string modeName = "ZolmarenScreen-" + std::to_string(width) + "x" + std::to_string(height) + "-" +
                                 std::to_string(impl_->descriptor.serialNum);
    spare.mode = CreateMode(display.Get(), width, height, modeName);
    X11::ErrorTrap trap(display.Get());
    if (spare.mode != None) XRRAddOutputMode(display.Get(), spare.output, spare.mode);
    if (spare.mode == None || trap.Finish() != 0) {
      if (spare.mode != None) XRRDestroyMode(display.Get(), spare.mode);
      spare = VirtualResources{};
    }
  }
  impl_->held = spare;
  if (spare.crtc != None) {
    mine.crtc = spare.crtc;
    mine.mode = spare.mode;
    mine.monitor.outputs = {spare.output};
  }
  mine.monitor.name = impl_->name;
  mine.monitor.mmWidth = int(std::lround(impl_->descriptor.widthMillimeters));
  mine.monitor.mmHeight = int(std::lround(impl_->descriptor.heightMillimeters));
  placements.push_back(mine);
  if (ApplyLayout(display.Get(), std::move(placements)) != DisplayError::Ok) {
    // Whatever part of it happened is taken back.
    RemoveVirtualMonitor(display.Get(), impl_->name, &impl_->held);
    return false;
  }
  impl_->shown = true;
  return true;
}

DisplayId VirtualDisplay::Id() const { return impl_->shown ? DisplayId(impl_->name) : 0; }

VirtualDisplay::~VirtualDisplay() {
  if (impl_ == nullptr || !impl_->shown) return;
  impl_->shown = false;
  X11::SharedDisplay display;
  if (display) RemoveVirtualMonitor(display.Get(), impl_->name, &impl_->held);
}

}  // namespace ZolmarenScreen::Platform
