/*
 * Shows the newest video image, fitted with black bars, and the remote cursor on top of it. There
 * are two paths: on a GL surface the realize callback builds programs and buffers, and each draw
 * uploads the image if needed and paints two quads; on a picture surface the image is converted to
 * a BGRA picture and the cursor to a sprite, which the surface then shows. Both paths share the
 * kept image, the cursor state and the fit, and both end in CountFrame. A cursor image that comes
 * before either path is ready waits in pendingCursor.
 */
#include "sharescreen/mac/VXShareScreenView.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "log/ZolmarenLog.h"
#include "platform/Clock.h"
#include "platform/PngDecoder.h"
#include "platform/Window.h"
#include "platform/YCbCrToBGRA.h"

namespace ZolmarenScreen::ShareScreen {
namespace {

using Platform::PixelFormat;

// Cursor images are at most 512 pixels a side; a PNG whose header claims more
// is refused before decoding.
constexpr uint32_t kMaxCursorPixels = 512;

// Positions arrive in clip space already, so the shader passes them through; the fitting is done
// on the CPU when the quads are built.
constexpr const char* kVertexSource = R"(#version 150 core
in vec2 position;
in vec2 texCoord;
out vec2 vTexCoord;
void main() {
  gl_Position = vec4(position.x, position.y, 0.0, 1.0);
  vTexCoord = texCoord;
}
)";

constexpr const char* kFragmentBgraSource = R"(#version 150 core
uniform sampler2D colorTexture;
in vec2 vTexCoord;
out vec4 fragColor;
void main() {
  fragColor = texture(colorTexture, vTexCoord);
}
)";

// BT.709 with the range constant {yOffset, yScale, cOffset, cScale}.
constexpr const char* kFragmentBiPlanarSource = R"(#version 150 core
uniform sampler2D lumaTexture;
uniform sampler2D chromaTexture;
uniform vec4 range;
in vec2 vTexCoord;
out vec4 fragColor;
void main() {
  float y = (texture(lumaTexture, vTexCoord).r - range.x) * range.y;
  vec2 chroma = texture(chromaTexture, vTexCoord).rg;
  float cb = (chroma.r - range.z) * range.w;
  float cr = (chroma.g - range.z) * range.w;
  float r = y + 1.5748 * cr;
  float g = y - 0.1873 * cb - 0.4681 * cr;
  float b = y + 1.8556 * cb;
  fragColor = vec4(clamp(r, 0.0, 1.0), clamp(g, 0.0, 1.0), clamp(b, 0.0, 1.0), 1.0);
}
)";

// Returns the texel as it is, with premultiplied colour; the blend function set at draw time
// relies on that.
constexpr const char* kFragmentCursorSource = R"(#version 150 core
uniform sampler2D cursorTexture;
in vec2 vTexCoord;
out vec4 fragColor;
void main() {
  fragColor = texture(cursorTexture, vTexCoord);
}
)";

// The layout is described to GL by the attribute pointers in PrepareGL, so a change here must be
// matched there and in the buffer size.
struct Vertex {
  float position[2];
  float texCoord[2];
};
static_assert(sizeof(Vertex) * 4 == 64, "a quad is 64 bytes");

// Top left, bottom left, top right, bottom right; v grows downward.
std::array<Vertex, 4> Quad(float left, float top, float right, float bottom) {
  // In this order a triangle strip covers the rectangle with two triangles. Texture coordinate v =
  // 0 is the first row uploaded, which is the top row of the image, so it goes with the top edge.
  return {{{{left, top}, {0, 0}}, {{left, bottom}, {0, 1}}, {{right, top}, {1, 0}}, {{right, bottom}, {1, 1}}}};
}

std::string GLErrorText(GLenum error) {
  switch (error) {
    case GL_INVALID_ENUM: return "GL_INVALID_ENUM";
    case GL_INVALID_VALUE: return "GL_INVALID_VALUE";
    case GL_INVALID_OPERATION: return "GL_INVALID_OPERATION";
    case GL_OUT_OF_MEMORY: return "GL_OUT_OF_MEMORY";
    case GL_INVALID_FRAMEBUFFER_OPERATION: return "GL_INVALID_FRAMEBUFFER_OPERATION";
    default: return "GL error " + std::to_string(error);
  }
}

// Clears old errors so that the next glGetError speaks for the calls just made. The limit of 16
// ends the loop when glGetError keeps returning an error, as it can without a working context.
void DrainGLErrors() {
  for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {
  }
}

std::string FormatLabel(PixelFormat format) {
  switch (format) {
    case PixelFormat::YUV444BiPlanarVideoRange: return "444v";
    case PixelFormat::YUV422BiPlanarVideoRange: return "422v";
    case PixelFormat::YUV420BiPlanarVideoRange:
    case PixelFormat::YUV420BiPlanarFullRange: return "NV12";
    case PixelFormat::BGRA: return "BGRA";
    default: return Platform::PixelFormatName(format);
  }
}

double NowSeconds() {
  return std::chrono::duration<double>(Platform::MonotonicNow().time_since_epoch()).count();
}

// Name 0 means no texture. The size and format describe the storage allocated last, which
// UploadPlane compares to decide whether it can be reused.
struct Texture {
  GLuint name = 0;
  int width = 0;
  int height = 0;
  GLenum internalFormat = 0;
};

}  // namespace

// The accepted cursor image, kept so that a new context can upload it again.
struct VXShareScreenView::CursorImage {
  Platform::DecodedImage image;
  double pointWidth = 0;
  double pointHeight = 0;
  double hotSpotX = 0;
  double hotSpotY = 0;
  uint32_t revision = 0;
  std::string label;
};

struct VXShareScreenView::Impl {
  // At most one of the two surfaces is set: each attach goes through Detach, which clears both.
  // Neither is owned here.
  Platform::GLSurface* surface = nullptr;
  Platform::PictureSurface* pictures = nullptr;
  // OpenGL: programs and buffers exist in the current context. Pictures:
  // attached to a picture surface.
  bool ready = false;

