// ZM_TSAN: frames arrive on the capture thread while the test stops the stream.
#include "sharescreen/mac/MacScreenCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "platform/DisplayServices.h"
#include "sharescreen/mac/MacVirtualDisplay.h"
#include "tests/support/DisplayTestSupport.h"

namespace ZolmarenScreen::ShareScreen {
namespace {

using namespace std::chrono_literals;
using Platform::FourCC;
using Platform::PixelBufferRef;
using Testing::TestWindow;
using Testing::WaitFor;
using Testing::XServer;

// The frames a capture delivered, kept for inspection.
struct FrameLog {
  std::mutex mutex;
  std::vector<std::pair<PixelBufferRef, uint64_t>> frames;
  std::atomic<int> count{0};
  // Keeps copies, letting go of the frames as an encoder that is done does.
  bool copies = false;

  MacScreenCapture::FrameHandler Handler() {
    return [this](const PixelBufferRef& frame, uint64_t micros) {
      PixelBufferRef kept = frame;
      if (copies) {
        kept = Platform::PixelBuffer::Create(frame->Format(), frame->Width(), frame->Height());
        for (size_t plane = 0; plane < frame->PlaneCount(); ++plane) {
          for (int row = 0; row < frame->PlaneHeight(plane); ++row)
            std::memcpy(kept->PlaneData(plane) + size_t(row) * kept->PlaneBytesPerRow(plane),
                        frame->PlaneData(plane) + size_t(row) * frame->PlaneBytesPerRow(plane),
                        std::min(kept->PlaneBytesPerRow(plane), frame->PlaneBytesPerRow(plane)));
        }
        kept->Changes() = frame->Changes();
      }
      std::lock_guard lock(mutex);
      if (frames.size() > 4) frames.erase(frames.begin());
      frames.emplace_back(kept, micros);
      ++count;
    };
  }
  PixelBufferRef Last() {
    std::lock_guard lock(mutex);
    return frames.empty() ? nullptr : frames.back().first;
  }
  bool WaitFor(int n) {
    return Testing::WaitFor([&] { return count.load() >= n; }, 20s);
  }
};

struct Bgra {
  int b, g, r;
};
Bgra PixelAt(const PixelBufferRef& frame, int x, int y) {
  const uint8_t* p = frame->PlaneData(0) + size_t(y) * frame->PlaneBytesPerRow(0) + size_t(x) * 4;
  return {p[0], p[1], p[2]};
}

class MacScreenCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override { Testing::GrantDisplayAccess(true, true); }
};

TEST_F(MacScreenCaptureTest, CapturesAWindowDrawnOnTheVirtualDisplay) {
  XServer server(XServer::Kind::XorgDummy, 1024, 768);
  ASSERT_TRUE(server.Started());
  MacVirtualDisplay display;
  ASSERT_TRUE(display.Create(800, 600, false, VirtualDisplayPlacement::Right));
  // The virtual display starts at x 1024 of the X screen.
  TestWindow window(1024 + 100, 100, 200, 150, "#ff0000");
  ASSERT_TRUE(window.Shown());

  for (uint32_t format : {FourCC("BGRA"), FourCC("420f")}) {
    FrameLog log;
    MacScreenCapture capture;
    capture.SetFrameHandler(log.Handler());
    ASSERT_TRUE(capture.Start(display.DisplayId(), 0, 0, 30, false, format));
    ASSERT_TRUE(log.WaitFor(3));
    capture.Stop();
    auto frame = log.Last();
    ASSERT_EQ(frame->Width(), 800);
    ASSERT_EQ(frame->Height(), 600);
    if (format == FourCC("BGRA")) {
      const Bgra inside = PixelAt(frame, 200, 175);
      EXPECT_EQ(inside.r, 255);
      EXPECT_EQ(inside.g, 0);
      EXPECT_EQ(inside.b, 0);
      const Bgra outside = PixelAt(frame, 20, 20);
      EXPECT_FALSE(outside.r == 255 && outside.g == 0 && outside.b == 0);
    } else {
      // Full-range BT.709 red: Y 54, Cb 99, Cr 255.
      ASSERT_EQ(frame->Format(), Platform::PixelFormat::YUV420BiPlanarFullRange);
      const int y = frame->PlaneData(0)[175 * frame->PlaneBytesPerRow(0) + 200];
      const uint8_t* cbcr = frame->PlaneData(1) + (175 / 2) * frame->PlaneBytesPerRow(1) + (200 / 2) * 2;
      EXPECT_NEAR(y, 54, 3);
      EXPECT_NEAR(cbcr[0], 99, 3);
      EXPECT_NEAR(cbcr[1], 255, 3);
      EXPECT_EQ(frame->Attachments().yCbCrMatrix, "ITU_R_709_2");
    }
  }
}

TEST_F(MacScreenCaptureTest, SizesFollowTheDisplayTheRequestAndResizes) {
  XServer server(XServer::Kind::Xvfb, 640, 480);
  ASSERT_TRUE(server.Started());
  FrameLog log;
  MacScreenCapture capture;
  capture.SetFrameHandler(log.Handler());
  const uint32_t main = Platform::MainDisplayId();

  ASSERT_TRUE(capture.Start(main, 0, 0, 0, false, FourCC("BGRA")));  // fps 0 counts as 1
  ASSERT_TRUE(log.WaitFor(1));
  EXPECT_EQ(log.Last()->Width(), 640);
  EXPECT_EQ(log.Last()->Height(), 480);

  ASSERT_TRUE(capture.Start(main, 320, 240, 60, false, FourCC("420f")));
  const int before = log.count.load();
  ASSERT_TRUE(log.WaitFor(before + 2));
  EXPECT_EQ(log.Last()->Width(), 320);
  EXPECT_EQ(log.Last()->Height(), 240);

  EXPECT_TRUE(capture.UpdateFrameSize(320, 240));
  EXPECT_FALSE(capture.UpdateFrameSize(1, 240));
  ASSERT_TRUE(capture.UpdateFrameSize(160, 120));
  EXPECT_TRUE(WaitFor([&] { return log.Last()->Width() == 160 && log.Last()->Height() == 120; }, 5s));

  // Capture times come from the monotonic clock and only grow.
  {
    std::lock_guard lock(log.mutex);
    for (size_t i = 1; i < log.frames.size(); ++i) EXPECT_LT(log.frames[i - 1].second, log.frames[i].second);
  }
  capture.Stop();
  EXPECT_FALSE(capture.UpdateFrameSize(320, 240));
}

TEST_F(MacScreenCaptureTest, TheCursorIsDrawnOnlyWhenAskedFor) {
  XServer server(XServer::Kind::Xvfb, 320, 240);
  ASSERT_TRUE(server.Started());
  TestWindow window(0, 0, 320, 240, "#0000ff");  // crosshair cursor over blue
  ASSERT_TRUE(window.Shown());
  ASSERT_TRUE(Platform::PostMouseEvent(Platform::MouseEventType::MouseMoved, {160, 120},
                                       Platform::MouseButton::Left, 0));
  auto bluePixelsAroundPointer = [&](bool showsCursor) {
    FrameLog log;
    MacScreenCapture capture;
    capture.SetFrameHandler(log.Handler());
    EXPECT_TRUE(capture.Start(Platform::MainDisplayId(), 0, 0, 30, showsCursor, FourCC("BGRA")));
    EXPECT_TRUE(log.WaitFor(2));
    capture.Stop();
    auto frame = log.Last();
    int blue = 0;
    for (int y = 110; y < 130; ++y)
      for (int x = 150; x < 170; ++x) {
        const Bgra p = PixelAt(frame, x, y);
        blue += p.b == 255 && p.g == 0 && p.r == 0;
      }
    return blue;
  };
  EXPECT_EQ(bluePixelsAroundPointer(false), 400);
  EXPECT_LT(bluePixelsAroundPointer(true), 400);
}

// A window that changes colour every 10 ms, as a busy screen does.
constexpr const char* kBlinkingWindow = R"(
import sys, tkinter
root = tkinter.Tk()
root.overrideredirect(True)
root.geometry("100x100+0+0")
canvas = tkinter.Canvas(root, width=100, height=100, highlightthickness=0, bd=0)
canvas.pack()
cell = canvas.create_rectangle(0, 0, 100, 100, fill="#ff0000", width=0)
state = [0]
def tick():
    state[0] ^= 1
    canvas.itemconfigure(cell, fill="#ff0000" if state[0] else "#00ff00")
    root.update_idletasks()
    root.after(10, tick)
root.after(10, tick)
root.mainloop()
)";

