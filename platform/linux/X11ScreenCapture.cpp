// Screen capture on X11: MIT-SHM grabs of a display's region on a capture
// thread of the stream's own, each converted (scaled, and to 4:2:0 when asked)
// into a pooled pixel buffer.
//
// The X server's damage reports drive it: a change on the display is grabbed
// as soon as the frame rate allows, not at the next tick of a timer of its
// own, and only the rows that changed are grabbed and converted (the rest of
// the frame is the previous frame's). An unchanged display gives a frame,
// grabbed and converted whole, every quarter of a second. Without the damage
// extension, or with the cursor drawn in, every frame is a whole grab at the
// frame rate.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/AccessRights.h"
#include "platform/Clock.h"
#include "platform/FramePacer.h"
#include "platform/ScreenCaptureService.h"
#include "platform/Threads.h"
#include "platform/WorkerGroup.h"
#include "platform/YCbCrConversion.h"
#include "platform/linux/X11Connection.h"

namespace ZolmarenScreen::Platform {
namespace {

struct Region {
  int x = 0, y = 0, width = 0, height = 0;
};

// The display's rectangle in screen coordinates.
bool FindRegion(Display* display, DisplayId id, Region* region) {
  int eventBase = 0, errorBase = 0;
  if (XRRQueryExtension(display, &eventBase, &errorBase)) {
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
    bool found = false;
    for (int i = 0; i < count && monitors != nullptr; ++i) {
      if (DisplayId(monitors[i].name) == id) {
        *region = Region{monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height};
        found = true;
      }
    }
    if (monitors != nullptr) XRRFreeMonitors(monitors);
    if (found) {
      // Never beyond the screen, which a monitor may outgrow for a moment.
      // Xlib's cached screen size lags behind changes; ask the server.
      Window root = None;
      int rx = 0, ry = 0;
      unsigned int rw = 0, rh = 0, border = 0, depth = 0;
      if (!XGetGeometry(display, DefaultRootWindow(display), &root, &rx, &ry, &rw, &rh, &border, &depth)) return false;
      const int screenW = int(rw), screenH = int(rh);
      region->width = std::min(region->width, screenW - region->x);
      region->height = std::min(region->height, screenH - region->y);
      return region->width > 0 && region->height > 0 && region->x >= 0 && region->y >= 0;
    }
  }
  return false;
}

constexpr size_t kPoolSize = 6;

// An unchanged display still gives a whole frame this often: a key frame
// asked for meanwhile goes out, and a change the server did not report is
// caught.
constexpr auto kUnchangedRefresh = std::chrono::milliseconds(250);
// Changed row ranges closer than this are grabbed as one; past this many
// ranges, or most of the display, the whole display is grabbed.
constexpr int kRowMergeGap = 16;
constexpr size_t kMostRanges = 8;

// Rows [begin, end) of the captured region, both even.
struct RowRange {
  int begin = 0, end = 0;
};

}  // namespace

bool CopyShareableDisplays(std::vector<ShareableDisplay>* displays, std::string* error) {
  displays->clear();
  if (!PreflightScreenCaptureAccess()) {
    if (error != nullptr) *error = "The user has not granted screen recording.";
    return false;
  }
  const auto ids = ActiveDisplays();
  if (ids.empty()) {
    if (error != nullptr) *error = "No display server is available.";
    return false;
  }
  for (DisplayId id : ids) {
    const DisplayRect bounds = DisplayBounds(id);
    if (bounds.IsEmpty()) continue;
    displays->push_back(ShareableDisplay{id, uint32_t(bounds.width), uint32_t(bounds.height)});
  }
  return true;
}

struct ScreenCaptureStream::Impl {
  // Set at start; the thread owns everything below `thread`.
  FrameHandler handler;
  std::thread thread;

  mutable std::mutex mutex;
  bool stopping = false;
  ScreenCaptureConfiguration configuration;  // guarded by mutex
  // Written to wake the capture thread: a stop or a new configuration.
  int wakeFd = -1;

