// Windows for video on GTK 3 under X11: a GtkGLArea (OpenGL 3.2 core) or,
// where OpenGL runs on the processor, a GtkDrawingArea painted with cairo as
// the content, with a GtkLabel floating over it in a GtkOverlay.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <cairo-xlib.h>
#include <epoxy/gl.h>
#include <epoxy/glx.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "log/ZolmarenLog.h"

#include "platform/Paths.h"
#include "platform/Window.h"
#include "platform/linux/GtkAccessibility.h"
#include "platform/linux/X11Connection.h"

namespace ZolmarenScreen::Platform {
namespace {

constexpr const char* kOverlayCss =
    "label.zm-overlay {"
    "  background-color: rgba(13, 13, 13, 0.78);"
    "  color: #ffffff;"
    "  border-radius: 6px;"
    "  font: 500 11px sans-serif;"
    "  font-feature-settings: \"tnum\";"
    "  padding: 0;"
    "}";

bool gWindowSystemReady = false;

GdkDisplay* DefaultDisplay() { return gWindowSystemReady ? gdk_display_get_default() : nullptr; }

GdkMonitor* MainMonitor(GdkDisplay* display) {
  if (display == nullptr) return nullptr;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  return monitor;
}

// Whether this frame of the clock is a refresh at the preferred rate (above
// zero), noting it in `last`. A little slack so a 60 Hz clock is not halved
// by jitter.
bool RefreshDue(GdkFrameClock* clock, int framesPerSecond, int64_t* last) {
  const int64_t now = gdk_frame_clock_get_frame_time(clock);
  const int64_t period = 1000000 / framesPerSecond - 2000;
  if (*last != 0 && now - *last < period) return false;
  *last = now;
  return true;
}

class GtkGLSurface final : public GLSurface {
 public:
  // Without a widget the surface is inert: no context, never drawn.
  explicit GtkGLSurface(bool withWidget) {
    if (!withWidget) return;
    area_ = gtk_gl_area_new();
    gtk_gl_area_set_required_version(GTK_GL_AREA(area_), 3, 2);
    gtk_gl_area_set_has_depth_buffer(GTK_GL_AREA(area_), FALSE);
    gtk_gl_area_set_has_stencil_buffer(GTK_GL_AREA(area_), FALSE);
    gtk_gl_area_set_auto_render(GTK_GL_AREA(area_), FALSE);
    g_signal_connect(area_, "realize", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       static_cast<GtkGLSurface*>(self)->OnRealize();
                     }), this);
    g_signal_connect(area_, "unrealize", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       static_cast<GtkGLSurface*>(self)->OnUnrealize();
                     }), this);
    g_signal_connect(area_, "render", G_CALLBACK(+[](GtkGLArea*, GdkGLContext*, gpointer self) -> gboolean {
                       static_cast<GtkGLSurface*>(self)->OnAreaRender();
                       return TRUE;
                     }), this);
    // A new allocation gives the area new buffers whose content is undefined.
    g_signal_connect(area_, "size-allocate", G_CALLBACK(+[](GtkWidget*, GdkRectangle*, gpointer self) {
                       static_cast<GtkGLSurface*>(self)->QueueRender();
                     }), this);
    g_signal_connect(area_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       static_cast<GtkGLSurface*>(self)->OnDestroy();
                     }), this);
    tickId_ = gtk_widget_add_tick_callback(
        area_,
        +[](GtkWidget*, GdkFrameClock* clock, gpointer self) -> gboolean {
          static_cast<GtkGLSurface*>(self)->OnTick(clock);
          return G_SOURCE_CONTINUE;
        },
        this, nullptr);
  }

  ~GtkGLSurface() override { Detach(); }

  GtkWidget* Widget() const { return area_; }

  // The widget is going away with its window: no callback may reach us after.
  void Detach() {
    if (area_ == nullptr) return;
    g_signal_handlers_disconnect_by_data(area_, this);
    if (tickId_ != 0) gtk_widget_remove_tick_callback(area_, tickId_);
    tickId_ = 0;
    area_ = nullptr;
  }

  void SetCallbacks(Callbacks callbacks) override {
    callbacks_ = std::move(callbacks);
    if (area_ != nullptr && gtk_widget_get_realized(area_)) OnRealize();
  }

  void SetPreferredFramesPerSecond(int framesPerSecond) override { framesPerSecond_ = std::max(0, framesPerSecond); }

  void QueueRender() override {
    if (area_ == nullptr) return;
    renderPending_ = true;
    gtk_gl_area_queue_render(GTK_GL_AREA(area_));
  }

  // The area's own draw only shows its framebuffer unless a render was
  // queued: a picture drawn here reaches the screen at the next paint without
  // waiting for a tick to ask for it.
  void RenderNow() override {
    if (area_ == nullptr || !drawable_ || !callbacks_.render || !HasContext()) return;
    GtkGLArea* area = GTK_GL_AREA(area_);
    gtk_gl_area_make_current(area);
    if (gtk_gl_area_get_error(area) != nullptr) return;
    gtk_gl_area_attach_buffers(area);
    OnRender();
    renderedAhead_ = true;
    gtk_widget_queue_draw(area_);
  }

  double Width() const override { return area_ ? gtk_widget_get_allocated_width(area_) : 0; }
  double Height() const override { return area_ ? gtk_widget_get_allocated_height(area_) : 0; }
  double ScaleFactor() const override { return area_ ? gtk_widget_get_scale_factor(area_) : 1; }
  bool HasContext() const override {
    return area_ != nullptr && gtk_widget_get_realized(area_) && gtk_gl_area_get_context(GTK_GL_AREA(area_)) != nullptr &&
           gtk_gl_area_get_error(GTK_GL_AREA(area_)) == nullptr;
  }

 private:
  // The drawing code hears of the realize even without a context, so that it
  // can say why nothing will be drawn.
  void OnRealize() {
    drawable_ = false;
    if (!callbacks_.realize) return;
    if (HasContext()) gtk_gl_area_make_current(GTK_GL_AREA(area_));
    drawable_ = callbacks_.realize() && HasContext();
    QueueRender();  // new buffers
  }

  void OnUnrealize() {
    if (drawable_ && HasContext() && callbacks_.unrealize) {
      gtk_gl_area_make_current(GTK_GL_AREA(area_));
      if (gtk_gl_area_get_error(GTK_GL_AREA(area_)) == nullptr) callbacks_.unrealize();
    }
    drawable_ = false;
  }

  // GtkGLArea asks when a render was queued. A picture RenderNow drew after
  // the request is still in the buffers, which only a new allocation or a new
  // context replaces (and those queue a render of their own).
  void OnAreaRender() {
    if (renderPending_) OnRender();
  }

  void OnRender() {
    renderPending_ = false;
    if (!drawable_ || !callbacks_.render) return;
    const int scale = gtk_widget_get_scale_factor(area_);
    const int width = gtk_widget_get_allocated_width(area_) * scale;
    const int height = gtk_widget_get_allocated_height(area_) * scale;
    callbacks_.render(width, height);
  }

  void OnDestroy() { Detach(); }

  void OnTick(GdkFrameClock* clock) {
    if (framesPerSecond_ <= 0 || area_ == nullptr) return;
    if (!RefreshDue(clock, framesPerSecond_, &lastRender_)) return;
    // This refresh shows what RenderNow drew since the last one, or what a
    // queued render is about to draw.
    if (std::exchange(renderedAhead_, false) || renderPending_) return;
    // Nothing changed: the area keeps showing its buffers.
    if (drawable_ && callbacks_.refresh) callbacks_.refresh();
  }

  GtkWidget* area_ = nullptr;
  guint tickId_ = 0;
  Callbacks callbacks_;
  bool drawable_ = false;
  bool renderedAhead_ = false;
  bool renderPending_ = false;
  int framesPerSecond_ = 0;
  int64_t lastRender_ = 0;
};