// The frames are the display's changes: an unchanged screen gives a frame a
// quarter of a second, a busy one the frame rate and no more.
TEST_F(MacScreenCaptureTest, FramesFollowTheChangesOfTheScreenUpToTheRate) {
  XServer server(XServer::Kind::Xvfb, 320, 240);
  ASSERT_TRUE(server.Started());
  FrameLog log;
  MacScreenCapture capture;
  capture.SetFrameHandler(log.Handler());
  ASSERT_TRUE(capture.Start(Platform::MainDisplayId(), 0, 0, 30, false, FourCC("420f")));
  ASSERT_TRUE(log.WaitFor(1));
  auto framesInASecond = [&] {
    const int before = log.count.load();
    std::this_thread::sleep_for(1s);
    return log.count.load() - before;
  };
  const int unchanged = framesInASecond();
  EXPECT_GE(unchanged, 2);
  EXPECT_LE(unchanged, 6);

  const int quiet = log.count.load();
  Testing::ChildProcess blinking({"/usr/bin/python3", "-c", kBlinkingWindow});
  // Once it blinks (ten frames more than the screen gave unchanged), a
  // second holds several times the frames of an unchanged one.
  ASSERT_TRUE(WaitFor([&] { return log.count.load() >= quiet + 10; }, 10s));
  const int busy = framesInASecond();
  EXPECT_GE(busy, 12);
  EXPECT_LE(busy, 35);
  capture.Stop();
}