  GLuint vertexArray = 0;
  GLuint vertexBuffer = 0;
  GLuint bgraProgram = 0;
  GLuint biPlanarProgram = 0;
  GLuint cursorProgram = 0;
  // -1 is the location that glUniform calls ignore without an error.
  GLint rangeLocation = -1;

  Texture luma;
  Texture chroma;
  Texture bgra;
  Texture cursor;

  Platform::PixelBufferRef imageBuffer;
  bool imageUploaded = false;  // the textures hold imageBuffer

  // On a picture surface: what it shows, the image the picture was made
  // from, and the cursor as premultiplied 'BGRA'.
  PictureMaker maker;
  Platform::PixelBufferRef picture;
  Platform::PixelBufferRef pictureSource;
  Platform::PixelRect pictureFrame;
  Platform::PixelBufferRef sprite;
  // What SetSprite was last given, kept to skip calls that would change nothing.
  Platform::PixelBufferRef spriteShown;
  Platform::PixelRect spriteFrame;

  std::optional<CursorImage> pendingCursor;  // waiting for a context
  double hotSpotX = 0;
  double hotSpotY = 0;
  uint32_t acceptedRevision = 0;  // highest revision taken, uploaded or not
  float cursorX = 0;
  float cursorY = 0;
  bool cursorVisible = false;

  // Frame number and time at which the current frame-rate window began.
  uint32_t lastFpsLogFrame = 0;
  double lastFpsLogTime = 0;

  // What the last draw put on the surface, for the refreshes that show it
  // again without drawing.
  bool shown = false;
  double shownWidth = 0;
  double shownHeight = 0;
  Fit shownFit;

  // Asks whichever surface is attached for a later draw; without one this does nothing, and the
  // state changed so far is used once a surface draws.
  void QueueRender() {
    if (surface != nullptr) surface->QueueRender();
    if (pictures != nullptr) pictures->QueueUpdate();
  }

  void Detach() {
    // The installed callbacks capture the view, so they are replaced by empty ones before the
    // surface is forgotten.
    if (surface != nullptr) surface->SetCallbacks({});
    if (pictures != nullptr) {
      pictures->SetCallbacks({});
      // No unrealize callback exists on this path, so its state is cleared here. Forgetting what
      // was shown makes the next surface receive its picture and sprite in full; the sprite itself
      // is kept for it.
      ready = false;
      shown = false;
      picture.reset();
      pictureSource.reset();
      pictureFrame = {};
      spriteShown.reset();
      spriteFrame = {};
    }
    surface = nullptr;
    pictures = nullptr;
  }
};

VXShareScreenView::VXShareScreenView() : impl_(std::make_unique<Impl>()) {}

VXShareScreenView::~VXShareScreenView() { impl_->Detach(); }

void VXShareScreenView::AttachToPictureSurface(Platform::PictureSurface* surface) {
  impl_->Detach();
  impl_->pictures = surface;
  if (surface == nullptr) return;
  // Set before the pending cursor is installed, because UpdateCursorTexture returns early while
  // ready is false.
  impl_->ready = true;
  InstallPendingCursor();
  Platform::PictureSurface::Callbacks callbacks;
  // An update brings no new image, so the picture is remade just when its source or frame differs;
  // often the cursor alone moves.
  callbacks.update = [this] { PresentPicture(false); };
  callbacks.refresh = [this] { CountRefresh(); };
  surface->SetPreferredFramesPerSecond(60);
  surface->SetCallbacks(std::move(callbacks));
}

// A window that offers a picture surface is used through it, and GL is the fallback. A null window
// detaches.
void VXShareScreenView::AttachToWindow(Platform::Window* window) {
  if (window == nullptr) {
    impl_->Detach();
  } else if (Platform::PictureSurface* pictures = window->Pictures()) {
    AttachToPictureSurface(pictures);
  } else {
    AttachToSurface(&window->Surface());
  }
}

bool VXShareScreenView::SurfaceReady() const {
  if (impl_->pictures != nullptr) return impl_->pictures->Ready();
  return impl_->surface != nullptr && impl_->surface->HasContext();
}

void VXShareScreenView::AttachToSurface(Platform::GLSurface* surface) {
  impl_->Detach();
  impl_->surface = surface;
  if (surface == nullptr) return;
  Platform::GLSurface::Callbacks callbacks;
  callbacks.realize = [this] {
    // GL objects need a context, so they are built when the surface is realized and not when it is
    // attached.
    if (impl_->surface == nullptr || !impl_->surface->HasContext()) {
      ZolmarenLog("[Zolmaren Screen][ShareScreen] Metal render unavailable: no default device");
      return false;
    }
    return PrepareGL();
  };
  callbacks.render = [this](int width, int height) {
    // The first two sizes are framebuffer pixels, the last is the surface's own width. Their ratio
    // later scales the cursor; with no surface the ratio is 1.
    DrawInFramebuffer(width, height, impl_->surface != nullptr ? impl_->surface->Width() : width);
  };
  callbacks.unrealize = [this] { ReleaseGL(); };
  callbacks.refresh = [this] { CountRefresh(); };
  surface->SetPreferredFramesPerSecond(60);
  surface->SetCallbacks(std::move(callbacks));
}

namespace {

// Returns 0 on failure, with the compiler's message in `log` and the shader object already
// deleted. On success the caller deletes it.
GLuint CompileShader(GLenum type, const char* source, std::string* log) {
  GLuint shader = glCreateShader(type);
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok != GL_TRUE) {
    char text[1024] = {};
    glGetShaderInfoLog(shader, sizeof text, nullptr, text);
    *log = text;
    glDeleteShader(shader);
    return 0;
  }
  return shader;
}