  Display* display = nullptr;
  XShmSegmentInfo shm{};
  XImage* image = nullptr;
  bool shmAttached = false;
  Region region;
  SwsContext* scaler = nullptr;
  std::vector<PixelBufferRef> pool;
  // The damage reports of the root window (None without the extension), the
  // server region they are taken into, and whether one came since the last
  // grab.
  Damage damage = None;
  XserverRegion damaged = None;
  int damageEventBase = 0;
  bool changed = true;
  // The last frame handed over; a frame of changed rows starts as its copy.
  PixelBufferRef previous;
  // The capture thread and a few helpers share the bands of a conversion.
  WorkerGroup workers{DefaultHelperCount()};

  ~Impl() {
    ReleaseX();
    if (wakeFd >= 0) close(wakeFd);
  }

  void Wake() const {
    const uint64_t one = 1;
    if (wakeFd >= 0 && write(wakeFd, &one, sizeof one) < 0) {
      // A full counter already wakes the thread.
    }
  }

  bool OpenX(DisplayId id, std::string* error) {
    display = X11::OpenDisplay();
    if (display == nullptr) {
      *error = "No display server is available.";
      return false;
    }
    if (!FindRegion(display, id, &region)) {
      *error = "The display is not on the screen.";
      return false;
    }
    if (!CreateImage(error)) return false;
    WatchDamage();
    return true;
  }

  // Asks for a report whenever the root window's damage goes from none to
  // some; the damage is taken (and so cleared) with each grab.
  void WatchDamage() {
    int errorBase = 0, fixesEvent = 0, fixesError = 0;
    if (!XDamageQueryExtension(display, &damageEventBase, &errorBase) ||
        !XFixesQueryExtension(display, &fixesEvent, &fixesError))
      return;
    X11::ErrorTrap trap(display);
    damage = XDamageCreate(display, DefaultRootWindow(display), XDamageReportNonEmpty);
    damaged = XFixesCreateRegion(display, nullptr, 0);
    if (trap.Finish() != 0) damage = damaged = None;
  }

  // The changed rows of the region since the last call, merged into a few
  // even-aligned ranges; empty when nothing in the region changed. False
  // when the damage could not be read.
  bool TakeChangedRows(std::vector<RowRange>* rows) {
    rows->clear();
    X11::ErrorTrap trap(display);
    XDamageSubtract(display, damage, None, damaged);
    int count = 0;
    XRectangle* rects = XFixesFetchRegion(display, damaged, &count);
    const bool ok = trap.Finish() == 0 && rects != nullptr;
    for (int i = 0; ok && i < count; ++i) {
      const XRectangle& r = rects[i];
      if (r.x >= region.x + region.width || r.x + int(r.width) <= region.x) continue;
      const int top = std::max(int(r.y), region.y) - region.y;
      const int bottom = std::min(int(r.y) + int(r.height), region.y + region.height) - region.y;
      if (top >= bottom) continue;
      rows->push_back(RowRange{top & ~1, std::min(region.height, (bottom + 1) & ~1)});
    }
    if (rects != nullptr) XFree(rects);
    std::sort(rows->begin(), rows->end(), [](const RowRange& a, const RowRange& b) { return a.begin < b.begin; });
    std::vector<RowRange> merged;
    for (const RowRange& r : *rows) {
      if (!merged.empty() && r.begin <= merged.back().end + kRowMergeGap) {
        merged.back().end = std::max(merged.back().end, r.end);
      } else {
        merged.push_back(r);
      }
    }
    if (merged.size() > kMostRanges) merged = {RowRange{merged.front().begin, merged.back().end}};
    *rows = std::move(merged);
    return ok;
  }