// A frame made of the rows that changed and the previous frame's others is
// the frame a whole grab of the same screen gives, byte for byte.
TEST_F(MacScreenCaptureTest, AFrameOfChangedRowsEqualsAWholeGrab) {
  XServer server(XServer::Kind::Xvfb, 640, 480);
  ASSERT_TRUE(server.Started());
  TestWindow still(0, 300, 640, 61, "#2040c0");
  ASSERT_TRUE(still.Shown());
  // Frames kept by the handler (a new buffer starts as the previous frame's
  // copy) or let go at once (the previous frame takes the changed rows).
  for (const auto& [format, copies] : {std::pair{FourCC("BGRA"), false}, std::pair{FourCC("420f"), false},
                                       std::pair{FourCC("BGRA"), true}, std::pair{FourCC("420f"), true}}) {
    SCOPED_TRACE(std::string(format == FourCC("BGRA") ? "BGRA" : "420f") + (copies ? " let go" : " kept"));
    FrameLog log;
    log.copies = copies;
    MacScreenCapture capture;
    capture.SetFrameHandler(log.Handler());
    ASSERT_TRUE(capture.Start(Platform::MainDisplayId(), 0, 0, 60, false, format));
    ASSERT_TRUE(log.WaitFor(2));
    // Rows 101 to 149, odd at the top: the chroma rows it shares with the
    // rows above are converted again.
    std::optional<TestWindow> changing;
    changing.emplace(50, 101, 200, 49, format == FourCC("BGRA") ? "#e01020" : "#10e020");
    ASSERT_TRUE(changing->Shown());
    // The second frame after it began once the window was there, however
    // busy the machine.
    ASSERT_TRUE(log.WaitFor(log.count.load() + 2));
    capture.Stop();

    FrameLog fresh;
    MacScreenCapture whole;
    whole.SetFrameHandler(fresh.Handler());
    ASSERT_TRUE(whole.Start(Platform::MainDisplayId(), 0, 0, 60, false, format));
    ASSERT_TRUE(fresh.WaitFor(1));
    whole.Stop();
    const PixelBufferRef expected = fresh.frames.front().first;
    auto rowOf = [](const PixelBufferRef& frame, size_t plane, int row) {
      return frame->PlaneData(plane) + size_t(row) * frame->PlaneBytesPerRow(plane);
    };
    // The first frame with the window is the one its damage gave (the
    // server paints a window's background with its map); later ones are
    // refreshes of the unchanged screen, grabbed whole.
    PixelBufferRef partial;
    for (const auto& [frame, micros] : log.frames) {
      if (std::memcmp(rowOf(frame, 0, 125), rowOf(expected, 0, 125),
                      size_t(expected->PlaneWidth(0)) * expected->PlaneBytesPerSample(0)) == 0) {
        partial = frame;
        break;
      }
    }
    ASSERT_NE(partial, nullptr);
    ASSERT_NE(partial, log.frames.front().first) << "the frames before the change are gone";
    // A frame of changed rows names the frame before it, and those rows (the
    // window's among them); a whole grab names none. On a slow machine the
    // window may first show in a whole refresh.
    for (size_t at = 1; at < log.frames.size(); ++at) {
      const Platform::FrameChanges& changes = log.frames[at].first->Changes();
      EXPECT_GT(changes.frame, log.frames[at - 1].first->Changes().frame);
      if (changes.since != 0) {
        EXPECT_EQ(changes.since, log.frames[at - 1].first->Changes().frame);
      }
    }
    if (partial->Changes().since != 0) {
      int named = 0;
      bool windowNamed = false;
      for (const auto& [first, end] : partial->Changes().rows) {
        named += end - first;
        windowNamed |= first <= 101 && end >= 150;
      }
      EXPECT_TRUE(windowNamed);
      EXPECT_LT(named, expected->Height() / 2);
    }
    EXPECT_EQ(expected->Changes().since, 0u);
    int differing = 0;
    for (size_t plane = 0; plane < expected->PlaneCount(); ++plane) {
      const size_t bytes = size_t(expected->PlaneWidth(plane)) * expected->PlaneBytesPerSample(plane);
      for (int row = 0; row < expected->PlaneHeight(plane); ++row)
        differing += std::memcmp(rowOf(partial, plane, row), rowOf(expected, plane, row), bytes) != 0;
    }
    EXPECT_EQ(differing, 0);
  }
}

