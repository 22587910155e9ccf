// The render view under Mesa's llvmpipe: upload-and-draw time and the
// process's CPU per frame for BGRA, 4:2:0 and 4:4:4 at 1920 x 1080 and 3840 x
// 2160 (baseline: uploading the same planes alone, and the 16.7 ms budget of
// a 60 Hz display), then the frames the full-screen window presents per
// second when fed BGRA or 4:2:0 at 60 fps (baseline: 60) and the cores that
// takes.
#include <epoxy/gl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/BenchSupport.h"
#include "platform/MainQueue.h"
#include "platform/PixelBuffer.h"
#include "platform/RenderSurface.h"
#include "platform/SystemLog.h"
#include "platform/Window.h"
#include "sharescreen/mac/MacRenderWindow.h"
#include "sharescreen/mac/VXShareScreenView.h"

using namespace ZolmarenScreen;
using namespace ZolmarenScreen::Bench;
using Clock = std::chrono::steady_clock;
using Platform::PixelFormat;

namespace {

// Fills each row by its stride and writes only the pixel bytes, leaving any row padding as
// allocated. Values wrap at 256: byte 10 of row 2 with seed 1 is 70 + 6 + 1 = 77. Two seeds give
// two pictures that differ in every byte, so alternating them really changes the content.
Platform::PixelBufferRef Frame(PixelFormat format, int width, int height, uint8_t seed) {
  auto buffer = Platform::PixelBuffer::Create(format, width, height);
  for (size_t plane = 0; plane < buffer->PlaneCount(); ++plane) {
    for (int row = 0; row < buffer->PlaneHeight(plane); ++row) {
      uint8_t* p = buffer->PlaneData(plane) + size_t(row) * buffer->PlaneBytesPerRow(plane);
      const size_t bytes = size_t(buffer->PlaneWidth(plane)) * buffer->PlaneBytesPerSample(plane);
      for (size_t i = 0; i < bytes; ++i) p[i] = uint8_t(i * 7 + row * 3 + seed);
    }
  }
  return buffer;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU time of the whole process (llvmpipe's threads included), in ms.
double ProcessCpuMs() {
  timespec t{};
  // This clock adds up all threads, so the result can exceed the elapsed time: four threads busy
  // for 10 ms count as about 40 ms.
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// The same planes through glTexSubImage2D alone, into textures of the right
// kind (BGRA into a texture stored in its own byte order: a copy).
double UploadOnlyMs(const Platform::PixelBufferRef& a, const Platform::PixelBufferRef& b, int frames) {
  GLuint textures[2];
  glGenTextures(2, textures);
  const bool bgra = a->Format() == PixelFormat::BGRA;
  // Any format but BGRA is taken as two planes, one-byte luma and then interleaved two-byte
  // chroma.
  const int planes = bgra ? 1 : 2;
  const GLenum internal[2] = {bgra ? GLenum(GL_RGBA) : GLenum(GL_R8), GL_RG8};
  const GLenum format[2] = {bgra ? GLenum(GL_BGRA) : GLenum(GL_RED), GL_RG};
  for (int plane = 0; plane < planes; ++plane) {
    glBindTexture(GL_TEXTURE_2D, textures[plane]);
    glTexImage2D(GL_TEXTURE_2D, 0, GLint(internal[plane]), a->PlaneWidth(plane), a->PlaneHeight(plane), 0,
                 format[plane], GL_UNSIGNED_BYTE, nullptr);
  }
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // Finishes the allocations first, so that they stay out of the timed loop.
  glFinish();
  const auto start = Clock::now();
  for (int i = 0; i < frames; ++i) {
    const auto& buffer = (i % 2) ? b : a;
    for (int plane = 0; plane < planes; ++plane) {
      glBindTexture(GL_TEXTURE_2D, textures[plane]);
      // GL counts the row length in pixels, not bytes: a BGRA stride of 7680 bytes at 4 bytes a
      // pixel gives 1920. Without it, padded rows would be read skewed.
      glPixelStorei(GL_UNPACK_ROW_LENGTH, GLint(buffer->PlaneBytesPerRow(plane) / buffer->PlaneBytesPerSample(plane)));
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, buffer->PlaneWidth(plane), buffer->PlaneHeight(plane), format[plane],
                      GL_UNSIGNED_BYTE, buffer->PlaneData(plane));
    }
    // GL calls may return before their work is done; waiting here charges each upload to its own
    // frame.
    glFinish();
  }
  const double ms = Ms(Clock::now() - start) / frames;
  // The context is shared with the next case's view, so the row length goes back to its default.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glDeleteTextures(2, textures);
  return ms;
}

// Returns false if there is no usable context; main ignores that and still runs the presentation
// benchmark.
bool DrawBenchmarks() {
  auto context = Platform::OffscreenGLContext::Create();
  if (!context || !context->MakeCurrent()) {
    std::printf("no offscreen OpenGL 3.2 core context: draw benchmark skipped\n");
    return false;
  }
  std::printf("renderer: %s\n", reinterpret_cast<const char*>(glGetString(GL_RENDERER)));
  struct Case {
    PixelFormat format;
    int width, height, frames;
  };
  // BGRA is what the H.264 4:2:0 decoder hands the view.
  const Case cases[] = {{PixelFormat::BGRA, 1920, 1080, 60},
                        {PixelFormat::YUV420BiPlanarVideoRange, 1920, 1080, 60},
                        {PixelFormat::YUV444BiPlanarVideoRange, 1920, 1080, 60},
                        {PixelFormat::YUV420BiPlanarVideoRange, 3840, 2160, 20},
                        {PixelFormat::YUV444BiPlanarVideoRange, 3840, 2160, 20}};
  for (const auto& c : cases) {
    // A new view for each case, so no textures of the previous format or size carry over.
    ShareScreen::VXShareScreenView view;
    view.PrepareGL();
    GLuint color = 0;
    GLuint framebuffer = 0;
    glGenRenderbuffers(1, &color);
    glBindRenderbuffer(GL_RENDERBUFFER, color);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, c.width, c.height);
    // There is no window here, so the view draws into a renderbuffer of the frame's size, which
    // stays bound through the draw and redraw loops.
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, color);
    auto a = Frame(c.format, c.width, c.height, 1);
    auto b = Frame(c.format, c.width, c.height, 2);
    // Warm-up: first allocation of the textures.
    view.DisplayImageBuffer(a);
    view.DrawInFramebuffer(c.width, c.height, c.width);
    glFinish();
    const double cpuStart = ProcessCpuMs();
    const auto start = Clock::now();
    for (int i = 0; i < c.frames; ++i) {
      // Starts with b because the warm-up left a in the view; this way every timed frame differs
      // from the one before it.
      view.DisplayImageBuffer((i % 2) ? a : b);
      view.DrawInFramebuffer(c.width, c.height, c.width);
      glFinish();
    }
    const double drawMs = Ms(Clock::now() - start) / c.frames;
    // Divided by the elapsed time per frame, this gives the average number of busy cores.
    const double drawCpuMs = (ProcessCpuMs() - cpuStart) / c.frames;
    // Redrawing the held frame (what the view does between new frames).
    const auto redrawStart = Clock::now();
    for (int i = 0; i < c.frames; ++i) {
      view.DrawInFramebuffer(c.width, c.height, c.width);
      glFinish();
    }
    const double redrawMs = Ms(Clock::now() - redrawStart) / c.frames;
    // Same buffers and frame count as the draw loop, so the ratio printed below shows what drawing
    // adds to the bare upload.
    const double uploadMs = UploadOnlyMs(a, b, c.frames);
    std::printf(
        "%s %dx%d: upload+draw %.2f ms/frame (CPU %.2f ms), redraw %.2f ms, upload alone %.2f ms (ratio %.2f), "
        "ratio to the 16.7 ms budget %.2f\n",
        Platform::PixelFormatName(c.format).c_str(), c.width, c.height, drawMs, drawCpuMs, redrawMs, uploadMs,
        drawMs / uploadMs, drawMs / (1000.0 / 60));
    // GL objects must be released while the context is still current, so this precedes both the
    // view's destruction and ClearCurrent.
    view.ReleaseGL();
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &framebuffer);
    glDeleteRenderbuffers(1, &color);
  }
  context->ClearCurrent();
  return true;
}