  bool CreateImage(std::string* error) {
    DestroyImage();
    if (!XShmQueryExtension(display)) {
      *error = "The display server has no shared-memory images.";
      return false;
    }
    const int screen = DefaultScreen(display);
    image = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap, nullptr,
                            &shm, region.width, region.height);
    if (image == nullptr || image->bits_per_pixel != 32 || image->red_mask != 0xff0000 ||
        image->blue_mask != 0xff) {
      *error = "The display's pixel layout is not supported.";
      DestroyImage();
      return false;
    }
    shm.shmid = shmget(IPC_PRIVATE, size_t(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
    if (shm.shmid < 0) {
      *error = "No shared memory for the capture.";
      DestroyImage();
      return false;
    }
    shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    if (shm.shmaddr == reinterpret_cast<char*>(-1)) {
      shm.shmaddr = image->data = nullptr;
      shmctl(shm.shmid, IPC_RMID, nullptr);
      shm.shmid = -1;
      *error = "No shared memory for the capture.";
      DestroyImage();
      return false;
    }
    shm.readOnly = False;
    X11::ErrorTrap trap(display);
    XShmAttach(display, &shm);
    const bool attached = trap.Finish() == 0;
    // Marked for removal now, so the segment goes with the last detach even
    // if the process dies.
    shmctl(shm.shmid, IPC_RMID, nullptr);
    if (!attached) {
      *error = "The display server could not attach the capture memory.";
      DestroyImage();
      return false;
    }
    shmAttached = true;
    return true;
  }

  void DestroyImage() {
    if (shmAttached && display != nullptr && !X11::IsDead(display)) {
      X11::ErrorTrap trap(display);
      XShmDetach(display, &shm);
    }
    shmAttached = false;
    if (shm.shmaddr != nullptr) shmdt(shm.shmaddr);
    shm = XShmSegmentInfo{};
    if (image != nullptr) {
      image->data = nullptr;
      XDestroyImage(image);
      image = nullptr;
    }
  }

  void ReleaseX() {
    if (display != nullptr && !X11::IsDead(display) && damage != None) {
      X11::ErrorTrap trap(display);
      XDamageDestroy(display, damage);
      XFixesDestroyRegion(display, damaged);
    }
    damage = damaged = None;
    previous = nullptr;
    DestroyImage();
    if (scaler != nullptr) sws_freeContext(scaler);
    scaler = nullptr;
    scalerKey = ScalerKey{};
    if (display != nullptr) X11::CloseDisplay(display);
    display = nullptr;
  }

  PixelBufferRef TakeBuffer(PixelFormat format, int width, int height) {
    for (auto& buffer : pool) {
      if (buffer.use_count() == 1 && buffer->Format() == format && buffer->Width() == width &&
          buffer->Height() == height)
        return buffer;
    }
    std::erase_if(pool, [&](const PixelBufferRef& b) {
      return b.use_count() == 1 && (b->Format() != format || b->Width() != width || b->Height() != height);
    });
    auto buffer = PixelBuffer::Create(format, width, height);
    if (buffer == nullptr) return nullptr;
    if (format == PixelFormat::YUV420BiPlanarFullRange) {
      buffer->Attachments() = ColorAttachments{"ITU_R_709_2", "ITU_R_709_2", "ITU_R_709_2"};
    } else {
      buffer->Attachments() = ColorAttachments{"ITU_R_709_2", "sRGB", ""};
    }
    if (pool.size() < kPoolSize) pool.push_back(buffer);
    return buffer;
  }

  void DrawCursor() {
    int eventBase = 0, errorBase = 0;
    if (!XFixesQueryExtension(display, &eventBase, &errorBase)) return;
    XFixesCursorImage* cursor = XFixesGetCursorImage(display);
    if (cursor == nullptr) return;
    const int left = cursor->x - cursor->xhot - region.x;
    const int top = cursor->y - cursor->yhot - region.y;
    for (int row = 0; row < cursor->height; ++row) {
      const int y = top + row;
      if (y < 0 || y >= region.height) continue;
      auto* line = reinterpret_cast<uint8_t*>(image->data + size_t(y) * image->bytes_per_line);
      for (int col = 0; col < cursor->width; ++col) {
        const int x = left + col;
        if (x < 0 || x >= region.width) continue;
        const uint32_t p = uint32_t(cursor->pixels[size_t(row) * cursor->width + col] & 0xffffffffUL);
        const uint32_t a = p >> 24;
        if (a == 0) continue;
        uint8_t* d = line + size_t(x) * 4;
        // Premultiplied source over the frame.
        d[0] = uint8_t((p & 0xff) + d[0] * (255 - a) / 255);
        d[1] = uint8_t(((p >> 8) & 0xff) + d[1] * (255 - a) / 255);
        d[2] = uint8_t(((p >> 16) & 0xff) + d[2] * (255 - a) / 255);
      }
    }
    XFree(cursor);
  }

  // A scaler for the current region and output, kept while they stay. Large
  // frames are converted in slices on several threads.
  struct ScalerKey {
    int srcW = 0, srcH = 0, dstW = 0, dstH = 0;
    AVPixelFormat dst = AV_PIX_FMT_NONE;
    bool operator==(const ScalerKey&) const = default;
  } scalerKey;

  bool MakeScaler(int outW, int outH, AVPixelFormat dstFormat) {
    const ScalerKey key{region.width, region.height, outW, outH, dstFormat};
    if (scaler != nullptr && key == scalerKey) return true;
    if (scaler != nullptr) sws_freeContext(scaler);
    scaler = sws_alloc_context();
    if (scaler == nullptr) return false;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const int threads = int(std::min(4u, cores));
    av_opt_set_int(scaler, "srcw", region.width, 0);
    av_opt_set_int(scaler, "srch", region.height, 0);
    av_opt_set_int(scaler, "src_format", AV_PIX_FMT_BGR0, 0);
    av_opt_set_int(scaler, "dstw", outW, 0);
    av_opt_set_int(scaler, "dsth", outH, 0);
    av_opt_set_int(scaler, "dst_format", dstFormat, 0);
    av_opt_set_int(scaler, "sws_flags", SWS_BILINEAR, 0);
    av_opt_set_int(scaler, "threads", int64_t(region.width) * region.height >= 1920 * 1080 ? threads : 1, 0);
    if (sws_init_context(scaler, nullptr, nullptr) < 0) {
      sws_freeContext(scaler);
      scaler = nullptr;
      return false;
    }
    if (dstFormat == AV_PIX_FMT_NV12) {
      // Full range on both sides, BT.709 for the output.
      sws_setColorspaceDetails(scaler, sws_getCoefficients(SWS_CS_DEFAULT), 1, sws_getCoefficients(SWS_CS_ITU709), 1,
                               0, 1 << 16, 1 << 16);
    }
    scalerKey = key;
    return true;
  }

  static PixelFormat OutputFormat(const ScreenCaptureConfiguration& config) {
    return config.pixelFormat == PixelFormat::YUV420BiPlanarFullRange ? config.pixelFormat : PixelFormat::BGRA;
  }

  // The frame of the grabbed image. With `rows`, a frame of the region's
  // own size converts only those rows and keeps the others of the previous
  // frame; a scaled one, or one whose previous frame differs, is whole.
  PixelBufferRef Convert(const ScreenCaptureConfiguration& config, const std::vector<RowRange>* rows) {
    const int outW = config.width != 0 ? int(config.width) : region.width;
    const int outH = config.height != 0 ? int(config.height) : region.height;
    const PixelFormat format = OutputFormat(config);
    const bool sameSize = outW == region.width && outH == region.height &&
                          (format == PixelFormat::BGRA || (outW % 2 == 0 && outH % 2 == 0));
    if (rows != nullptr && (!sameSize || previous == nullptr || previous->Format() != format ||
                            previous->Width() != outW || previous->Height() != outH))
      rows = nullptr;
    // The previous frame, once nobody but the pool holds it (its encoding
    // is done), takes the changed rows in place; otherwise a pooled buffer
    // starts as its copy.
    PixelBufferRef frame;
    if (rows != nullptr) {
      const bool pooled = std::find(pool.begin(), pool.end(), previous) != pool.end();
      if (previous.use_count() == (pooled ? 2 : 1)) frame = previous;
    }
    const bool inPlace = frame != nullptr;
    if (!inPlace) {
      frame = TakeBuffer(format, outW, outH);
      if (frame == nullptr) return nullptr;
    }
    // Which rows differ from the previous frame, for an encoder that can
    // pass over the others.
    FrameChanges& changes = frame->Changes();
    changes.since = rows != nullptr ? previous->Changes().frame : 0;
    changes.frame = NextFrameNumber();
    changes.rows.clear();
    if (rows != nullptr) {
      for (const RowRange& range : *rows) changes.rows.emplace_back(range.begin, range.end);
      if (!inPlace) CopyRowsOutside(*previous, *frame, changes.rows);
    }
    const std::vector<RowRange> all = {RowRange{0, outH}};
    const std::vector<RowRange>& converted = rows != nullptr ? *rows : all;
    const auto* src = reinterpret_cast<const uint8_t*>(image->data);
    if (format == PixelFormat::BGRA && outW == region.width && outH == region.height) {
      // One pass: copy, and make the padding byte (undefined from the X
      // server) opaque alpha.
      for (const RowRange& range : converted) {
        for (int row = range.begin; row < range.end; ++row) {
          uint32_t* to =
              reinterpret_cast<uint32_t*>(frame->PlaneData(0) + size_t(row) * frame->PlaneBytesPerRow(0));
          uint32_t from;
          const uint8_t* line = src + size_t(row) * image->bytes_per_line;
          for (int col = 0; col < outW; ++col) {
            std::memcpy(&from, line + size_t(col) * 4, 4);
            to[col] = from | 0xff000000u;
          }
        }
      }
      return frame;
    }
    if (format == PixelFormat::YUV420BiPlanarFullRange && outW == region.width && outH == region.height &&
        outW % 2 == 0 && outH % 2 == 0 && ConvertSameSize(*frame, converted)) {
      return frame;
    }
    // The scaler converts every row, with its own rounding.
    changes.since = 0;
    changes.rows.clear();
    const AVPixelFormat dstFormat = format == PixelFormat::BGRA ? AV_PIX_FMT_BGRA : AV_PIX_FMT_NV12;
    if (!MakeScaler(outW, outH, dstFormat)) return nullptr;
    // The frame interface, unlike sws_scale, spreads the work over the
    // scaler's threads. Both frames only borrow the memory.
    AVFrame* in = av_frame_alloc();
    AVFrame* out = av_frame_alloc();
    bool scaled = false;
    if (in != nullptr && out != nullptr) {
      auto borrow = [](uint8_t* data, size_t size) {
        return av_buffer_create(data, size, [](void*, uint8_t*) {}, nullptr, 0);
      };
      in->format = AV_PIX_FMT_BGR0;
      in->width = region.width;
      in->height = region.height;
      in->data[0] = reinterpret_cast<uint8_t*>(image->data);
      in->linesize[0] = image->bytes_per_line;
      in->buf[0] = borrow(in->data[0], size_t(image->bytes_per_line) * region.height);
      out->format = dstFormat;
      out->width = outW;
      out->height = outH;
      for (size_t plane = 0; plane < frame->PlaneCount(); ++plane) {
        out->data[plane] = frame->PlaneData(plane);
        out->linesize[plane] = int(frame->PlaneBytesPerRow(plane));
        out->buf[plane] = borrow(out->data[plane], frame->PlaneBytesPerRow(plane) * size_t(frame->PlaneHeight(plane)));
      }
      scaled = in->buf[0] != nullptr && out->buf[0] != nullptr && sws_scale_frame(scaler, out, in) >= 0;
    }
    av_frame_free(&in);
    av_frame_free(&out);
    if (!scaled) return nullptr;
    if (format == PixelFormat::BGRA) {
      for (int row = 0; row < outH; ++row) {
        uint8_t* line = frame->PlaneData(0) + size_t(row) * frame->PlaneBytesPerRow(0);
        for (int col = 0; col < outW; ++col) line[size_t(col) * 4 + 3] = 0xff;
      }
    }
    return frame;
  }

  // The given rows of the grabbed image to full-range 4:2:0 of the same
  // size with the shared vector arithmetic, in bands on the capture thread
  // and its helpers.
  bool ConvertSameSize(PixelBuffer& frame, const std::vector<RowRange>& rows) {
    const std::array<PlaneLayout, 2> planes = {
        PlaneLayout{reinterpret_cast<uint8_t*>(image->data), size_t(image->bytes_per_line), region.width,
                    region.height},
        PlaneLayout{}};
    const PixelBufferRef source = PixelBuffer::Wrap(PixelFormat::BGRA, region.width, region.height, planes, {});
    if (source == nullptr) return false;
    const int rowsPerBand = std::max(1, kPixelsPerBand / (2 * frame.Width()));
    std::vector<RowRange> bands;  // in chroma rows
    for (const RowRange& range : rows) {
      for (int begin = range.begin / 2; begin < range.end / 2; begin += rowsPerBand)
        bands.push_back(RowRange{begin, std::min(begin + rowsPerBand, range.end / 2)});
    }
    workers.Run(bands.size(), [&](size_t band) {
      ConvertBGRAToYCbCrBand(*source, frame, bands[band].begin, bands[band].end);
    });
    return true;
  }

  // One grab of the whole region, or of the given rows of it: false when the
  // region could not be read (the display moved or went away); the region is
  // looked up again then.
  bool Grab(DisplayId id, const std::vector<RowRange>* rows) {
    X11::ErrorTrap trap(display);
    Bool ok = True;
    if (rows == nullptr) {
      ok = XShmGetImage(display, DefaultRootWindow(display), image, region.x, region.y, AllPlanes);
    } else {
      for (const RowRange& range : *rows) {
        // A header for the rows' part of the shared image: the request
        // carries the offset of its data in the segment.
        XImage part = *image;
        part.height = range.end - range.begin;
        part.data = image->data + size_t(range.begin) * image->bytes_per_line;
        ok = ok && XShmGetImage(display, DefaultRootWindow(display), &part, region.x, region.y + range.begin,
                                AllPlanes);
      }
    }
    if (trap.Finish() == 0 && ok) return true;
    Region fresh;
    std::string error;
    if (!X11::IsDead(display) && FindRegion(display, id, &fresh)) {
      region = fresh;
      CreateImage(&error);
    }
    return false;
  }

  // Waits until `deadline`, a wake-up, or (while damage is watched) a report
  // from the X server, and notes the reports that came.
  void WaitUntil(std::chrono::steady_clock::time_point deadline, bool watching) {
    // A report read with the last replies ends the wait at once: the caller
    // looks at the state again.
    const bool knewOfChange = changed;
    if (watching) ReadDamageEvents();
    if (changed && !knewOfChange) return;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left > std::chrono::steady_clock::duration::zero()) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::min<std::chrono::steady_clock::duration>(left, std::chrono::seconds(1)))
                          .count();
      const timespec timeout{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
      pollfd fds[2] = {{wakeFd, POLLIN, 0}, {watching ? ConnectionNumber(display) : -1, POLLIN, 0}};
      if (ppoll(fds, 2, &timeout, nullptr) > 0 && (fds[0].revents & POLLIN) != 0) {
        uint64_t count = 0;
        if (read(wakeFd, &count, sizeof count) < 0) {
          // Already taken: nothing is lost, the caller looks at its state.
        }
      }
    }
    if (watching) ReadDamageEvents();
  }