// A picture kept on the X server: a pixmap filled from a picture in shared
// memory of the same size. Painting it into the window is then a copy inside the
// server; painting a client-side image made cairo copy it into fresh shared
// memory on every draw (about 13 ms of the main thread a 1440p picture, much
// of it page faults).
class ServerPicture {
 public:
  ~ServerPicture() { Release(); }

  // Puts `picture` ('BGRA', rows top to bottom) into the pixmap; false when
  // the server cannot take it this way (the caller paints it itself). A
  // picture in shared memory of its own is read by the server in place;
  // others are copied into one such picture of the surface's own first.
  // Either is kept until the server is done with it.
  bool Upload(GtkWidget* widget, const PixelBufferRef& pictureRef) {
    const PixelBuffer& picture = *pictureRef;
    if (failed_ || widget == nullptr || !gtk_widget_get_realized(widget)) return false;
    GdkDisplay* gdkDisplay = gtk_widget_get_display(widget);
    if (!GDK_IS_X11_DISPLAY(gdkDisplay)) return Fail();
    if (picture.Width() != width_ || picture.Height() != height_ || image_ == nullptr) {
      Release();
      if (!Create(gdkDisplay, gtk_widget_get_visual(widget), picture.Width(), picture.Height())) return Fail();
    }
    // The last upload must be finished before its memory is written again:
    // the server says so with a completion event, which normally came long
    // before the next picture; otherwise wait for it. An upload that never
    // completes has failed (the server reports errors of its own, which
    // nothing waits for).
    if (pending_) {
      XSync(display_, False);
      XEvent event;
      while (XCheckTypedWindowEvent(display_, pixmap_, completionType_, &event)) {
        if (event.xany.serial >= putSerial_) pending_ = false;
      }
      if (pending_) {
        Release();
        return Fail();
      }
    }
    uploading_.reset();
    // A picture that names the rows it changed since the picture the pixmap
    // holds has only those rows put.
    const FrameChanges& changes = picture.Changes();
    partial_ = changes.since != 0 && changes.since == held_;
    held_ = 0;
    rows_.clear();
    if (partial_) {
      for (const auto& [first, end] : changes.rows) {
        const int top = std::clamp(first, 0, height_);
        const int bottom = std::clamp(end, top, height_);
        if (bottom > top) rows_.emplace_back(top, bottom);
      }
    } else {
      rows_.emplace_back(0, height_);
    }
    if (rows_.empty()) {
      held_ = changes.frame;
      return true;
    }
    PixelBufferRef source = pictureRef;
    XShmSegmentInfo* segment = picture.PlaneBytesPerRow(0) % 4 == 0 ? SegmentOf(gdkDisplay, source) : nullptr;
    if (segment == nullptr) {
      if (staging_ == nullptr) staging_ = PixelBuffer::CreateShared(PixelFormat::BGRA, width_, height_);
      segment = staging_ != nullptr ? SegmentOf(gdkDisplay, staging_) : nullptr;
      if (segment == nullptr) {
        Release();
        return Fail();
      }
      const size_t rowBytes = size_t(width_) * 4;
      for (const auto& [first, end] : rows_) {
        for (int row = first; row < end; ++row) {
          std::memcpy(staging_->PlaneData(0) + size_t(row) * staging_->PlaneBytesPerRow(0),
                      picture.PlaneData(0) + size_t(row) * picture.PlaneBytesPerRow(0), rowBytes);
        }
      }
      source = staging_;
    }
    // The picture's rows as an image as wide as its stride, of which the put
    // takes the picture's width.
    XImage header = *image_;
    header.width = int(source->PlaneBytesPerRow(0) / 4);
    header.bytes_per_line = int(source->PlaneBytesPerRow(0));
    header.data = reinterpret_cast<char*>(source->PlaneData(0));
    header.obdata = reinterpret_cast<char*>(segment);
    uploading_ = std::move(source);
    gdk_x11_display_error_trap_push(gdkDisplay);
    for (size_t i = 0; i < rows_.size(); ++i) {
      const auto [first, end] = rows_[i];
      // The last put reports its completion, which comes after the others'.
      const bool last = i + 1 == rows_.size();
      if (last) putSerial_ = NextRequest(display_);
      XShmPutImage(display_, pixmap_, gc_, &header, 0, first, 0, first, unsigned(width_), unsigned(end - first),
                   last ? True : False);
    }
    XFlush(display_);
    held_ = changes.frame;
    pending_ = true;
    // Not a round trip for every picture: a failed upload shows as one
    // that never completes.
    gdk_x11_display_error_trap_pop_ignored(gdkDisplay);
    cairo_surface_mark_dirty(surface_);
    return true;
  }

  cairo_surface_t* Surface() const { return surface_; }
  // The rows the last upload put when it put only some, else null.
  const std::vector<std::pair<int, int>>* PartialRows() const { return partial_ ? &rows_ : nullptr; }