void PresentBenchmark() {
  std::string display;
  const pid_t server = StartXvfb(&display, 180);
  if (server < 0) {
    std::printf("no Xvfb: presentation benchmark skipped\n");
    return;
  }
  // Must be set before the window system is first opened below, so that it finds the Xvfb display.
  setenv("DISPLAY", display.c_str(), 1);
  for (PixelFormat format : {PixelFormat::BGRA, PixelFormat::YUV420BiPlanarVideoRange}) {
    if (!Platform::EnsureWindowSystem()) {
      std::printf("window system unavailable: presentation benchmark skipped\n");
      // Leaves the loop instead of returning, so that the server is still stopped.
      break;
    }
    ShareScreen::MacRenderWindow window;
    window.ShowFullscreen(1920, 1080);
    auto a = Frame(format, 1920, 1080, 1);
    auto b = Frame(format, 1920, 1080, 2);
    // Shared by the feeder and this thread, hence atomic. The feeder holds references to these,
    // the window and the buffers, so it must be joined before they go out of scope.
    std::atomic<bool> feeding{true};
    std::atomic<int> fed{0};
    Platform::PumpMainQueueFor(std::chrono::milliseconds(300));
    std::thread feeder([&] {
      auto next = Clock::now();
      while (feeding) {
        window.DisplayFrame((fed % 2) ? a : b, 1920, 1080, 0, false, 0, 0,
                            ShareScreen::MacRenderWindow::VideoTransport::RTP);
        ++fed;
        // Advances from the last deadline, not from the current time, so delays don't add up:
        // after a 50 ms stall the next frames go out at once until the schedule is caught up.
        next += std::chrono::microseconds(16667);
        std::this_thread::sleep_until(next);
      }
    });
    Platform::PumpMainQueueFor(std::chrono::milliseconds(500));  // settle
    const uint32_t before = window.View() ? window.View()->DisplayedFrameCount() : 0;
    const int fedBefore = fed;
    const double cpuStart = ProcessCpuMs();
    const auto start = Clock::now();
    // This thread has to keep pumping while the feeder runs, since work posted to the main queue
    // is run here.
    Platform::PumpMainQueueFor(std::chrono::seconds(3));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Includes the feeder thread but not Xvfb, which is another process. 4500 ms of CPU over 3 s
    // is 1.5 cores.
    const double cores = (ProcessCpuMs() - cpuStart) / 1e3 / seconds;
    const uint32_t after = window.View() ? window.View()->DisplayedFrameCount() : 0;
    const int fedAfter = fed;
    feeding = false;
    // The flag is cleared first, or the join would never return; the feeder sees it after its
    // current sleep.
    feeder.join();
    // The unsigned difference stays right even if the counter wraps. 176 frames in 3 s are 58.7
    // fps, a ratio of 0.98.
    const double presented = (after - before) / seconds;
    std::printf("1920x1080 %s fed at %.1f fps: presented %.1f fps, ratio to 60 %.2f; process CPU %.2f cores\n",
                Platform::PixelFormatName(format).c_str(), (fedAfter - fedBefore) / seconds, presented, presented / 60.0,
                cores);
    window.Close();
    // Lets work queued by closing run before the next format opens its window.
    Platform::PumpMainQueueFor(std::chrono::milliseconds(100));
  }
  Stop(server);
}

}  // namespace

int main() {
  // A writable array, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/zm-render-bench-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  // The environment is set up before any platform call or thread start that might read it.
  setenv("XDG_DATA_HOME", dir.c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);  // nothing written into the home folder
  Platform::SetSystemLogSinkForTesting([](std::string_view) {});
  DrawBenchmarks();
  PresentBenchmark();
  std::filesystem::remove_all(dir);
  return 0;
}