  void ReadDamageEvents() {
    // XPending also takes in what the socket holds; events read with earlier
    // replies are queued already.
    while (!X11::IsDead(display) && XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == damageEventBase + XDamageNotify) changed = true;
    }
  }

  void Run() {
    using Clock = std::chrono::steady_clock;
    // Changes are grabbed as they come, at most at the frame rate (the
    // display's refresh) over any stretch; the first frame goes at once.
    FramePacer pacer(1.0);
    auto lastFrame = Clock::now();
    ScreenCaptureConfiguration last;
    {
      std::lock_guard lock(mutex);
      last = configuration;
    }
    bool whole = true;  // the next frame is grabbed and converted whole
    uint64_t frames = 0;
    std::vector<RowRange> rows;
    for (;;) {
      ScreenCaptureConfiguration config;
      {
        std::lock_guard lock(mutex);
        if (stopping) break;
        config = configuration;
      }
      if (config.width != last.width || config.height != last.height || config.showsCursor != last.showsCursor ||
          config.pixelFormat != last.pixelFormat)
        whole = true;
      last = config;
      // Without damage reports (or with the cursor drawn into the grabbed
      // image) every frame is whole, at the frame rate.
      const bool reported = damage != None && !config.showsCursor && !X11::IsDead(display);
      const bool unchanged = reported && !whole && !changed;
      auto now = Clock::now();
      pacer.SetRate(std::max<uint32_t>(config.fps, 1), now);
      auto due = pacer.Due(now);
      if (unchanged) due = std::max(due, lastFrame + kUnchangedRefresh);
      if (due > now) {
        WaitUntil(due, reported);
        continue;  // woken early or on time: look at the state again
      }
      pacer.Take(now);
      const auto previousFrame = std::exchange(lastFrame, now);
      // The frame's moment is when its grab starts: the latency the system
      // reports then includes the grab and the conversion.
      const uint64_t grabStarted = MonotonicMicroseconds();
      if (X11::IsDead(display)) continue;
      // The display may have moved; look again now and then.
      if (++frames % 30 == 0) {
        Region fresh;
        std::string error;
        if (FindRegion(display, config.display, &fresh) &&
            (fresh.x != region.x || fresh.y != region.y || fresh.width != region.width ||
             fresh.height != region.height)) {
          region = fresh;
          whole = true;
          if (!CreateImage(&error)) continue;
        }
      }
      if (image == nullptr) continue;
      // The damage is taken before the grab: what changes after it is
      // reported again.
      bool partial = false;
      if (reported) {
        changed = false;
        const bool read = TakeChangedRows(&rows);
        if (read && !whole && !unchanged) {
          if (rows.empty()) {
            // The change was outside the region: no frame.
            pacer.GiveBack();
            lastFrame = previousFrame;
            continue;
          }
          int covered = 0;
          for (const RowRange& range : rows) covered += range.end - range.begin;
          partial = covered * 4 <= region.height * 3;
        }
      }
      if (!Grab(config.display, partial ? &rows : nullptr)) {
        whole = true;
        continue;
      }
      if (config.showsCursor) DrawCursor();
      PixelBufferRef frame = Convert(config, partial ? &rows : nullptr);
      if (frame == nullptr) {
        whole = true;
        continue;
      }
      whole = false;
      previous = frame;
      {
        std::lock_guard lock(mutex);
        if (stopping) break;
      }
      handler(frame, grabStarted);
    }
    ReleaseX();
  }
};

