// Offscreen OpenGL 3.2 core contexts through EGL on Mesa's surfaceless
// platform: no window system needed.

#include <epoxy/egl.h>

#include "platform/RenderSurface.h"

namespace ZolmarenScreen::Platform {
namespace {

class EglOffscreenContext final : public OffscreenGLContext {
 public:
  EglOffscreenContext(EGLDisplay display, EGLContext context) : display_(display), context_(context) {}
  ~EglOffscreenContext() override {
    if (eglGetCurrentContext() == context_) eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(display_, context_);
  }
  bool MakeCurrent() override { return eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_) == EGL_TRUE; }
  void ClearCurrent() override { eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT); }

 private:
  EGLDisplay display_;
  EGLContext context_;
};

EGLDisplay SurfacelessDisplay() {
  // One display for the process; EGL displays are reference-free singletons.
  static EGLDisplay display = [] {
    if (!epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_MESA_platform_surfaceless")) return EGL_NO_DISPLAY;
    EGLDisplay d = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (d == EGL_NO_DISPLAY) return EGL_NO_DISPLAY;
    EGLint major = 0;
    EGLint minor = 0;
    if (!eglInitialize(d, &major, &minor)) return EGL_NO_DISPLAY;
    return d;
  }();
  return display;
}

}  // namespace

std::unique_ptr<OffscreenGLContext> OffscreenGLContext::Create() {
  EGLDisplay display = SurfacelessDisplay();
  if (display == EGL_NO_DISPLAY) return nullptr;
  if (!epoxy_has_egl_extension(display, "EGL_KHR_surfaceless_context")) return nullptr;
  if (!eglBindAPI(EGL_OPENGL_API)) return nullptr;
  const EGLint configAttributes[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_SURFACE_TYPE, 0, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint count = 0;
  if (!eglChooseConfig(display, configAttributes, &config, 1, &count) || count < 1) return nullptr;
  const EGLint contextAttributes[] = {EGL_CONTEXT_MAJOR_VERSION,       3,
                                      EGL_CONTEXT_MINOR_VERSION,       2,
                                      EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                      EGL_NONE};
  EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, contextAttributes);
  if (context == EGL_NO_CONTEXT) return nullptr;
  return std::make_unique<EglOffscreenContext>(display, context);
}

}  // namespace ZolmarenScreen::Platform