// Holds the X server (no other client is served) until a file appears: a
// capture thread asking for pixels meanwhile waits inside its grab.
constexpr const char* kHoldServer = R"(
import ctypes, os, sys, time
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
for f in (x.XGrabServer, x.XUngrabServer):
    f.argtypes = [ctypes.c_void_p]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
d = x.XOpenDisplay(None)
if not d:
    sys.exit(2)
x.XGrabServer(d)
x.XSync(d, 0)
open(sys.argv[1], "w").close()
end = time.time() + 120
while not os.path.exists(sys.argv[2]) and time.time() < end:
    time.sleep(0.01)
x.XUngrabServer(d)
x.XSync(d, 0)
)";

// A frame's capture time is when its grab started: the time a slow grab (or
// the conversion after it) takes is part of the latency the system reports.
TEST_F(MacScreenCaptureTest, TheCaptureTimeIsTakenWhenTheGrabStarts) {
  XServer server(XServer::Kind::Xvfb, 320, 240);
  ASSERT_TRUE(server.Started());
  Platform::ManualClock clock;
  Platform::ScopedClockOverride override(clock);
  const uint64_t grabStart = Platform::MonotonicMicroseconds();
  std::mutex mutex;
  std::vector<uint64_t> times;
  MacScreenCapture capture;
  capture.SetFrameHandler([&](const PixelBufferRef&, uint64_t micros) {
    std::lock_guard lock(mutex);
    times.push_back(micros);
  });
  auto frames = [&] {
    std::lock_guard lock(mutex);
    return times.size();
  };
  ASSERT_TRUE(capture.Start(Platform::MainDisplayId(), 0, 0, 60, false, FourCC("420f")));
  // Two frames: the first, and the refresh of the unchanged screen after it.
  // Whatever the server reported around the first has been looked at, so
  // the next frame is the next refresh, which the held server stops.
  ASSERT_TRUE(WaitFor([&] { return frames() >= 2; }, 5s));

  Testing::TempDir dir;
  Testing::ChildProcess holder({"/usr/bin/python3", "-c", kHoldServer, (dir / "held").string(),
                                (dir / "release").string()});
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(dir / "held"); }, 10s));
  // No frame for a whole second: the capture thread waits inside a grab.
  size_t held = frames();
  ASSERT_TRUE(WaitFor(
      [&] {
        std::this_thread::sleep_for(1s);
        const size_t now = frames();
        return std::exchange(held, now) == now;
      },
      30s));
  clock.Advance(1s);  // the grab ends, and its frame is made, after this
  std::ofstream(dir / "release").close();
  ASSERT_TRUE(WaitFor([&] { return frames() > held + 1; }, 10s));
  capture.Stop();
  EXPECT_EQ(holder.Wait(10s), 0);
  std::lock_guard lock(mutex);
  EXPECT_EQ(times[held], grabStart);
  EXPECT_EQ(times.back(), grabStart + 1000000);
}