  // Copies the uploaded picture straight into an X window at (x, y), only
  // inside `clip` (window coordinates): one copy in the server, where a
  // paint through the toolkit copies into a buffer of its own and from there
  // into the window.
  bool CopyTo(::Window window, int x, int y, const cairo_region_t* clip) {
    if (surface_ == nullptr || window == 0) return false;
    if (window != windowGcTarget_) {
      if (windowGc_ != nullptr) XFreeGC(display_, windowGc_);
      XGCValues values{};
      values.graphics_exposures = False;  // no NoExpose event for every copy
      windowGc_ = XCreateGC(display_, window, GCGraphicsExposures, &values);
      windowGcTarget_ = window;
    }
    const int count = cairo_region_num_rectangles(clip);
    std::vector<XRectangle> rects;
    rects.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
      cairo_rectangle_int_t r;
      cairo_region_get_rectangle(clip, i, &r);
      rects.push_back(XRectangle{short(r.x), short(r.y), static_cast<unsigned short>(r.width),
                                 static_cast<unsigned short>(r.height)});
    }
    if (rects.empty()) return true;
    XSetClipRectangles(display_, windowGc_, 0, 0, rects.data(), int(rects.size()), YXBanded);
    XCopyArea(display_, pixmap_, window, windowGc_, 0, 0, unsigned(width_), unsigned(height_), x, y);
    XFlush(display_);
    return true;
  }

  void Release() {
    uploading_.reset();
    if (display_ != nullptr) {
      for (Segment& segment : segments_) XShmDetach(display_, &segment.info);
    }
    segments_.clear();
    if (filtering_) gdk_window_remove_filter(nullptr, &ServerPicture::Filter, this);
    filtering_ = false;
    if (surface_ != nullptr) cairo_surface_destroy(surface_);
    surface_ = nullptr;
    staging_.reset();
    if (display_ != nullptr) {
      if (windowGc_ != nullptr) XFreeGC(display_, windowGc_);
      if (pixmap_ != 0) XFreePixmap(display_, pixmap_);
      if (gc_ != nullptr) XFreeGC(display_, gc_);
      XSync(display_, False);
    }
    pixmap_ = 0;
    gc_ = nullptr;
    windowGc_ = nullptr;
    windowGcTarget_ = 0;
    pending_ = false;
    held_ = 0;
    partial_ = false;
    if (image_ != nullptr) XDestroyImage(image_);
    image_ = nullptr;
    width_ = height_ = 0;
  }

 private:
  bool Fail() {
    failed_ = true;
    held_ = 0;
    return false;
  }

  // The server's attachment of a picture's own segment, made on its first
  // upload and kept while the picture lives (decoders and scalers reuse a few
  // pictures); null when the picture has none or the server refuses it.
  XShmSegmentInfo* SegmentOf(GdkDisplay* gdkDisplay, const PixelBufferRef& picture) {
    if (picture->SharedMemoryId() < 0 || refusesSegments_) return nullptr;
    std::erase_if(segments_, [&](Segment& segment) {
      if (!segment.picture.expired()) return false;
      XShmDetach(display_, &segment.info);
      return true;
    });
    for (Segment& segment : segments_) {
      if (segment.picture.lock() == picture) return &segment.info;
    }
    if (segments_.size() >= kMostSegments) {
      XShmDetach(display_, &segments_.front().info);
      segments_.erase(segments_.begin());
    }
    Segment segment;
    segment.picture = picture;
    segment.info.shmid = picture->SharedMemoryId();
    segment.info.shmaddr = static_cast<char*>(const_cast<void*>(picture->SharedMemoryBase()));
    segment.info.readOnly = True;
    gdk_x11_display_error_trap_push(gdkDisplay);
    XShmAttach(display_, &segment.info);
    XSync(display_, False);
    if (gdk_x11_display_error_trap_pop(gdkDisplay) != 0) {
      // A server that cannot attach the segments of this process (another
      // machine, another user) never will: copy from here on.
      refusesSegments_ = true;
      return nullptr;
    }
    segments_.push_back(std::move(segment));
    return &segments_.back().info;
  }

  // The server finished reading the shared memory of the newest upload.
  static GdkFilterReturn Filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<ServerPicture*>(data);
    const auto* event = static_cast<const XEvent*>(native);
    if (event->type != self->completionType_) return GDK_FILTER_CONTINUE;
    const auto* completion = reinterpret_cast<const XShmCompletionEvent*>(event);
    if (completion->drawable != self->pixmap_) return GDK_FILTER_CONTINUE;
    if (completion->serial >= self->putSerial_) {
      self->pending_ = false;
      self->uploading_.reset();
    }
    return GDK_FILTER_REMOVE;
  }

  bool Create(GdkDisplay* gdkDisplay, GdkVisual* gdkVisual, int width, int height) {
    display_ = gdk_x11_display_get_xdisplay(gdkDisplay);
    if (gdkVisual == nullptr || !XShmQueryExtension(display_)) return false;
    Visual* visual = gdk_x11_visual_get_xvisual(gdkVisual);
    const int depth = gdk_visual_get_depth(gdkVisual);
    if (depth != 24) return false;
    // The image every put starts from (its data and segment are each
    // picture's own).
    XShmSegmentInfo none{};
    image_ = XShmCreateImage(display_, visual, unsigned(depth), ZPixmap, nullptr, &none, unsigned(width),
                             unsigned(height));
    if (image_ == nullptr || image_->bits_per_pixel != 32 || image_->red_mask != 0xff0000 ||
        image_->blue_mask != 0xff || image_->byte_order != LSBFirst) {
      return false;
    }
    image_->obdata = nullptr;
    gdk_x11_display_error_trap_push(gdkDisplay);
    const ::Window root = gdk_x11_window_get_xid(gdk_screen_get_root_window(gdk_visual_get_screen(gdkVisual)));
    pixmap_ = XCreatePixmap(display_, root, unsigned(width), unsigned(height), unsigned(depth));
    gc_ = XCreateGC(display_, pixmap_, 0, nullptr);
    XSync(display_, False);
    if (gdk_x11_display_error_trap_pop(gdkDisplay) != 0) return false;
    completionType_ = XShmGetEventBase(display_) + ShmCompletion;
    gdk_window_add_filter(nullptr, &ServerPicture::Filter, this);
    filtering_ = true;
    surface_ = cairo_xlib_surface_create(display_, pixmap_, visual, width, height);
    if (cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS) return false;
    width_ = width;
    height_ = height;
    return true;
  }

  Display* display_ = nullptr;
  XImage* image_ = nullptr;  // a header only: no data of its own
  Pixmap pixmap_ = 0;
  GC gc_ = nullptr;
  GC windowGc_ = nullptr;  // for copies into windowGcTarget_
  struct Segment {
    std::weak_ptr<PixelBuffer> picture;
    XShmSegmentInfo info{};
  };
  static constexpr size_t kMostSegments = 8;
  std::vector<Segment> segments_;
  bool refusesSegments_ = false;
  PixelBufferRef uploading_;  // read by the server until its completion
  PixelBufferRef staging_;    // pictures not in shared memory are copied here
  ::Window windowGcTarget_ = 0;
  cairo_surface_t* surface_ = nullptr;
  bool pending_ = false;
  bool filtering_ = false;
  int completionType_ = -1;
  unsigned long putSerial_ = 0;
  bool failed_ = false;
  int width_ = 0;
  int height_ = 0;
  uint64_t held_ = 0;  // the number of the picture the pixmap holds, 0 when unknown
  bool partial_ = false;
  std::vector<std::pair<int, int>> rows_;  // put by the last upload
};