GLuint LinkProgram(GLuint vertex, GLuint fragment, std::string* log) {
  GLuint program = glCreateProgram();
  glAttachShader(program, vertex);
  glAttachShader(program, fragment);
  // These names must be bound before linking, as a binding takes effect at the next link.
  // Locations 0 and 1 match the vertex array set up in PrepareGL.
  glBindAttribLocation(program, 0, "position");
  glBindAttribLocation(program, 1, "texCoord");
  glBindFragDataLocation(program, 0, "fragColor");
  glLinkProgram(program);
  GLint ok = GL_FALSE;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  // A shader deleted while attached lives on until it is detached, so detaching here lets
  // PrepareGL's deletes free it.
  glDetachShader(program, vertex);
  glDetachShader(program, fragment);
  if (ok != GL_TRUE) {
    char text[1024] = {};
    glGetProgramInfoLog(program, sizeof text, nullptr, text);
    *log = text;
    glDeleteProgram(program);
    return 0;
  }
  return program;
}

// The unit is stored in the program, so setting it once after linking is enough. glUniform1i acts
// on the program in use, hence the switch and the reset.
void BindSampler(GLuint program, const char* name, GLint unit) {
  glUseProgram(program);
  glUniform1i(glGetUniformLocation(program, name), unit);
  glUseProgram(0);
}

void SetSampling(GLenum filter) {
  // The default minifying filter needs mipmaps, and without them the texture would be incomplete
  // and sample as black. Clamping keeps the edge texels from blending with the opposite side.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GLint(filter));
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GLint(filter));
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

// Resetting the record to zeros makes the next UploadPlane create a new texture with new storage.
void DeleteTexture(Texture* texture) {
  if (texture->name != 0) glDeleteTextures(1, &texture->name);
  *texture = Texture{};
}

// Uploads one plane into `texture`, reallocating only when its size or
// format changed. GL_NO_ERROR on success, else the error.
GLenum UploadPlane(Texture* texture, const Platform::PlaneLayout& plane, size_t bytesPerSample, GLenum internalFormat,
                 GLenum format, GLenum filter) {
  if (plane.data == nullptr || plane.width <= 0 || plane.height <= 0) return GL_INVALID_VALUE;
  // Without this, an error left by earlier calls would be taken for a failure of this upload.
  DrainGLErrors();
  if (texture->name == 0) {
    glGenTextures(1, &texture->name);
    glBindTexture(GL_TEXTURE_2D, texture->name);
    SetSampling(filter);
  } else {
    glBindTexture(GL_TEXTURE_2D, texture->name);
  }
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // GL counts the row length in pixels, so padding can be skipped that way only if the stride is a
  // whole number of them. With 2 bytes a sample, a stride of 1984 becomes 992, while 1985 sends
  // the plane row by row.
  const bool rowsPacked = plane.bytesPerRow % bytesPerSample == 0;
  glPixelStorei(GL_UNPACK_ROW_LENGTH, rowsPacked ? GLint(plane.bytesPerRow / bytesPerSample) : 0);
  const bool reuse = texture->width == plane.width && texture->height == plane.height &&
                     texture->internalFormat == internalFormat;
  if (!reuse) {
    // For rows that cannot be described to GL, null data just allocates the storage; the loop
    // below fills it.
    glTexImage2D(GL_TEXTURE_2D, 0, GLint(internalFormat), plane.width, plane.height, 0, format, GL_UNSIGNED_BYTE,
                 rowsPacked ? plane.data : nullptr);
    texture->width = plane.width;
    texture->height = plane.height;
    texture->internalFormat = internalFormat;
  } else if (rowsPacked) {
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, plane.width, plane.height, format, GL_UNSIGNED_BYTE, plane.data);
  }
  if (!rowsPacked) {
    for (int row = 0; row < plane.height; ++row) {
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, row, plane.width, 1, format, GL_UNSIGNED_BYTE,
                      plane.data + size_t(row) * plane.bytesPerRow);
    }
  }
  // The row length is context state and would skew later uploads whose rows are packed
  // differently.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  const GLenum error = glGetError();
  // The size was recorded even if the allocation failed, so the record is dropped; otherwise the
  // next upload would write into storage that may not exist.
  if (error != GL_NO_ERROR) DeleteTexture(texture);
  return error;
}

}  // namespace

bool VXShareScreenView::PrepareGL() {
  Impl& d = *impl_;
  // A second realize without an unrealize would otherwise lose the names of the objects made
  // before.
  if (d.ready) ReleaseGL();
  glGenVertexArrays(1, &d.vertexArray);
  glBindVertexArray(d.vertexArray);
  glGenBuffers(1, &d.vertexBuffer);
  glBindBuffer(GL_ARRAY_BUFFER, d.vertexBuffer);
  glBufferData(GL_ARRAY_BUFFER, sizeof(Vertex) * 4, nullptr, GL_STREAM_DRAW);
  glEnableVertexAttribArray(0);
  // The vertex array records the buffer bound now together with the offsets, so a draw needs just
  // the vertex array bound to find its vertices.
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, sizeof(Vertex), reinterpret_cast<void*>(offsetof(Vertex, position)));
  glEnableVertexAttribArray(1);
  glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, sizeof(Vertex), reinterpret_cast<void*>(offsetof(Vertex, texCoord)));
  glBindVertexArray(0);
  // Set before the shaders are built, so ReleaseGL frees the buffers even when a shader fails and
  // the cursor below can be uploaded. A failed program stays 0, which the draw code checks for.
  d.ready = true;

  std::string log;
  GLuint vertex = CompileShader(GL_VERTEX_SHADER, kVertexSource, &log);
  // Each step runs only if the one before gave a shader, so a cursor shader other than 0 proves
  // that the whole chain compiled.
  GLuint bgra = vertex ? CompileShader(GL_FRAGMENT_SHADER, kFragmentBgraSource, &log) : 0;
  GLuint biPlanar = bgra ? CompileShader(GL_FRAGMENT_SHADER, kFragmentBiPlanarSource, &log) : 0;
  GLuint cursor = biPlanar ? CompileShader(GL_FRAGMENT_SHADER, kFragmentCursorSource, &log) : 0;
  if (cursor == 0) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen] Metal shader compile failed: %@", log);
  } else {
    // The programs link independently: if one fails, the formats drawn by the other still work,
    // and the video can be shown without a cursor.
    d.bgraProgram = LinkProgram(vertex, bgra, &log);
    if (d.bgraProgram == 0) {
      ZolmarenLog("[Zolmaren Screen][ShareScreen] Metal BGRA pipeline create failed: %@", log);
    } else {
      BindSampler(d.bgraProgram, "colorTexture", 0);
    }
    d.biPlanarProgram = LinkProgram(vertex, biPlanar, &log);
    if (d.biPlanarProgram == 0) {
      ZolmarenLog("[Zolmaren Screen][ShareScreen] Metal NV12 pipeline create failed: %@", log);
    } else {
      BindSampler(d.biPlanarProgram, "lumaTexture", 0);
      BindSampler(d.biPlanarProgram, "chromaTexture", 1);
      d.rangeLocation = glGetUniformLocation(d.biPlanarProgram, "range");
    }
    d.cursorProgram = LinkProgram(vertex, cursor, &log);
    if (d.cursorProgram == 0) {
      ZolmarenLog("[Zolmaren Screen][ShareScreen][Cursor] Metal pipeline create failed: %@", log);
    } else {
      BindSampler(d.cursorProgram, "cursorTexture", 0);
    }
  }
  // The linked programs no longer need the shader objects. After a broken chain some of these are
  // 0 and are skipped.
  for (GLuint shader : {vertex, bgra, biPlanar, cursor}) {
    if (shader != 0) glDeleteShader(shader);
  }

  InstallPendingCursor();
  // A new context holds no textures, so the next draw uploads the kept image again without waiting
  // for a new frame.
  d.imageUploaded = false;
  return true;
}