ScreenCaptureStream::ScreenCaptureStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<ScreenCaptureStream> ScreenCaptureStream::Start(const ScreenCaptureConfiguration& configuration,
                                                                FrameHandler handler, std::string* error) {
  std::string reason;
  auto impl = std::make_shared<Impl>();
  impl->handler = std::move(handler);
  impl->configuration = configuration;
  if (configuration.pixelFormat != PixelFormat::BGRA &&
      configuration.pixelFormat != PixelFormat::YUV420BiPlanarFullRange) {
    reason = "The pixel format is not supported.";
  } else if (!impl->handler) {
    reason = "No frame handler.";
  } else if ((impl->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0) {
    reason = "The capture could not be started.";
  } else if (impl->OpenX(configuration.display, &reason)) {
    try {
      impl->thread = std::thread([impl] { impl->Run(); });
      return std::unique_ptr<ScreenCaptureStream>(new ScreenCaptureStream(impl));
    } catch (const std::system_error&) {
      reason = "The capture thread could not be started.";
    }
  }
  impl->ReleaseX();
  if (error != nullptr) *error = reason;
  return nullptr;
}

void ScreenCaptureStream::Stop() {
  if (impl_ == nullptr) return;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->Wake();
  // A handler that stops its own stream cannot wait for itself: its frame is
  // the last, and the thread ends on its own, holding the state it uses.
  JoinOrRelease(impl_->thread);
}

ScreenCaptureStream::~ScreenCaptureStream() { Stop(); }

bool ScreenCaptureStream::UpdateOutputSize(uint32_t width, uint32_t height, std::string* error) {
  if (width == 0 || height == 0 || width > 16384 || height > 16384) {
    if (error != nullptr) *error = "The size is not supported.";
    return false;
  }
  std::lock_guard lock(impl_->mutex);
  if (impl_->stopping) {
    if (error != nullptr) *error = "The stream is stopped.";
    return false;
  }
  impl_->configuration.width = width;
  impl_->configuration.height = height;
  impl_->Wake();
  return true;
}

ScreenCaptureConfiguration ScreenCaptureStream::Configuration() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->configuration;
}

}  // namespace ZolmarenScreen::Platform