// Pictures painted with cairo: on X11 an image goes to the server through
// shared memory, a plain copy, where a software OpenGL draw of the same
// picture would keep several cores busy.
class GtkPictureSurface final : public PictureSurface {
 public:
  GtkPictureSurface() {
    area_ = gtk_drawing_area_new();
    g_signal_connect(area_, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer self) -> gboolean {
                       static_cast<GtkPictureSurface*>(self)->OnDraw(cr);
                       return TRUE;
                     }), this);
    g_signal_connect(area_, "size-allocate", G_CALLBACK(+[](GtkWidget*, GdkRectangle*, gpointer self) {
                       static_cast<GtkPictureSurface*>(self)->QueueUpdate();
                     }), this);
    g_signal_connect(area_, "notify::scale-factor", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                       static_cast<GtkPictureSurface*>(self)->QueueUpdate();
                     }), this);
    g_signal_connect(area_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       static_cast<GtkPictureSurface*>(self)->Detach();
                     }), this);
    tickId_ = gtk_widget_add_tick_callback(
        area_,
        +[](GtkWidget*, GdkFrameClock* clock, gpointer self) -> gboolean {
          static_cast<GtkPictureSurface*>(self)->OnTick(clock);
          return G_SOURCE_CONTINUE;
        },
        this, nullptr);
  }

  ~GtkPictureSurface() override {
    Detach();
    ReleaseSurfaces();
  }

  GtkWidget* Widget() const { return area_; }

  void Detach() {
    if (area_ == nullptr) return;
    g_signal_handlers_disconnect_by_data(area_, this);
    if (tickId_ != 0) gtk_widget_remove_tick_callback(area_, tickId_);
    tickId_ = 0;
    area_ = nullptr;
  }

  void SetCallbacks(Callbacks callbacks) override {
    callbacks_ = std::move(callbacks);
    QueueUpdate();
  }

  void SetPreferredFramesPerSecond(int framesPerSecond) override { framesPerSecond_ = std::max(0, framesPerSecond); }

  void QueueUpdate() override {
    updatePending_ = true;
    if (area_ != nullptr) gtk_widget_queue_draw(area_);
  }

  void SetPicture(PixelBufferRef picture, PixelRect frame) override {
    if (picture && (picture->Format() != PixelFormat::BGRA || picture->Width() < 1 || picture->Height() < 1)) {
      picture.reset();
    }
    const bool moved = !(frame == pictureFrame_) || !picture != !picture_;
    if (pictureImage_ != nullptr) cairo_surface_destroy(pictureImage_);
    pictureImage_ = nullptr;
    picture_ = std::move(picture);
    pictureFrame_ = frame;
    // A picture of its frame's size waits on the server; another one, or one
    // the server cannot take, is painted from the client.
    onServer_ = picture_ && frame.width == picture_->Width() && frame.height == picture_->Height() &&
                server_.Upload(area_, picture_);
    if (picture_ && !onServer_) pictureImage_ = ImageOf(picture_, CAIRO_FORMAT_RGB24);
    if (moved) {
      Invalidate(PixelRect{0, 0, PixelWidth(), PixelHeight()});
    } else if (!onServer_ || !CopyPictureToWindow()) {
      Invalidate(frame);
    }
    // Painted now rather than at the frame clock's next paint, up to a
    // refresh later: a new picture is the one thing on screen that waits.
    if (area_ != nullptr && gtk_widget_get_realized(area_)) {
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      gdk_window_process_updates(gtk_widget_get_window(area_), FALSE);
      G_GNUC_END_IGNORE_DEPRECATIONS
    }
  }

  void SetSprite(PixelBufferRef image, PixelRect frame) override {
    if (image && (image->Format() != PixelFormat::BGRA || image->Width() < 1 || image->Height() < 1)) image.reset();
    if (sprite_) Invalidate(spriteFrame_);
    if (spriteImage_ != nullptr && image != sprite_) {
      cairo_surface_destroy(spriteImage_);
      spriteImage_ = nullptr;
    }
    if (image && spriteImage_ == nullptr) spriteImage_ = ImageOf(image, CAIRO_FORMAT_ARGB32);
    sprite_ = std::move(image);
    spriteFrame_ = frame;
    if (sprite_) Invalidate(frame);
  }

  double Width() const override { return area_ ? gtk_widget_get_allocated_width(area_) : 0; }
  double Height() const override { return area_ ? gtk_widget_get_allocated_height(area_) : 0; }
  double ScaleFactor() const override { return area_ ? gtk_widget_get_scale_factor(area_) : 1; }
  int PixelWidth() const override { return int(std::lround(Width() * ScaleFactor())); }
  int PixelHeight() const override { return int(std::lround(Height() * ScaleFactor())); }
  bool Ready() const override {
    return area_ != nullptr && gtk_widget_get_realized(area_) && Width() > 0 && Height() > 0;
  }

 private:
  // A cairo image over the buffer's own rows; a copy when its rows do not
  // suit cairo.
  static cairo_surface_t* ImageOf(PixelBufferRef& buffer, cairo_format_t format) {
    const int width = buffer->Width();
    const int height = buffer->Height();
    const size_t stride = buffer->PlaneBytesPerRow(0);
    if (stride % 4 != 0 || stride < size_t(cairo_format_stride_for_width(format, width)) || stride > INT32_MAX) {
      auto copy = PixelBuffer::Create(PixelFormat::BGRA, width, height);
      for (int row = 0; row < height; ++row) {
        std::copy_n(buffer->PlaneData(0) + size_t(row) * stride, size_t(width) * 4,
                    copy->PlaneData(0) + size_t(row) * copy->PlaneBytesPerRow(0));
      }
      buffer = std::move(copy);
    }
    cairo_surface_t* image = cairo_image_surface_create_for_data(buffer->PlaneData(0), format, width, height,
                                                                 int(buffer->PlaneBytesPerRow(0)));
    if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(image);
      return nullptr;
    }
    return image;
  }

  void ReleaseSurfaces() {
    server_.Release();
    onServer_ = false;
    if (pictureImage_ != nullptr) cairo_surface_destroy(pictureImage_);
    if (spriteImage_ != nullptr) cairo_surface_destroy(spriteImage_);
    pictureImage_ = spriteImage_ = nullptr;
    picture_.reset();
    sprite_.reset();
  }

  // The picture on the server copied straight into the window, except
  // where something else shows over it (the pointer, a window of the
  // toolkit's above the area, such as the overlay's): those parts are
  // marked for the toolkit's paint. False when the area's window cannot be
  // drawn into this way.
  bool CopyPictureToWindow() {
    if (area_ == nullptr || !gtk_widget_get_realized(area_)) return false;
    GdkWindow* own = gtk_widget_get_window(area_);
    if (own == nullptr || !gdk_window_is_viewable(own)) return false;
    // Where the area's pixels are in its nearest native window.
    const int scale = gtk_widget_get_scale_factor(area_);
    GtkAllocation allocation;
    gtk_widget_get_allocation(area_, &allocation);
    int x = gtk_widget_get_has_window(area_) ? 0 : allocation.x;
    int y = gtk_widget_get_has_window(area_) ? 0 : allocation.y;
    GdkWindow* native = own;
    std::vector<GdkWindow*> path;
    while (native != nullptr && !gdk_window_has_native(native)) {
      path.push_back(native);
      int dx = 0, dy = 0;
      gdk_window_get_position(native, &dx, &dy);
      x += dx;
      y += dy;
      native = gdk_window_get_parent(native);
    }
    if (native == nullptr || !GDK_IS_X11_WINDOW(native) ||
        gdk_visual_get_depth(gdk_window_get_visual(native)) != 24)
      return false;
    const int left = x * scale + pictureFrame_.x;
    const int top = y * scale + pictureFrame_.y;
    cairo_rectangle_int_t whole{left, top, pictureFrame_.width, pictureFrame_.height};
    cairo_region_t* clip = cairo_region_create_rectangle(&whole);
    std::vector<PixelRect> covered;
    if (sprite_) covered.push_back(spriteFrame_);
    // Windows of the toolkit's that are not the area's own or its ancestors
    // and show inside the native window (the overlay's label has one).
    std::vector<std::pair<GdkWindow*, std::pair<int, int>>> pending = {{native, {0, 0}}};
    while (!pending.empty()) {
      auto [window, origin] = pending.back();
      pending.pop_back();
      for (GList* child = gdk_window_peek_children(window); child != nullptr; child = child->next) {
        auto* w = static_cast<GdkWindow*>(child->data);
        if (gdk_window_has_native(w) || !gdk_window_is_visible(w)) continue;
        int dx = 0, dy = 0;
        gdk_window_get_position(w, &dx, &dy);
        const std::pair<int, int> at{origin.first + dx, origin.second + dy};
        if (std::find(path.begin(), path.end(), w) != path.end()) {
          pending.push_back({w, at});
        } else {
          covered.push_back(PixelRect{(at.first - x) * scale, (at.second - y) * scale,
                                      gdk_window_get_width(w) * scale, gdk_window_get_height(w) * scale});
        }
      }
    }
    for (const PixelRect& r : covered) {
      const cairo_rectangle_int_t hole{left - pictureFrame_.x + r.x, top - pictureFrame_.y + r.y, r.width, r.height};
      cairo_region_subtract_rectangle(clip, &hole);
    }
    // The window shows the picture before, the same everywhere but in the
    // rows just put.
    if (const auto* rows = server_.PartialRows()) {
      cairo_region_t* changed = cairo_region_create();
      for (const auto& [first, end] : *rows) {
        const cairo_rectangle_int_t band{left, top + first, pictureFrame_.width, end - first};
        cairo_region_union_rectangle(changed, &band);
      }
      cairo_region_intersect(clip, changed);
      cairo_region_destroy(changed);
    }
    GdkDisplay* display = gdk_window_get_display(native);
    gdk_x11_display_error_trap_push(display);
    const bool copied = server_.CopyTo(gdk_x11_window_get_xid(native), left, top, clip);
    gdk_x11_display_error_trap_pop_ignored(display);
    cairo_region_destroy(clip);
    if (!copied) return false;
    shownAhead_ = true;
    for (const PixelRect& r : covered) Invalidate(r);
    return true;
  }

  // Marks a pixel rectangle for the next paint, rounded out to points.
  void Invalidate(const PixelRect& frame) {
    shownAhead_ = true;
    if (area_ == nullptr || frame.width <= 0 || frame.height <= 0) return;
    const double scale = ScaleFactor();
    const int left = int(std::floor(frame.x / scale));
    const int top = int(std::floor(frame.y / scale));
    const int right = int(std::ceil((double(frame.x) + frame.width) / scale));
    const int bottom = int(std::ceil((double(frame.y) + frame.height) / scale));
    gtk_widget_queue_draw_area(area_, left, top, std::max(1, right - left), std::max(1, bottom - top));
  }

  static void PaintImage(cairo_t* cr, cairo_surface_t* image, const PixelRect& frame, int width, int height) {
    cairo_save(cr);
    cairo_rectangle(cr, frame.x, frame.y, frame.width, frame.height);
    cairo_clip(cr);
    cairo_translate(cr, frame.x, frame.y);
    const bool scaled = frame.width != width || frame.height != height;
    if (scaled) cairo_scale(cr, double(frame.width) / width, double(frame.height) / height);
    cairo_set_source_surface(cr, image, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), scaled ? CAIRO_FILTER_BILINEAR : CAIRO_FILTER_NEAREST);
    cairo_paint(cr);
    cairo_restore(cr);
  }

  void OnDraw(cairo_t* cr) {
    const double scale = ScaleFactor();
    cairo_save(cr);
    cairo_scale(cr, 1 / scale, 1 / scale);  // pixels from here on
    cairo_surface_t* pictureImage = onServer_ ? server_.Surface() : pictureImage_;
    const bool picture = pictureImage != nullptr && pictureFrame_.width > 0 && pictureFrame_.height > 0;
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
    cairo_rectangle(cr, 0, 0, PixelWidth(), PixelHeight());
    if (picture) cairo_rectangle(cr, pictureFrame_.x, pictureFrame_.y, pictureFrame_.width, pictureFrame_.height);
    cairo_fill(cr);
    if (picture) {
      cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
      PaintImage(cr, pictureImage, pictureFrame_, picture_->Width(), picture_->Height());
    }
    if (spriteImage_ != nullptr && spriteFrame_.width > 0 && spriteFrame_.height > 0) {
      cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
      PaintImage(cr, spriteImage_, spriteFrame_, sprite_->Width(), sprite_->Height());
    }
    cairo_restore(cr);
  }

  void OnTick(GdkFrameClock* clock) {
    if (area_ == nullptr) return;
    // Placing comes first: what it sets is painted in this frame.
    if (updatePending_ && Ready() && callbacks_.update) {
      updatePending_ = false;
      auto update = callbacks_.update;
      update();
    }
    if (framesPerSecond_ <= 0) return;
    if (!RefreshDue(clock, framesPerSecond_, &lastRefresh_)) return;
    if (std::exchange(shownAhead_, false)) return;
    if (Ready() && callbacks_.refresh) callbacks_.refresh();
  }

  GtkWidget* area_ = nullptr;
  guint tickId_ = 0;
  Callbacks callbacks_;
  bool updatePending_ = true;
  bool shownAhead_ = false;
  int framesPerSecond_ = 0;
  int64_t lastRefresh_ = 0;
  PixelBufferRef picture_;
  PixelRect pictureFrame_;
  cairo_surface_t* pictureImage_ = nullptr;
  ServerPicture server_;
  bool onServer_ = false;
  PixelBufferRef sprite_;
  PixelRect spriteFrame_;
  cairo_surface_t* spriteImage_ = nullptr;
};