// The fallback arrow until a real image arrives; an image taken before the
// surface could show it goes up after it.
void VXShareScreenView::InstallPendingCursor() {
  Impl& d = *impl_;
  // Taken out first because the arrow passes through the same slot and would overwrite it. Moving
  // from an optional leaves it holding a value, so the reset is what empties it.
  std::optional<CursorImage> pending = std::move(d.pendingCursor);
  d.pendingCursor.reset();
  // The arrow is left out once a source image is in use or waiting, since it would cover or merely
  // precede that image.
  if (cursorImageRevision_ == 0 && (!pending || pending->revision == 0)) {
    auto arrow = Platform::SystemArrowCursor();
    if (!arrow || arrow->rgbaPremultiplied.empty() || arrow->pointWidth <= 0 || arrow->pointHeight <= 0) {
      ZolmarenLog("[Zolmaren Screen][ShareScreen][Cursor] system arrow image unavailable");
    } else {
      CursorImage image;
      image.image.width = arrow->pixelWidth;
      image.image.height = arrow->pixelHeight;
      image.image.rgbaPremultiplied = std::move(arrow->rgbaPremultiplied);
      image.pointWidth = arrow->pointWidth;
      image.pointHeight = arrow->pointHeight;
      image.hotSpotX = arrow->hotSpotX;
      image.hotSpotY = arrow->hotSpotY;
      // Revision 0 marks the arrow. Source images with revision 0 are refused, and
      // acceptedRevision stays as it is, so any first source image can replace the arrow.
      image.revision = 0;
      image.label = "fallback arrow";
      d.pendingCursor = std::move(image);
      UpdateCursorTexture();
    }
  }
  if (pending) {
    d.pendingCursor = std::move(pending);
    UpdateCursorTexture();
  }
}

// The deletes act on the current context, so this must run while the surface's context is current.
// The ready check makes a repeated call harmless, and the image buffer is kept for the next
// PrepareGL.
void VXShareScreenView::ReleaseGL() {
  Impl& d = *impl_;
  if (!d.ready) return;
  for (GLuint* program : {&d.bgraProgram, &d.biPlanarProgram, &d.cursorProgram}) {
    if (*program != 0) glDeleteProgram(*program);
    *program = 0;
  }
  DeleteTexture(&d.luma);
  DeleteTexture(&d.chroma);
  DeleteTexture(&d.bgra);
  DeleteTexture(&d.cursor);
  if (d.vertexBuffer != 0) glDeleteBuffers(1, &d.vertexBuffer);
  if (d.vertexArray != 0) glDeleteVertexArrays(1, &d.vertexArray);
  d.vertexBuffer = 0;
  d.vertexArray = 0;
  d.rangeLocation = -1;
  d.imageUploaded = false;
  d.shown = false;
  d.ready = false;
}

// Takes a reference to the newest image and shows it at once; the reference is kept so that cursor
// moves and size changes can draw the same image again. A null buffer is ignored and the last
// image stays.
void VXShareScreenView::DisplayImageBuffer(Platform::PixelBufferRef buffer) {
  if (!buffer) return;
  impl_->imageBuffer = std::move(buffer);
  // Cleared even when the same buffer object comes back, since its pixels may differ.
  impl_->imageUploaded = false;
  if (impl_->pictures != nullptr) {
    PresentPicture(true);
    return;
  }
  // Drawn now and shown at the next refresh, not drawn when a later tick
  // comes round to it.
  if (impl_->surface != nullptr) impl_->surface->RenderNow();
}

void VXShareScreenView::DisplayCursor(float x, float y, bool visible) {
  Impl& d = *impl_;
  // NaN fails both comparisons and lands on 0.
  const float cursorX = x > 0 ? std::min(x, 1.0f) : 0.0f;
  const float cursorY = y > 0 ? std::min(y, 1.0f) : 0.0f;
  // Compared after clamping, so moves beyond an edge cost nothing: x = 1.2 and then 1.5 both give
  // 1. Without an image there is nothing to draw, and the stored position is used with the first
  // one.
  const bool changed = cursorX != d.cursorX || cursorY != d.cursorY || visible != d.cursorVisible;
  d.cursorX = cursorX;
  d.cursorY = cursorY;
  d.cursorVisible = visible;
  if (changed && d.imageBuffer) d.QueueRender();
}