TEST_F(MacScreenCaptureTest, NoFrameReachesTheHandlerAfterStopReturns) {
  XServer server(XServer::Kind::Xvfb, 320, 240);
  ASSERT_TRUE(server.Started());
  std::atomic<int> frames{0};
  std::atomic<bool> stopped{false};
  std::atomic<bool> late{false};
  MacScreenCapture capture;
  capture.SetFrameHandler([&](const PixelBufferRef&, uint64_t) {
    if (stopped) late = true;
    std::this_thread::sleep_for(5ms);  // widen the window in which Stop may arrive
    ++frames;
  });
  for (int round = 0; round < 5; ++round) {
    stopped = false;
    const int before = frames.load();
    ASSERT_TRUE(capture.Start(Platform::MainDisplayId(), 0, 0, 120, false, FourCC("BGRA")));
    ASSERT_TRUE(WaitFor([&] { return frames.load() > before; }, 5s));
    capture.Stop();
    stopped = true;
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(late.load());
}

TEST_F(MacScreenCaptureTest, StartFailsForUnknownDisplaysMissingGrantsAndNoServer) {
  MacScreenCapture capture;
  FrameLog log;
  capture.SetFrameHandler(log.Handler());
  {
    XServer server(XServer::Kind::Xvfb, 320, 240);
    ASSERT_TRUE(server.Started());
    EXPECT_FALSE(capture.Start(0x7fff0001, 0, 0, 30, false, FourCC("BGRA")));
    EXPECT_FALSE(capture.Start(Platform::MainDisplayId(), 0, 0, 30, false, FourCC("422v")));
    Testing::GrantDisplayAccess(false, true);
    EXPECT_FALSE(capture.Start(Platform::MainDisplayId(), 0, 0, 30, false, FourCC("BGRA")));
    Testing::GrantDisplayAccess(true, true);
    EXPECT_TRUE(capture.Start(Platform::MainDisplayId(), 0, 0, 30, false, FourCC("BGRA")));
    EXPECT_TRUE(log.WaitFor(1));
  }
  // The server went away under the running capture: nothing breaks, no more
  // frames come, and Stop still ends it.
  std::this_thread::sleep_for(100ms);
  const int frames = log.count.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log.count.load(), frames);
  capture.Stop();
  Testing::ScopedEnv noDisplay("DISPLAY", std::nullopt);
  EXPECT_FALSE(capture.Start(1, 0, 0, 30, false, FourCC("BGRA")));
}

}  // namespace
}  // namespace ZolmarenScreen::ShareScreen