// What the display's OpenGL runs on, asked once of GLX without making a
// context or a drawable (Mesa answers whether its renderer is accelerated;
// other vendors' GLX runs on their hardware).
WindowContent gWindowContent = WindowContent::Automatic;

WindowContent ProbeWindowContent() {
  GdkDisplay* display = DefaultDisplay();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return WindowContent::Pictures;
  Display* xdisplay = gdk_x11_display_get_xdisplay(display);
  const int screen = DefaultScreen(xdisplay);
  int errorBase = 0;
  int eventBase = 0;
  if (!glXQueryExtension(xdisplay, &errorBase, &eventBase)) {
    ZolmarenLog("[Zolmaren Screen][Platform] video windows draw pictures: no GLX");
    return WindowContent::Pictures;
  }
  if (!epoxy_has_glx_extension(xdisplay, screen, "GLX_MESA_query_renderer")) {
    ZolmarenLog("[Zolmaren Screen][Platform] video windows draw with OpenGL: vendor GLX");
    return WindowContent::OpenGL;
  }
  gdk_x11_display_error_trap_push(display);
  unsigned int accelerated = 0;
  const bool answered = glXQueryRendererIntegerMESA(xdisplay, screen, 0, GLX_RENDERER_ACCELERATED_MESA, &accelerated);
  const char* name = glXQueryRendererStringMESA(xdisplay, screen, 0, GLX_RENDERER_DEVICE_ID_MESA);
  const std::string renderer = name != nullptr ? name : "unknown";
  gdk_x11_display_error_trap_pop_ignored(display);
  const bool hardware = answered && accelerated != 0;
  ZolmarenLog("[Zolmaren Screen][Platform] video windows draw %@: renderer \"%@\" accelerated=%@",
              hardware ? "with OpenGL" : "pictures", renderer, hardware);
  return hardware ? WindowContent::OpenGL : WindowContent::Pictures;
}