void VXShareScreenView::DisplayCursorImageData(const std::vector<uint8_t>& pngData, double pointWidth,
                                               double pointHeight, double hotSpotX, double hotSpotY,
                                               uint32_t revision) {
  Impl& d = *impl_;
  // Revisions must rise: after 7, another 7 or a late 6 is dropped before the cost of decoding,
  // and 8 is taken.
  if (revision == 0 || pngData.empty() || revision <= d.acceptedRevision) return;
  auto decoded = Platform::DecodePng(pngData.data(), pngData.size(), kMaxCursorPixels, kMaxCursorPixels);
  if (!decoded) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen][Cursor] source image decode failed revision=%u bytes=%zu", revision,
                pngData.size());
    return;
  }
  // Written as a negated comparison so that NaN is refused along with zero and negative sizes.
  if (!(pointWidth > 0) || !(pointHeight > 0)) return;
  // Recorded after decoding and the size check have passed, so a revision that failed can be sent
  // again.
  d.acceptedRevision = revision;
  CursorImage image;
  image.image = std::move(*decoded);
  image.pointWidth = pointWidth;
  image.pointHeight = pointHeight;
  image.hotSpotX = hotSpotX;
  image.hotSpotY = hotSpotY;
  image.revision = revision;
  image.label = "source";
  // Replaces an image still waiting, which is older by the revision check above.
  d.pendingCursor = std::move(image);
  // Without a context the image waits for the next one.
  if (d.ready) UpdateCursorTexture();
}

// Turns the waiting image into the BGRA sprite of a picture surface. The caller has checked that
// pendingCursor holds one.
void VXShareScreenView::UpdateCursorSprite() {
  Impl& d = *impl_;
  CursorImage image = std::move(*d.pendingCursor);
  d.pendingCursor.reset();
  if (!(image.pointWidth > 0) || !(image.pointHeight > 0) || image.image.width == 0 || image.image.height == 0) return;
  auto sprite = Platform::PixelBuffer::Create(PixelFormat::BGRA, int(image.image.width), int(image.image.height));
  for (uint32_t row = 0; row < image.image.height; ++row) {
    const uint8_t* in = image.image.rgbaPremultiplied.data() + size_t(row) * image.image.width * 4;
    // The decoded rows are tightly packed, while the sprite may pad its rows, so each row start is
    // computed from its own stride.
    uint8_t* out = sprite->PlaneData(0) + size_t(row) * sprite->PlaneBytesPerRow(0);
    for (uint32_t column = 0; column < image.image.width; ++column, in += 4, out += 4) {
      // Swaps red and blue and keeps the rest: bytes 10, 20, 30, 40 become 30, 20, 10, 40. The
      // colours stay premultiplied.
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
      out[3] = in[3];
    }
  }
  d.sprite = std::move(sprite);
  AcceptCursor(image);
}

void VXShareScreenView::UpdateCursorTexture() {
  Impl& d = *impl_;
  // Until the surface is ready the image stays in its slot, and InstallPendingCursor comes back
  // for it.
  if (!d.pendingCursor || !d.ready) return;
  if (d.pictures != nullptr) {
    UpdateCursorSprite();
    return;
  }
  CursorImage image = std::move(*d.pendingCursor);
  d.pendingCursor.reset();
  if (!(image.pointWidth > 0) || !(image.pointHeight > 0)) return;
  Platform::PlaneLayout plane;
  plane.data = image.image.rgbaPremultiplied.data();
  plane.width = int(image.image.width);
  plane.height = int(image.image.height);
  plane.bytesPerRow = size_t(image.image.width) * 4;
  // Uploaded into a fresh texture, so a failure leaves the old cursor in use. The waiting image is
  // consumed either way and is not tried again.
  Texture texture;
  if (const GLenum error = UploadPlane(&texture, plane, 4, GL_RGBA8, GL_RGBA, GL_LINEAR); error != GL_NO_ERROR) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen][Cursor] %@ texture create failed: %@", image.label, GLErrorText(error));
    return;
  }
  DeleteTexture(&d.cursor);
  d.cursor = texture;
  AcceptCursor(image);
}

// The image now in use (texture or sprite): its size, hot spot and revision,
// and a draw to show it.
void VXShareScreenView::AcceptCursor(const CursorImage& image) {
  Impl& d = *impl_;
  cursorImageWidth_ = image.pointWidth;
  cursorImageHeight_ = image.pointHeight;
  d.hotSpotX = image.hotSpotX;
  d.hotSpotY = image.hotSpotY;
  cursorImageRevision_ = image.revision;
  if (d.imageBuffer) d.QueueRender();
  ZolmarenLog(
      "[Zolmaren Screen][ShareScreen][Cursor] Metal %@ texture ready revision=%u points=%.1fx%.1f pixels=%zux%zu "
      "hotspot=%.1fx%.1f",
      image.label, image.revision, image.pointWidth, image.pointHeight, size_t(image.image.width),
      size_t(image.image.height), image.hotSpotX, image.hotSpotY);
}


// Gives the share of each drawable side that the video fills with its aspect ratio kept. A 1920 x
// 1080 source in a 1600 x 1000 drawable compares 1.6 with 1.778 and yields sx = 1, sy = 0.9. The
// drawable is raised to at least 1 x 1 here, but a positive source size is the caller's duty.
VXShareScreenView::Fit VXShareScreenView::FitVideo(double drawableWidth, double drawableHeight, double sourceWidth,
                                                   double sourceHeight) {
  const double dw = std::max(drawableWidth, 1.0);
  const double dh = std::max(drawableHeight, 1.0);
  const double drawableAspect = dw / dh;
  const double sourceAspect = sourceWidth / sourceHeight;
  Fit fit;
  if (drawableAspect > sourceAspect) {
    fit.sx = sourceAspect / drawableAspect;  // pillar-boxed
    fit.sy = 1;
  } else {
    fit.sx = 1;
    fit.sy = drawableAspect / sourceAspect;  // letter-boxed
  }
  return fit;
}

