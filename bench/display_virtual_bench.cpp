// Virtual display: time to create and remove one (1920x1080, right of the
// main display) against the xrandr commands that make and drop a monitor of
// the same size by hand (grow the screen, define the monitor, delete it,
// shrink the screen).
//
// Starts its own Xorg with the dummy driver; needs root.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "platform/DisplayServices.h"
#include "sharescreen/mac/MacVirtualDisplay.h"

using namespace ZolmarenScreen;
using namespace ZolmarenScreen::Bench;
using namespace std::chrono_literals;


namespace {

}  // namespace

int main() {
  constexpr int kRounds = 10;
  char folder[] = "/tmp/zm-bench-XXXXXX";
  const std::string dir = mkdtemp(folder);
  setenv("XDG_DATA_HOME", dir.c_str(), 1);
  const std::string conf = dir + "/xorg.conf";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before Xorg is started to read it. The Virtual size of 8192x4096 leaves room for a second
  // 1920-wide display beside the first.
  std::ofstream(conf)
      << "Section \"ServerFlags\"\n  Option \"AutoAddDevices\" \"false\"\n  Option \"AutoEnableDevices\" \"false\"\n"
         "EndSection\nSection \"Device\"\n  Identifier \"dummy\"\n  Driver \"dummy\"\n  VideoRam 512000\nEndSection\n"
         "Section \"Monitor\"\n  Identifier \"monitor\"\n  HorizSync 5.0-1000.0\n  VertRefresh 5.0-200.0\n"
         "  Modeline \"1920x1080\" 148.50 1920 2008 2052 2200 1080 1084 1089 1125 +hsync +vsync\nEndSection\n"
         "Section \"Screen\"\n  Identifier \"screen\"\n  Device \"dummy\"\n  Monitor \"monitor\"\n  DefaultDepth 24\n"
         "  SubSection \"Display\"\n    Depth 24\n    Modes \"1920x1080\"\n    Virtual 8192 4096\n  EndSubSection\n"
         "EndSection\n";
  // Gives a display number from 450 to 749, depending on the process id.
  const std::string display = ":" + std::to_string(450 + getpid() % 300);
  pid_t xorg = Spawn({"Xorg", display, "-config", conf, "-noreset", "-nolisten", "tcp", "-logfile", dir + "/xorg.log",
                      "-novtswitch", "-sharevts"});
  setenv("DISPLAY", display.c_str(), 1);
  bool ready = false;
  // Waits at most 200 x 50 ms, about 10 s, for the server to report a main display.
  for (int i = 0; i < 200 && !ready; ++i) {
    std::this_thread::sleep_for(50ms);
    ready = Platform::MainDisplayId() != 0;
  }
  if (!ready) {
    std::printf("no Xorg with the dummy driver here\n");
  } else {
    // Scoped to this branch, so it is destroyed while the X server is still running.
    ShareScreen::MacVirtualDisplay virtualDisplay;
    double createMs = 0, removeMs = 0;
    int made = 0;
    for (int i = 0; i < kRounds; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const bool ok = virtualDisplay.Create(1920, 1080, false, ShareScreen::VirtualDisplayPlacement::Right);
      const auto created = std::chrono::steady_clock::now();
      // Called after a failed Create too, so each round ends with a removal before the next one
      // begins.
      virtualDisplay.Remove();
      const auto removed = std::chrono::steady_clock::now();
      // A failed round adds neither time nor count. With 8 of 10 made, the averages divide by 8.
      if (!ok) continue;
      ++made;
      createMs += std::chrono::duration<double, std::milli>(created - start).count();
      removeMs += std::chrono::duration<double, std::milli>(removed - created).count();
    }
    // A shell assignment in front of a command applies to that command only, so the prefix is
    // repeated for each xrandr call.
    const std::string by = "DISPLAY=" + display + " ";
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
      // One shell runs the four commands, and && stops at the first failure. The screen grows to
      // 3840, twice 1920, before the monitor is placed at +1920+0, and shrinks only once it is
      // deleted. The 508 and 286 are millimetres, matching 96 dpi: 1920 / 96 x 25.4 = 508. The
      // time includes starting the shell and each xrandr process.
      if (std::system((by + "xrandr --fb 3840x1080 && " + by +
                       "xrandr --setmonitor ZmBench 1920/508x1080/286+1920+0 none && " + by +
                       "xrandr --delmonitor ZmBench && " + by + "xrandr --fb 1920x1080")
                          .c_str()) != 0)
        break;
    }
    const double xrandrMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / kRounds;
    if (made > 0) {
      // The mean of a whole create and remove cycle, the counterpart of one xrandr round. The
      // ratio printed below is this over the xrandr time, so a value under 1 means the virtual
      // display is quicker.
      const double total = (createMs + removeMs) / made;
      std::printf("virtual display 1920x1080: create %.1f ms, remove %.1f ms, together %.1f ms (%d of %d made)\n",
                  createMs / made, removeMs / made, total, made, kRounds);
      std::printf("xrandr by hand (4 commands): %.1f ms; ratio %.2f\n", xrandrMs, xrandrMs > 0 ? total / xrandrMs : 0.0);
    } else {
      std::printf("virtual display: none could be made\n");
    }
  }
  // Xorg's configuration and log lie in dir, so the server is stopped and reaped before the folder
  // is deleted.
  kill(xorg, SIGTERM);
  waitpid(xorg, nullptr, 0);
  std::filesystem::remove_all(dir);
  return 0;
}