class GtkVideoWindow final : public Window {
 public:
  GtkVideoWindow(Style style, const WindowRect& frame, const std::string& title, bool pictures)
      : style_(style), frame_(frame), surface_(!pictures) {
    if (pictures) pictures_ = std::make_unique<GtkPictureSurface>();
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
    if (style == Style::FullScreen) {
      gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
      gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
      gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
      gtk_window_stick(GTK_WINDOW(window_));  // on every workspace
    } else {
      gtk_window_set_decorated(GTK_WINDOW(window_), TRUE);
      gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
    }
    gtk_window_move(GTK_WINDOW(window_), int(std::lround(frame.x)), int(std::lround(frame.y)));
    gtk_window_set_default_size(GTK_WINDOW(window_), std::max(1, int(std::lround(frame.width))),
                                std::max(1, int(std::lround(frame.height))));

    overlay_ = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(window_), overlay_);
    gtk_container_add(GTK_CONTAINER(overlay_), ContentWidget());

    label_ = gtk_label_new("");
    GtkStyleContext* context = gtk_widget_get_style_context(label_);
    gtk_style_context_add_class(context, "zm-overlay");
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, kOverlayCss, -1, nullptr);
    gtk_style_context_add_provider(context, GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    gtk_label_set_justify(GTK_LABEL(label_), GTK_JUSTIFY_CENTER);
    gtk_label_set_line_wrap(GTK_LABEL(label_), FALSE);
    gtk_label_set_lines(GTK_LABEL(label_), 8);
    gtk_label_set_single_line_mode(GTK_LABEL(label_), FALSE);
    gtk_label_set_selectable(GTK_LABEL(label_), FALSE);
    gtk_widget_set_no_show_all(label_, TRUE);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), label_);
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay_), label_, TRUE);
    // The hidden label is still in the accessibility tree, and a screen
    // reader asking for its characters' extents makes GTK ask its GdkWindow
    // for the origin: unrealized it has none (a Gdk-CRITICAL on every read).
    // Realized with the overlay it gets the overlay's child window for it,
    // which stays unmapped, so nothing is drawn until the label is shown.
    g_signal_connect_after(overlay_, "realize", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                             GtkWidget* label = static_cast<GtkVideoWindow*>(self)->label_;
                             if (label != nullptr && !gtk_widget_get_realized(label)) gtk_widget_realize(label);
                           }), this);
    g_signal_connect(overlay_, "get-child-position",
                     G_CALLBACK(+[](GtkOverlay*, GtkWidget* child, GdkRectangle* out, gpointer self) -> gboolean {
                       auto* window = static_cast<GtkVideoWindow*>(self);
                       if (child != window->label_) return FALSE;
                       out->x = int(std::lround(window->overlayFrame_.x));
                       out->y = int(std::lround(window->overlayFrame_.y));
                       out->width = std::max(1, int(std::lround(window->overlayFrame_.width)));
                       out->height = std::max(1, int(std::lround(window->overlayFrame_.height)));
                       return TRUE;
                     }),
                     this);

    g_signal_connect(ContentWidget(), "size-allocate", G_CALLBACK(+[](GtkWidget*, GdkRectangle*, gpointer self) {
                       static_cast<GtkVideoWindow*>(self)->NotifyGeometry();
                     }), this);
    g_signal_connect(ContentWidget(), "notify::scale-factor", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                       static_cast<GtkVideoWindow*>(self)->NotifyGeometry();
                     }), this);
    g_signal_connect(window_, "screen-changed", G_CALLBACK(+[](GtkWidget*, GdkScreen*, gpointer self) {
                       static_cast<GtkVideoWindow*>(self)->NotifyGeometry();
                     }), this);
    // The title bar's close button (and Escape) ask the owner, who decides
    // when the window goes; without an owner's handler it only hides.
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer self) -> gboolean {
                       if (!static_cast<GtkVideoWindow*>(self)->RequestClose()) gtk_widget_hide(widget);
                       return TRUE;
                     }), this);
    g_signal_connect(window_, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer self) -> gboolean {
                       if (event->keyval != GDK_KEY_Escape) return FALSE;
                       return static_cast<GtkVideoWindow*>(self)->RequestClose() ? TRUE : FALSE;
                     }), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       static_cast<GtkVideoWindow*>(self)->OnDestroyed();
                     }), this);
    gtk_widget_show_all(overlay_);
  }

  ~GtkVideoWindow() override { Close(); }

  Style GetStyle() const override { return style_; }

  void SetFrame(const WindowRect& frame) override {
    frame_ = frame;
    if (window_ == nullptr) return;
    gtk_window_move(GTK_WINDOW(window_), int(std::lround(frame.x)), int(std::lround(frame.y)));
    gtk_window_resize(GTK_WINDOW(window_), std::max(1, int(std::lround(frame.width))),
                      std::max(1, int(std::lround(frame.height))));
  }

  void SetContentSize(double width, double height) override {
    frame_.width = width;
    frame_.height = height;
    if (window_ == nullptr) return;
    gtk_window_resize(GTK_WINDOW(window_), std::max(1, int(std::lround(width))), std::max(1, int(std::lround(height))));
  }

  void MakeKeyAndOrderFront() override {
    if (window_ == nullptr) return;
    gtk_widget_show(window_);
    // Without a window manager the frame set above already covers the screen.
    if (style_ == Style::FullScreen) gtk_window_fullscreen(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
  }

  void Close() override {
    if (window_ == nullptr) return;
    GtkWidget* window = window_;
    gtk_widget_destroy(window);
    window_ = nullptr;
  }

  GLSurface& Surface() override { return surface_; }
  PictureSurface* Pictures() override { return pictures_.get(); }

  double ContentWidth() const override {
    if (overlay_ != nullptr && gtk_widget_get_realized(overlay_)) return gtk_widget_get_allocated_width(overlay_);
    return frame_.width;
  }
  double ContentHeight() const override {
    if (overlay_ != nullptr && gtk_widget_get_realized(overlay_)) return gtk_widget_get_allocated_height(overlay_);
    return frame_.height;
  }
  double BackingScaleFactor() const override { return window_ ? gtk_widget_get_scale_factor(window_) : 1; }

  void SetGeometryChangedHandler(std::function<void()> handler) override { geometryChanged_ = std::move(handler); }
  void SetCloseRequestHandler(std::function<void()> handler) override { closeRequested_ = std::move(handler); }

  // True when an owner heard the request.
  bool RequestClose() {
    if (!closeRequested_) return false;
    auto handler = closeRequested_;  // the handler may replace itself
    handler();
    return true;
  }

  void SetOverlayVisible(bool visible) override {
    overlayVisible_ = visible;
    if (label_ == nullptr) return;
    if (visible) {
      gtk_widget_show(label_);
    } else {
      gtk_widget_hide(label_);
    }
  }

  void SetOverlayText(const std::string& text) override {
    overlayText_ = text;
    if (label_ != nullptr) gtk_label_set_text(GTK_LABEL(label_), text.c_str());
  }

  void SetOverlayFrame(const WindowRect& frame) override {
    overlayFrame_ = frame;
    if (label_ != nullptr) gtk_widget_queue_resize(label_);
  }

  double OverlayTextWidth(const std::string& line) const override {
    if (label_ == nullptr) return 0;
    PangoLayout* layout = gtk_widget_create_pango_layout(label_, line.c_str());
    int width = 0;
    int height = 0;
    pango_layout_get_pixel_size(layout, &width, &height);
    g_object_unref(layout);
    return width;
  }

  double OverlayLineHeight() const override {
    if (label_ == nullptr) return 0;
    PangoLayout* layout = gtk_widget_create_pango_layout(label_, "Ag");
    int width = 0;
    int height = 0;
    pango_layout_get_pixel_size(layout, &width, &height);
    g_object_unref(layout);
    return height;
  }

  bool OverlayVisible() const override { return overlayVisible_; }
  std::string OverlayText() const override { return overlayText_; }
  WindowRect OverlayFrame() const override { return overlayFrame_; }

 private:
  GtkWidget* ContentWidget() const { return pictures_ ? pictures_->Widget() : surface_.Widget(); }

  void NotifyGeometry() {
    if (geometryChanged_) {
      auto handler = geometryChanged_;
      handler();
    }
  }

  // The GL area unrealizes (and detaches itself) as its own destruction follows.
  void OnDestroyed() {
    g_signal_handlers_disconnect_by_data(window_, this);
    if (overlay_ != nullptr) g_signal_handlers_disconnect_by_data(overlay_, this);
    window_ = nullptr;
    overlay_ = nullptr;
    label_ = nullptr;
  }

  Style style_;
  WindowRect frame_;
  GtkWidget* window_ = nullptr;
  GtkWidget* overlay_ = nullptr;
  GtkWidget* label_ = nullptr;
  GtkGLSurface surface_;
  std::unique_ptr<GtkPictureSurface> pictures_;
  std::function<void()> geometryChanged_;
  std::function<void()> closeRequested_;
  bool overlayVisible_ = false;
  std::string overlayText_;
  WindowRect overlayFrame_;
};