std::optional<VXShareScreenView::RangeConstant> VXShareScreenView::RangeFor(PixelFormat format) {
  // The formats the decoders and the capture hand over; the full-range 4:2:2
  // and 4:4:4 ones never come and are not drawn.
  switch (format) {
    case PixelFormat::YUV420BiPlanarFullRange: return RangeConstant{0.0f, 1.0f, 0.5f, 1.0f};
    case PixelFormat::YUV420BiPlanarVideoRange:
    case PixelFormat::YUV422BiPlanarVideoRange:
    case PixelFormat::YUV444BiPlanarVideoRange:
      // Stretches video range to 0..1: luma byte 16 gives 0 and 235 gives (235 - 16) / 219 = 1.
      // Chroma is centred on 128, and its span of 224 maps to a width of 1.
      return RangeConstant{16.0f / 255.0f, 255.0f / 219.0f, 128.0f / 255.0f, 255.0f / 224.0f};
    default: return std::nullopt;
  }
}

// Draws the image and then the cursor into the bound framebuffer, uploading the image first if
// this context does not hold it yet. Requires the context to be current.
void VXShareScreenView::DrawInFramebuffer(int drawableWidth, int drawableHeight, double boundsWidth) {
  Impl& d = *impl_;
  if (!d.ready) return;
  if (!d.imageBuffer) {
    // Black until the first frame, not whatever the new surface held.
    glViewport(0, 0, drawableWidth, drawableHeight);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    return;
  }
  const Platform::PixelBuffer& buffer = *d.imageBuffer;
  if (buffer.Width() <= 0 || buffer.Height() <= 0) return;

  const PixelFormat format = buffer.Format();
  const bool biPlanar = RangeFor(format).has_value();
  const GLuint program = biPlanar ? d.biPlanarProgram : (format == PixelFormat::BGRA ? d.bgraProgram : 0);
  if ((!biPlanar && format != PixelFormat::BGRA) || program == 0) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen] unsupported render pixelFormat=%u pipelineReady=%@", uint32_t(format),
                program != 0);
    return;
  }

  // A failed upload is tried (and logged) again on every draw, like any
  // other draw that cannot be made.
  if (!d.imageUploaded) {
    struct Upload {
      Texture* texture;
      size_t bytesPerSample;
      GLenum internalFormat;
      GLenum format;
    };
    // Luma has one byte a sample and chroma two. Plane sizes come from the buffer and texture
    // coordinates are relative, so the same shader serves 4:2:0, 4:2:2 and 4:4:4.
    const Upload biPlanarUploads[] = {{&d.luma, 1, GL_R8, GL_RED}, {&d.chroma, 2, GL_RG8, GL_RG}};
    // Unsized: the driver may then store the texture in the upload's own
    // byte order (Mesa does), so a picture goes up as a copy. GL_RGBA8 made
    // Mesa swap red and blue of every pixel on the main thread, about 10 ms
    // a 1080p picture.
    const Upload bgraUploads[] = {{&d.bgra, 4, GL_RGBA, GL_BGRA}};
    const Upload* uploads = biPlanar ? biPlanarUploads : bgraUploads;
    const size_t count = biPlanar ? 2 : 1;
    for (size_t plane = 0; plane < count; ++plane) {
      const Upload& upload = uploads[plane];
      const GLenum error = UploadPlane(upload.texture, buffer.Plane(plane), upload.bytesPerSample,
                                       upload.internalFormat, upload.format, GL_NEAREST);
      if (error != GL_NO_ERROR) {
        ZolmarenLog(
            "[Zolmaren Screen][ShareScreen] CVMetalTextureCacheCreateTextureFromImage failed: %d pixelFormat=%u "
            "plane=%zu",
            int(error), uint32_t(format), plane);
        return;
      }
    }
    // Set once every plane is up, so a failure on the chroma plane makes the next draw upload luma
    // again too and the planes stay from one image.
    d.imageUploaded = true;
  }

  const double dw = std::max(double(drawableWidth), 1.0);
  const double dh = std::max(double(drawableHeight), 1.0);
  const double sw = buffer.Width();
  const double sh = buffer.Height();
  const Fit fit = FitVideo(dw, dh, sw, sh);

  glViewport(0, 0, drawableWidth, drawableHeight);
  glDisable(GL_DEPTH_TEST);
  // glClear obeys the scissor box, so with the test left on the black bars might not be cleared.
  glDisable(GL_SCISSOR_TEST);
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glBindVertexArray(d.vertexArray);
  glBindBuffer(GL_ARRAY_BUFFER, d.vertexBuffer);

  // Clip space runs from -1 to 1 with y upward, so the fit values serve directly as half extents:
  // sy = 0.9 leaves a bar of 5% of the height above and below.
  auto video = Quad(float(-fit.sx), float(fit.sy), float(fit.sx), float(-fit.sy));
  // Respecifying the buffer gives it new contents without disturbing draws already issued, which
  // lets the cursor quad below use the same buffer.
  glBufferData(GL_ARRAY_BUFFER, sizeof video, video.data(), GL_STREAM_DRAW);
  glDisable(GL_BLEND);
  glUseProgram(program);
  if (biPlanar) {
    const RangeConstant range = *RangeFor(format);
    glUniform4f(d.rangeLocation, range.yOffset, range.yScale, range.cOffset, range.cScale);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, d.luma.name);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, d.chroma.name);
  } else {
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, d.bgra.name);
  }
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);

  if (d.cursorVisible && d.cursor.name != 0 && d.cursorProgram != 0) {
    // Framebuffer pixels per unit of the surface's width: 2880 pixels over 1440 units give 2, so a
    // cursor 16 points wide covers 32 pixels.
    const double k = dw / std::max(boundsWidth, 1.0);
    const double vw = fit.sx * dw;
    const double vh = fit.sy * dh;
    const double marginX = (dw - vw) / 2;
    const double marginY = (dh - vh) / 2;
    // The position is relative to the video, not the drawable, so the bar is added; the hot spot
    // is taken off so that it, not the corner, lands on the position. With x = 0.5, a video 2880
    // wide, no bar, a hot spot of 4 and k = 2, left is 1440 - 8 = 1432.
    const double left = d.cursorX * vw + marginX - d.hotSpotX * k;
    const double top = d.cursorY * vh + marginY - d.hotSpotY * k;
    const double right = left + cursorImageWidth_ * k;
    const double bottom = top + cursorImageHeight_ * k;
    // Pixels counted from the top left become clip coordinates. In a 2880 wide drawable, 0 maps to
    // -1 and 1440 to 0; y is flipped because clip space grows upward.
    auto quad = Quad(float(left / dw * 2 - 1), float(1 - top / dh * 2), float(right / dw * 2 - 1),
                     float(1 - bottom / dh * 2));
    glBufferData(GL_ARRAY_BUFFER, sizeof quad, quad.data(), GL_STREAM_DRAW);
    glEnable(GL_BLEND);
    // The source factor is 1 because the colours are premultiplied; multiplying by alpha again
    // would darken the soft edges.
    glBlendFuncSeparate(GL_ONE, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    glUseProgram(d.cursorProgram);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, d.cursor.name);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glDisable(GL_BLEND);
  }
  glUseProgram(0);
  glBindVertexArray(0);
  glActiveTexture(GL_TEXTURE0);

  // Remembered so that CountRefresh can count later refreshes with the same sizes.
  d.shown = true;
  d.shownWidth = dw;
  d.shownHeight = dh;
  d.shownFit = fit;
  CountFrame(dw, dh, fit);
}