Display* XDisplayOfDefault() {
  GdkDisplay* display = DefaultDisplay();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return gdk_x11_display_get_xdisplay(display);
}

bool XFixesReady(Display* display) {
  static Display* checked = nullptr;
  static bool ready = false;
  if (checked != display) {
    checked = display;
    int event = 0;
    int error = 0;
    int major = 4;
    int minor = 0;
    ready = XFixesQueryExtension(display, &event, &error) && XFixesQueryVersion(display, &major, &minor) && major >= 4;
  }
  return ready;
}

const char* gApplicationIconName = "video-display";

// The install tree keeps the icons in <prefix>/share/icons, two folders above
// the program's own (<prefix>/lib/zolmaren-screen): the theme looks there
// too, so a tree installed anywhere finds its icons by name.
void InstallApplicationIcon() {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (const auto icons = InstalledIconFolder()) gtk_icon_theme_append_search_path(theme, icons->c_str());
  if (gtk_icon_theme_has_icon(theme, BundleInfo::kIdentifier.data())) gApplicationIconName = BundleInfo::kIdentifier.data();
  gtk_window_set_default_icon_name(gApplicationIconName);
}

bool HasEnvironment(const char* name) {
  const char* value = g_getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

bool EnsureWindowSystem() {
  if (gWindowSystemReady) return true;
  const char* name = g_getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return false;
  gdk_set_allowed_backends("x11");
  // Without a session bus GTK's accessibility bridge autolaunches one
  // (dbus-launch and a bus daemon), which starts an accessibility bus and its
  // registry: four processes that outlive the application. No assistive
  // technology reaches an application that has no session bus, so the bridge
  // stays off then; the setting is taken back once GTK has read it, so that
  // programs started from here decide for themselves.
  const bool noSessionBus = !HasEnvironment("DBUS_SESSION_BUS_ADDRESS") && !HasEnvironment("AT_SPI_BUS_ADDRESS");
  const bool bridgeWasOff = g_getenv("NO_AT_BRIDGE") != nullptr;
  if (noSessionBus && !bridgeWasOff) g_setenv("NO_AT_BRIDGE", "1", TRUE);
  gWindowSystemReady = gtk_init_check(nullptr, nullptr);
  if (noSessionBus && !bridgeWasOff) {
    g_unsetenv("NO_AT_BRIDGE");
    ZolmarenLog("[Zolmaren Screen][UI] no session bus: accessibility bridge off");
  }
  if (gWindowSystemReady) {
    // GDK ends the process when its connection breaks; the log says why first.
    X11::LogToolkitConnectionLoss();
    InstallApplicationIcon();
    MendDefunctAccessibleStates();
  }
  return gWindowSystemReady;
}

const char* ApplicationIconName() { return gApplicationIconName; }

std::optional<std::string> InstalledIconFolder() {
  const auto self = CurrentExecutablePath();
  if (!self) return std::nullopt;
  const std::filesystem::path icons = self->parent_path().parent_path().parent_path() / "share" / "icons";
  std::error_code error;
  if (!std::filesystem::is_directory(icons / "hicolor", error)) return std::nullopt;
  return icons.string();
}

std::string WindowSystemUnavailableReason() {
  const char* name = g_getenv("DISPLAY");
  if (name == nullptr || *name == '\0') {
    const char* wayland = g_getenv("WAYLAND_DISPLAY");
    if (wayland != nullptr && *wayland != '\0') {
      return "this is a Wayland session without X (DISPLAY is not set); start it in an X11 session";
    }
    return "DISPLAY is not set; start it from an X11 desktop session";
  }
  return std::string("the X display \"") + name + "\" cannot be opened";
}

std::optional<WindowRect> MainScreenFrame() {
  if (!EnsureWindowSystem()) return std::nullopt;
  GdkMonitor* monitor = MainMonitor(DefaultDisplay());
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle geometry;
  gdk_monitor_get_geometry(monitor, &geometry);
  if (geometry.width <= 0 || geometry.height <= 0) return std::nullopt;
  return WindowRect{double(geometry.x), double(geometry.y), double(geometry.width), double(geometry.height)};
}

void SetWindowContent(WindowContent content) { gWindowContent = content; }

WindowContent AutomaticWindowContent() {
  static WindowContent probed = WindowContent::Automatic;
  if (probed == WindowContent::Automatic && EnsureWindowSystem()) probed = ProbeWindowContent();
  return probed == WindowContent::Automatic ? WindowContent::Pictures : probed;
}

std::unique_ptr<Window> Window::Create(Style style, const WindowRect& frame, const std::string& title) {
  if (!EnsureWindowSystem()) return nullptr;
  const WindowContent content =
      gWindowContent == WindowContent::Automatic ? AutomaticWindowContent() : gWindowContent;
  return std::make_unique<GtkVideoWindow>(style, frame, title, content == WindowContent::Pictures);
}

void HideLocalCursor() {
  Display* display = XDisplayOfDefault();
  if (display == nullptr || !XFixesReady(display)) return;
  XFixesHideCursor(display, DefaultRootWindow(display));
  XFlush(display);
}

void ShowLocalCursor() {
  Display* display = XDisplayOfDefault();
  if (display == nullptr || !XFixesReady(display)) return;
  XFixesShowCursor(display, DefaultRootWindow(display));
  XFlush(display);
}

std::optional<CursorBitmap> SystemArrowCursor() {
  if (!EnsureWindowSystem()) return std::nullopt;
  GdkDisplay* display = DefaultDisplay();
  GdkCursor* cursor = gdk_cursor_new_from_name(display, "default");
  if (cursor == nullptr) cursor = gdk_cursor_new_from_name(display, "left_ptr");
  if (cursor == nullptr) return std::nullopt;
  double hotX = 0;
  double hotY = 0;
  cairo_surface_t* surface = gdk_cursor_get_surface(cursor, &hotX, &hotY);
  g_object_unref(cursor);
  if (surface == nullptr) return std::nullopt;
  std::optional<CursorBitmap> result;
  if (cairo_surface_get_type(surface) == CAIRO_SURFACE_TYPE_IMAGE &&
      cairo_image_surface_get_format(surface) == CAIRO_FORMAT_ARGB32) {
    cairo_surface_flush(surface);
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    double scaleX = 1;
    double scaleY = 1;
    cairo_surface_get_device_scale(surface, &scaleX, &scaleY);
    if (width > 0 && height > 0 && data != nullptr) {
      CursorBitmap bitmap;
      bitmap.pixelWidth = uint32_t(width);
      bitmap.pixelHeight = uint32_t(height);
      bitmap.pointWidth = width / std::max(scaleX, 1.0);
      bitmap.pointHeight = height / std::max(scaleY, 1.0);
      bitmap.hotSpotX = hotX;
      bitmap.hotSpotY = hotY;
      bitmap.rgbaPremultiplied.resize(size_t(width) * height * 4);
      for (int row = 0; row < height; ++row) {
        const auto* in = reinterpret_cast<const uint32_t*>(data + size_t(row) * stride);
        uint8_t* out = bitmap.rgbaPremultiplied.data() + size_t(row) * width * 4;
        for (int column = 0; column < width; ++column) {
          const uint32_t argb = in[column];  // native-endian premultiplied ARGB
          out[column * 4 + 0] = uint8_t(argb >> 16);
          out[column * 4 + 1] = uint8_t(argb >> 8);
          out[column * 4 + 2] = uint8_t(argb);
          out[column * 4 + 3] = uint8_t(argb >> 24);
        }
      }
      result = std::move(bitmap);
    }
  }
  cairo_surface_destroy(surface);
  return result;
}

std::optional<std::vector<uint8_t>> GrabScreenPixels(int x, int y, int width, int height) {
  if (width <= 0 || height <= 0 || !EnsureWindowSystem()) return std::nullopt;
  GdkWindow* root = gdk_get_default_root_window();
  if (root == nullptr) return std::nullopt;
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(root, x, y, width, height);
  if (pixbuf == nullptr) return std::nullopt;
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  const int pw = gdk_pixbuf_get_width(pixbuf);
  const int ph = gdk_pixbuf_get_height(pixbuf);
  std::vector<uint8_t> out(size_t(pw) * ph * 4);
  for (int row = 0; row < ph; ++row) {
    for (int column = 0; column < pw; ++column) {
      const guchar* in = pixels + size_t(row) * stride + size_t(column) * channels;
      uint8_t* o = out.data() + (size_t(row) * pw + column) * 4;
      o[0] = in[2];
      o[1] = in[1];
      o[2] = in[0];
      o[3] = channels == 4 ? in[3] : 255;
    }
  }
  g_object_unref(pixbuf);
  if (pw != width || ph != height) return std::nullopt;
  return out;
}

}  // namespace ZolmarenScreen::Platform