// The fit in whole pixels, centred. A 1920 x 1080 source on a 1600 x 1000 surface gives a 1600 x
// 900 frame at 0, 50; an empty surface or source gives an empty frame.
Platform::PixelRect VXShareScreenView::PictureFrame(int surfaceWidth, int surfaceHeight, int sourceWidth,
                                                    int sourceHeight) {
  if (surfaceWidth < 1 || surfaceHeight < 1 || sourceWidth < 1 || sourceHeight < 1) return {};
  const Fit fit = FitVideo(surfaceWidth, surfaceHeight, sourceWidth, sourceHeight);
  // An extreme aspect ratio could round a side to 0, which PictureMaker refuses, so at least one
  // pixel is kept.
  const int width = std::clamp(int(std::lround(fit.sx * surfaceWidth)), 1, surfaceWidth);
  const int height = std::clamp(int(std::lround(fit.sy * surfaceHeight)), 1, surfaceHeight);
  // An odd remainder leaves the extra pixel at the right or the bottom: 101 spare rows become 50
  // above and 51 below.
  return {(surfaceWidth - width) / 2, (surfaceHeight - height) / 2, width, height};
}

Platform::PixelBufferRef VXShareScreenView::PictureMaker::Make(const Platform::PixelBufferRef& source, int width,
                                                               int height) {
  if (!source || width < 1 || height < 1) return nullptr;
  // The source already fits, so it is handed on without a copy. The record of the last made
  // picture is left alone, as nothing was made.
  if (source->Format() == PixelFormat::BGRA && source->Width() == width && source->Height() == height) return source;
  // A pooled picture the surface no longer holds, else a new one that takes
  // a free place in the pool.
  Platform::PixelBufferRef target;
  Platform::PixelBufferRef* freeSlot = nullptr;
  for (auto& slot : pool_) {
    // A count above 1 means a holder besides the pool, so the pixels must not be overwritten.
    // last_ is such a holder, which keeps the previous picture intact for MakeChangedRows to copy
    // from.
    if (slot && slot.use_count() > 1) continue;
    if (slot && slot->Width() == width && slot->Height() == height) {
      target = slot;
      break;
    }
    // An empty place, or an unused picture of another size that may be replaced. If every place is
    // in use, the new picture stays outside the pool and goes away with its last holder.
    freeSlot = &slot;
  }
  if (!target) {
    target = Platform::PixelBuffer::CreateShared(PixelFormat::BGRA, width, height);
    if (freeSlot != nullptr) *freeSlot = target;
  }
  if (target == nullptr) return nullptr;
  if (!MakeChangedRows(*source, *target)) {
    if (!scaler_.Scale(*source, *target)) return nullptr;
    // A since value of 0 says that the whole picture is new, with no earlier one to build on;
    // MakeChangedRows reads it the same way in its source.
    target->Changes() = Platform::FrameChanges{Platform::NextFrameNumber(), 0, {}};
  }
  target->Attachments() = source->Attachments();
  // The picture and the source frame number are stored together: the next change list can be
  // applied only if it counts from this very frame.
  last_ = target;
  lastSource_ = source->Changes().frame;
  return target;
}

// The last picture's rows where the source did not change, converted rows
// where it did; false when the whole picture is to be made.
bool VXShareScreenView::PictureMaker::MakeChangedRows(const Platform::PixelBuffer& source,
                                                      Platform::PixelBuffer& target) {
  const Platform::FrameChanges& changes = source.Changes();
  // The listed rows are relative to the frame in `since`. If the last picture came from frame 41
  // and the source lists changes since 42, the changes of 42 would be lost, so the whole picture
  // is made. Copying rows also needs equal sizes and a target other than the last picture.
  if (!last_ || last_.get() == &target || changes.since == 0 || changes.since != lastSource_ ||
      !Platform::ConvertsYCbCrToBGRA(source, target) || last_->Width() != target.Width() ||
      last_->Height() != target.Height())
    return false;
  // Most of the picture: the scaler's threads make it sooner.
  if (Platform::RowCount(changes.rows) * 4 > target.Height() * 3) return false;
  Platform::CopyRowsOutside(*last_, target, changes.rows);
  for (const auto& [first, end] : changes.rows) {
    // A failure here leaves the target partly written, which does no harm because Make then scales
    // the whole picture over it.
    if (!Platform::ConvertYCbCrToBGRABand(source, target, first, end)) return false;
  }
  // Numbered in the pictures' own sequence, counting from the previous picture, so whoever holds
  // that one can tell which rows differ.
  target.Changes() = Platform::FrameChanges{Platform::NextFrameNumber(), last_->Changes().frame, changes.rows};
  return true;
}

// On a picture surface: a new picture is made and handed over now; a refresh
// that asked for an update places the cursor and makes the picture again
// only when the surface's size changed.
void VXShareScreenView::PresentPicture(bool newPicture) {
  Impl& d = *impl_;
  Platform::PictureSurface* surface = d.pictures;
  // The image is kept, so one that came before the surface was ready is made into a picture by a
  // later update.
  if (surface == nullptr || !surface->Ready() || !d.imageBuffer) return;
  const Platform::PixelBuffer& buffer = *d.imageBuffer;
  if (buffer.Width() <= 0 || buffer.Height() <= 0) return;
  const PixelFormat format = buffer.Format();
  if (!RangeFor(format) && format != PixelFormat::BGRA) {
    ZolmarenLog("[Zolmaren Screen][ShareScreen] unsupported render pixelFormat=%u pipelineReady=%@", uint32_t(format),
                false);
    return;
  }
  // These are pixels, while surface->Width() below is in the surface's own units.
  const int sw = surface->PixelWidth();
  const int sh = surface->PixelHeight();
  const Platform::PixelRect frame = PictureFrame(sw, sh, buffer.Width(), buffer.Height());
  // newPicture covers a buffer handed over again with other contents. The source comparison
  // catches an image not yet turned into a picture, after a failure for instance.
  if (newPicture || d.pictureSource != d.imageBuffer || !(frame == d.pictureFrame)) {
    Platform::PixelBufferRef picture = d.maker.Make(d.imageBuffer, frame.width, frame.height);
    if (!picture) {
      ZolmarenLog("[Zolmaren Screen][ShareScreen] CVMetalTextureCacheCreateTextureFromImage failed: %d pixelFormat=%u "
                  "plane=%zu",
                  -1, uint32_t(format), size_t(0));
      return;
    }
    // Recorded after Make has succeeded, so a failed picture still counts as out of date and the
    // next update tries again.
    d.picture = picture;
    d.pictureSource = d.imageBuffer;
    d.pictureFrame = frame;
    surface->SetPicture(std::move(picture), frame);
  }

  Platform::PixelBufferRef sprite;
  Platform::PixelRect spriteFrame;
  if (d.cursorVisible && d.sprite) {
    // The same scale as in the GL path, pixels per surface unit, but the position is taken within
    // the rounded picture frame so that the cursor lines up with the picture as shown.
    const double k = sw / std::max(surface->Width(), 1.0);
    const double left = d.cursorX * frame.width + frame.x - d.hotSpotX * k;
    const double top = d.cursorY * frame.height + frame.y - d.hotSpotY * k;
    spriteFrame = {int(std::lround(left)), int(std::lround(top)), std::max(1, int(std::lround(cursorImageWidth_ * k))),
                   std::max(1, int(std::lround(cursorImageHeight_ * k)))};
    sprite = d.sprite;
  }
  // A hidden cursor leaves both values empty, so this one test also removes the sprite when the
  // cursor disappears.
  if (sprite != d.spriteShown || !(spriteFrame == d.spriteFrame)) {
    d.spriteShown = sprite;
    d.spriteFrame = spriteFrame;
    surface->SetSprite(std::move(sprite), spriteFrame);
  }

  const Fit fit = FitVideo(sw, sh, buffer.Width(), buffer.Height());
  d.shown = true;
  d.shownWidth = sw;
  d.shownHeight = sh;
  d.shownFit = fit;
  CountFrame(sw, sh, fit);
}

// A refresh that shows the last draw again is a frame shown like a drawn
// one: the frame rate follows the display, as when every refresh drew.
void VXShareScreenView::CountRefresh() {
  Impl& d = *impl_;
  if (!d.ready || !d.shown || !d.imageBuffer) return;
  CountFrame(d.shownWidth, d.shownHeight, d.shownFit);
}

// Counts a shown frame and logs the rate now and then. Reads the image without a check, so callers
// must have made sure that there is one.
void VXShareScreenView::CountFrame(double dw, double dh, const Fit& fit) {
  Impl& d = *impl_;
  const Platform::PixelBuffer& buffer = *d.imageBuffer;
  const PixelFormat format = buffer.Format();
  ++displayedFrames_;
  const double now = NowSeconds();
  // The first frame opens the window, so the rate does not include the time before any video was
  // shown.
  if (d.lastFpsLogTime <= 0) {
    d.lastFpsLogTime = now;
    d.lastFpsLogFrame = displayedFrames_;
  }
  if (displayedFrames_ == 1 || displayedFrames_ % 30 == 0) {
    // Frame 1 logs an empty window and a rate of 0. Frame 30 then covers 29 frames, so 0.5 seconds
    // give 58.0; from frame 60 on a window holds 30.
    const uint32_t windowFrames = displayedFrames_ - d.lastFpsLogFrame;
    const double windowSeconds = now - d.lastFpsLogTime;
    const double fps = windowSeconds > 0 ? windowFrames / windowSeconds : 0;
    ZolmarenLog(
        "[Zolmaren Screen][ShareScreen] render frame count=%u fps=%.1f windowFrames=%u windowSeconds=%.2f "
        "source=%zux%zu drawable=%.0fx%.0f scale=%.3fx%.3f pixelFormat=%@",
        displayedFrames_, fps, windowFrames, windowSeconds, size_t(buffer.Width()), size_t(buffer.Height()), dw, dh,
        fit.sx, fit.sy, FormatLabel(format));
    d.lastFpsLogTime = now;
    d.lastFpsLogFrame = displayedFrames_;
  }
}

}  // namespace ZolmarenScreen::ShareScreen
