// The render view drawing into an offscreen framebuffer (OpenGL 3.2 core on
// Mesa), read back pixel by pixel.
#include "sharescreen/mac/VXShareScreenView.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "platform/PixelBuffer.h"
#include "platform/RenderSurface.h"
#include "platform/YCbCrToBGRA.h"
#include "tests/support/RenderTestSupport.h"
#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::ShareScreen {
namespace {

using Platform::FourCC;
using Platform::PixelBuffer;
using Platform::PixelBufferRef;
using Platform::PixelFormat;

struct Rgb {
  int r, g, b;
};

// A framebuffer object of a given size with the view drawn into it.
class OffscreenTarget {
 public:
  // Needs a current GL context and leaves its framebuffer bound. Draw() depends on that binding,
  // because it hands the view a size but no framebuffer name.
  OffscreenTarget(int width, int height) : width_(width), height_(height) {
    glGenRenderbuffers(1, &color_);
    glBindRenderbuffer(GL_RENDERBUFFER, color_);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
    glGenFramebuffers(1, &framebuffer_);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, color_);
    complete_ = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  }
  // Goes back to framebuffer 0 before deleting, so a draw made after a target is gone does not
  // land in it. A target has to die while the context is still current; the tests keep theirs in
  // locals, which go before TearDown() runs.
  ~OffscreenTarget() {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &framebuffer_);
    glDeleteRenderbuffers(1, &color_);
  }
  bool Complete() const { return complete_; }

  // Binds its own framebuffer again, so it reads the right pixels whatever the draw left bound.
  // Pack alignment 1 leaves no gap between rows, which the index arithmetic in At() counts on.
  void Read() {
    pixels_.assign(size_t(width_) * height_ * 4, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, pixels_.data());
  }
  // Top-left origin, as on screen.
  Rgb At(int x, int y) const {
    // glReadPixels delivers the bottom row first, so y is turned over: in a 64 x 36 target, At(0,
    // 0) reads row 35 and starts at byte 35 * 64 * 4 = 8960. Coordinates are not range-checked,
    // and Read() must have run before.
    const uint8_t* p = pixels_.data() + (size_t(height_ - 1 - y) * width_ + x) * 4;
    return {p[0], p[1], p[2]};
  }

 private:
  int width_, height_;
  GLuint color_ = 0;
  GLuint framebuffer_ = 0;
  bool complete_ = false;
  std::vector<uint8_t> pixels_;
};

// Fills a buffer with one colour, or returns null when it cannot be created. Rows are found
// through PlaneBytesPerRow, since a row may be longer than its pixels.
PixelBufferRef SolidBuffer(PixelFormat format, int width, int height, uint8_t y, uint8_t cb, uint8_t cr) {
  auto buffer = PixelBuffer::Create(format, width, height);
  if (!buffer) return nullptr;
  if (format == PixelFormat::BGRA) {
    for (int row = 0; row < height; ++row) {
      uint8_t* p = buffer->PlaneData(0) + size_t(row) * buffer->PlaneBytesPerRow(0);
      for (int x = 0; x < width; ++x) {
        p[x * 4 + 0] = cr;  // B
        p[x * 4 + 1] = cb;  // G
        p[x * 4 + 2] = y;   // R
        p[x * 4 + 3] = 255;
      }
    }
    return buffer;
  }
  for (int row = 0; row < buffer->PlaneHeight(0); ++row) {
    std::fill_n(buffer->PlaneData(0) + size_t(row) * buffer->PlaneBytesPerRow(0), buffer->PlaneWidth(0), y);
  }
  for (int row = 0; row < buffer->PlaneHeight(1); ++row) {
    uint8_t* p = buffer->PlaneData(1) + size_t(row) * buffer->PlaneBytesPerRow(1);
    // The second plane interleaves Cb and Cr, and its width counts pairs: a 64 x 36 picture in
    // 4:2:0 has 18 rows of 32 pairs, 64 bytes of samples a row.
    for (int x = 0; x < buffer->PlaneWidth(1); ++x) {
      p[x * 2] = cb;
      p[x * 2 + 1] = cr;
    }
  }
  return buffer;
}

// Gives each test a new context and a new view, so frame counts and cursor revisions start from
// zero. The environment guards are members because members are built before SetUp() creates the
// context.
class ViewRenderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Mesa's software rasteriser: a few threads (tests run side by side) and
    // no shader cache written into the home folder.
    cache_ = new Testing::ScopedEnv("MESA_SHADER_CACHE_DISABLE", "true");
    threads_ = new Testing::ScopedEnv("LP_NUM_THREADS", "2");
  }
  static void TearDownTestSuite() {
    delete cache_;
    delete threads_;
  }

  // A machine without a suitable context skips the test instead of failing it. TearDown() still
  // runs after a skip or a failed assertion here, which is why it checks both pointers.
  void SetUp() override {
    context_ = Platform::OffscreenGLContext::Create();
    if (!context_ || !context_->MakeCurrent()) GTEST_SKIP() << "no offscreen OpenGL 3.2 core context";
    // epoxy reports the version as ten times the major number plus the minor one, so 32 means 3.2.
    ASSERT_GE(epoxy_gl_version(), 32);
    view_ = std::make_unique<VXShareScreenView>();
    ASSERT_TRUE(view_->PrepareGL());
  }
  void TearDown() override {
    // The view gives up its GL objects while the context is still current; after ClearCurrent()
    // there would be no context to delete them in.
    if (view_) view_->ReleaseGL();
    view_.reset();
    if (context_) context_->ClearCurrent();
  }

  // Draws `buffer` into a width x height target, `scale` pixels a point.
  std::unique_ptr<OffscreenTarget> Draw(const PixelBufferRef& buffer, int width, int height, double scale = 1) {
    auto target = std::make_unique<OffscreenTarget>(width, height);
    EXPECT_TRUE(target->Complete());
    view_->DisplayImageBuffer(buffer);
    // The third argument is the view's width in points. With 400 pixels and a scale of 2 it is
    // 200, and from the two widths the view can size a cursor given in points.
    view_->DrawInFramebuffer(width, height, width / scale);
    glFinish();
    target->Read();
    return target;
  }

  static inline Testing::ScopedEnv* cache_ = nullptr;
  static inline Testing::ScopedEnv* threads_ = nullptr;
  Testing::TempDir home_;
  // Takes its value from home_, so it has to stay declared after it. Members are destroyed in
  // reverse, so this guard also ends before the folder does.
  Testing::ScopedEnv data_{"XDG_DATA_HOME", home_.Path().string()};
  Testing::ScopedEnv display_{"DISPLAY", std::nullopt};  // no window system: no arrow theme either
  std::unique_ptr<Platform::OffscreenGLContext> context_;
  std::unique_ptr<VXShareScreenView> view_;
};

// The three checks are non-fatal, so one wrong pixel reports every channel that is off. A
// tolerance of 0 demands the exact value.
void ExpectNear(const Rgb& actual, const Rgb& expected, int tolerance, const std::string& what) {
  EXPECT_NEAR(actual.r, expected.r, tolerance) << what << " red";
  EXPECT_NEAR(actual.g, expected.g, tolerance) << what << " green";
  EXPECT_NEAR(actual.b, expected.b, tolerance) << what << " blue";
}

TEST_F(ViewRenderTest, ColoursInEveryFormat) {
  // BGRA rows carry R in "y", G in "cb", B in "cr".
  struct Case {
    PixelFormat format;
    uint8_t y, cb, cr;
    Rgb expected;
    const char* what;
  };
  const PixelFormat videoRange[] = {PixelFormat::YUV420BiPlanarVideoRange, PixelFormat::YUV422BiPlanarVideoRange,
                                    PixelFormat::YUV444BiPlanarVideoRange};
  const PixelFormat fullRange[] = {PixelFormat::YUV420BiPlanarFullRange};
  std::vector<Case> cases = {{PixelFormat::BGRA, 128, 128, 128, {128, 128, 128}, "grey"},
                             {PixelFormat::BGRA, 200, 30, 90, {200, 30, 90}, "colour"}};
  for (auto format : fullRange) {
    cases.push_back({format, 128, 128, 128, {128, 128, 128}, "mid-grey"});
    cases.push_back({format, 0, 128, 128, {0, 0, 0}, "black"});
    cases.push_back({format, 255, 128, 128, {255, 255, 255}, "white"});
    // Cr at its top: BT.709 gives R clipped, G = 0.502 - 0.4681 * 0.498.
    cases.push_back({format, 128, 128, 255, {255, 69, 128}, "red-shifted"});
    // Cb at its top: G = 0.502 - 0.1873 * 0.5 = 0.408, about 104, while B passes 1 and is clipped
    // to 255.
    cases.push_back({format, 128, 255, 128, {128, 104, 255}, "blue-shifted"});
  }
  for (auto format : videoRange) {
    // Video-range luma runs from 16 to 235, so mid-grey is 126: (126 - 16) / 219 = 0.502, which is
    // 128 out of 255.
    cases.push_back({format, 126, 128, 128, {128, 128, 128}, "mid-grey"});
    cases.push_back({format, 16, 128, 128, {0, 0, 0}, "black"});
    cases.push_back({format, 235, 128, 128, {255, 255, 255}, "white"});
    // 240 is the top of video-range chroma: (240 - 128) / 224 = 0.5. That gives G = 0.502 - 0.4681
    // * 0.5 = 0.268, about 68, with R clipped.
    cases.push_back({format, 126, 128, 240, {255, 68, 128}, "red-shifted"});
  }
  for (const auto& c : cases) {
    const std::string what = Platform::PixelFormatName(c.format) + " " + c.what;
    auto buffer = SolidBuffer(c.format, 64, 36, c.y, c.cb, c.cr);
    ASSERT_TRUE(buffer) << what;
    auto target = Draw(buffer, 64, 36);
    ExpectNear(target->At(32, 18), c.expected, 2, what);
    // Buffer and target have the same shape, so there are no bars and the corner must show the
    // video too. The tolerance of 2 leaves room for rounding in the conversion.
    ExpectNear(target->At(0, 0), c.expected, 2, what + " corner");
  }
}

TEST_F(ViewRenderTest, RangeConstants) {
  struct Case {
    PixelFormat format;
    std::optional<VXShareScreenView::RangeConstant> expected;
  };
  const VXShareScreenView::RangeConstant full{0, 1, 0.5f, 1};
  // A sample has its offset subtracted and is then multiplied by its scale. Luma 235 gives (235 -
  // 16) / 255 * 255 / 219 = 1, and chroma 240 gives (240 - 128) / 255 * 255 / 224 = 0.5.
  const VXShareScreenView::RangeConstant video{16.0f / 255, 255.0f / 219, 128.0f / 255, 255.0f / 224};
  const Case cases[] = {
      {PixelFormat::YUV420BiPlanarFullRange, full},  {PixelFormat::YUV422BiPlanarFullRange, std::nullopt},
      {PixelFormat::YUV444BiPlanarFullRange, std::nullopt},  {PixelFormat::YUV420BiPlanarVideoRange, video},
      {PixelFormat::YUV422BiPlanarVideoRange, video}, {PixelFormat::YUV444BiPlanarVideoRange, video},
      {PixelFormat::BGRA, std::nullopt},
  };
  for (const auto& c : cases) {
    auto range = VXShareScreenView::RangeFor(c.format);
    // Fatal on purpose: past this line both optionals are filled or both are empty, so the
    // continue below is enough to protect the dereferences.
    ASSERT_EQ(range.has_value(), c.expected.has_value()) << Platform::PixelFormatName(c.format);
    if (!range) continue;
    EXPECT_FLOAT_EQ(range->yOffset, c.expected->yOffset);
    EXPECT_FLOAT_EQ(range->yScale, c.expected->yScale);
    EXPECT_FLOAT_EQ(range->cOffset, c.expected->cOffset);
    EXPECT_FLOAT_EQ(range->cScale, c.expected->cScale);
  }
}

TEST_F(ViewRenderTest, FormatsOutsideTheFiveAreNotDrawn) {
  // Only 420f, 420v, 422v, 444v and BGRA are drawn; any other format logs on
  // every draw and draws nothing.
  Draw(SolidBuffer(PixelFormat::BGRA, 16, 16, 90, 90, 90), 16, 16);
  for (PixelFormat format : {PixelFormat::YUV422BiPlanarFullRange, PixelFormat::YUV444BiPlanarFullRange}) {
    const std::string what = Platform::PixelFormatName(format);
    // Created inside the loop, so the count of 2 below belongs to one format: one message from
    // Draw() and one from the direct call after it.
    Testing::LogCapture log;
    // The view has already drawn a BGRA frame, so the counter is compared with its value at this
    // point and not with zero.
    const uint32_t before = view_->DisplayedFrameCount();
    auto buffer = SolidBuffer(format, 16, 16, 255, 128, 128);
    ASSERT_TRUE(buffer) << what;
    Draw(buffer, 16, 16);
    view_->DrawInFramebuffer(16, 16, 16);
    EXPECT_EQ(view_->DisplayedFrameCount(), before) << what;
    EXPECT_EQ(log.Count("[Zolmaren Screen][ShareScreen] unsupported render pixelFormat=" +
                        std::to_string(uint32_t(format)) + " pipelineReady=NO"),
              2u)
        << what;
  }
}

TEST_F(ViewRenderTest, LetterboxAndPillarbox) {
  // FitVideo returns the share of the target that the video covers on each axis. The target is 1.6
  // wide to 1 high and the video 1.778, so the width is filled and the height is 1.6 / 1.778 =
  // 0.9.
  auto fit = VXShareScreenView::FitVideo(2880, 1800, 1920, 1080);
  EXPECT_DOUBLE_EQ(fit.sx, 1.0);
  EXPECT_NEAR(fit.sy, 0.9, 1e-12);
  fit = VXShareScreenView::FitVideo(3840, 1600, 1920, 1080);
  EXPECT_NEAR(fit.sx, (1920.0 / 1080) / (3840.0 / 1600), 1e-12);
  EXPECT_DOUBLE_EQ(fit.sy, 1.0);

  // 1920 x 1080 white in 2880 x 1800: 1620 rows of video between 90-row bars.
  auto buffer = SolidBuffer(PixelFormat::YUV420BiPlanarFullRange, 1920, 1080, 255, 128, 128);
  auto target = Draw(buffer, 2880, 1800);
  // Video covers rows 90 to 1709. The rows checked stay one or two away from both edges, so
  // rounding at the boundary cannot decide the result, while a picture shifted by a few rows still
  // fails.
  for (int x : {0, 1440, 2879}) {
    ExpectNear(target->At(x, 0), {0, 0, 0}, 0, "top bar");
    ExpectNear(target->At(x, 88), {0, 0, 0}, 0, "top bar edge");
    ExpectNear(target->At(x, 91), {255, 255, 255}, 1, "video top");
    ExpectNear(target->At(x, 1708), {255, 255, 255}, 1, "video bottom");
    ExpectNear(target->At(x, 1711), {0, 0, 0}, 0, "bottom bar edge");
  }
  // Bars left and right in 3840 x 1600: video 2844.4 wide, centred.
  target = Draw(buffer, 3840, 1600);
  // (3840 - 2844.4) / 2 = 497.8, cut to 497. The checks fall on columns 495, 499 and 3345; the
  // video ends near column 3342.
  const int margin = int((3840 - 1600 * 1920.0 / 1080) / 2);
  ExpectNear(target->At(margin - 2, 800), {0, 0, 0}, 0, "left bar");
  ExpectNear(target->At(margin + 2, 800), {255, 255, 255}, 1, "video left");
  ExpectNear(target->At(3840 - margin + 2, 800), {0, 0, 0}, 0, "right bar");
}

TEST_F(ViewRenderTest, CursorHotSpotOnScaleTwoSurface) {
  // Video 400 x 200 in 400 x 300 pixels: 50-pixel bars above and below, the
  // view 200 points wide (scale 2). A red 8 x 8 point cursor (16 x 16 pixels)
  // at (0, 0) with hot spot (4, 4) points starts 8 pixels left of and above
  // the video's top-left corner, at (-8, 42).
  auto blue = SolidBuffer(PixelFormat::BGRA, 400, 200, 0, 0, 255);
  const auto png = Testing::MakeSolidPng(16, 16, 255, 0, 0, 255);
  // Size and hot spot are in points, while the PNG has 16 x 16 pixels, so at scale 2 one image
  // pixel covers one target pixel. The last argument is the image's revision.
  view_->DisplayCursorImageData(png, 8, 8, 4, 4, 1);
  ASSERT_EQ(view_->CursorImageRevision(), 1u);
  view_->DisplayCursor(0, 0, true);
  auto target = Draw(blue, 400, 300, 2);
  // The visible part of the cursor spans columns 0 to 7 and rows 42 to 57. Its upper rows lie over
  // the bar, which shows that the cursor is not cut off at the video's edge.
  ExpectNear(target->At(0, 42), {255, 0, 0}, 1, "cursor top-left inside");
  ExpectNear(target->At(7, 57), {255, 0, 0}, 1, "cursor bottom-right inside");
  ExpectNear(target->At(0, 40), {0, 0, 0}, 0, "above the cursor: bar");
  ExpectNear(target->At(9, 45), {0, 0, 0}, 0, "right of the cursor: bar");
  ExpectNear(target->At(9, 52), {0, 0, 255}, 0, "right of the cursor: video");
  ExpectNear(target->At(3, 59), {0, 0, 255}, 0, "below the cursor: video");

  // Hidden: no cursor. Off the far corner: clamped to the video's edge.
  view_->DisplayCursor(0, 0, false);
  target = Draw(blue, 400, 300, 2);
  ExpectNear(target->At(3, 52), {0, 0, 255}, 0, "hidden cursor");
  // Positions are fractions of the video, so 7 is held at 1 and the hot spot lands on (400, 250).
  // The cursor then starts at (392, 242), which puts (396, 248) inside it. No image is sent again:
  // hiding the cursor kept the one it had.
  view_->DisplayCursor(7, 7, true);
  target = Draw(blue, 400, 300, 2);
  ExpectNear(target->At(396, 248), {255, 0, 0}, 1, "clamped cursor at the bottom right");
}

TEST_F(ViewRenderTest, CursorBlendsPremultiplied) {
  // Half-transparent white over black bars: about mid-grey.
  auto black = SolidBuffer(PixelFormat::BGRA, 100, 100, 0, 0, 0);
  const auto png = Testing::MakeSolidPng(10, 10, 255, 255, 255, 128);
  view_->DisplayCursorImageData(png, 10, 10, 0, 0, 1);
  view_->DisplayCursor(0.5f, 0.5f, true);
  auto target = Draw(black, 100, 100);
  // The cursor covers pixels 50 to 59 both ways. White at alpha 128 premultiplies to 128 and adds
  // nothing from the black below. Colour added without premultiplying would give 255, and
  // multiplying by alpha twice would give about 64.
  ExpectNear(target->At(55, 55), {128, 128, 128}, 2, "blended");
}

TEST_F(ViewRenderTest, CursorRevisionRules) {
  Testing::LogCapture log;
  const auto png = Testing::MakeSolidPng(4, 4, 0, 255, 0, 255);
  struct Step {
    uint32_t revision;
    std::vector<uint8_t> data;
    uint32_t shownAfter;
    const char* what;
  };
  // The steps share one view and build on each other, so their order matters. Revision 5 has to
  // stay in place through every refusal, and revision 9 shows that refused images do not block a
  // later good one.
  const std::vector<Step> steps = {
      {0, png, 0, "revision 0 is ignored"},
      {5, png, 5, "first image"},
      {3, png, 5, "older revision is ignored"},
      {5, png, 5, "same revision is ignored"},
      {6, {}, 5, "empty data is ignored"},
      {7, std::vector<uint8_t>(32, 0x11), 5, "undecodable image keeps the previous one"},
      {8, Testing::MakeSolidPng(600, 1, 0, 0, 0, 255), 5, "image above 512 pixels is refused"},
      {9, png, 9, "newer revision replaces it"},
  };
  for (const auto& step : steps) {
    view_->DisplayCursorImageData(step.data, 4, 4, 1, 1, step.revision);
    EXPECT_EQ(view_->CursorImageRevision(), step.shownAfter) << step.what;
  }
  EXPECT_EQ(log.Count("[Zolmaren Screen][ShareScreen][Cursor] source image decode failed revision=7 bytes=32"), 1u);
  // The oversized image is a valid PNG, yet it is reported with the same decode failure message as
  // the unreadable bytes.
  EXPECT_EQ(log.Count("source image decode failed revision=8"), 1u);
  EXPECT_EQ(log.Count("[Zolmaren Screen][ShareScreen][Cursor] Metal source texture ready revision=9 "
                      "points=4.0x4.0 pixels=4x4 hotspot=1.0x1.0"),
            1u);
}

TEST_F(ViewRenderTest, ImageTakenBeforeContextIsUploadedWithIt) {
  view_->ReleaseGL();
  const auto png = Testing::MakeSolidPng(4, 4, 0, 255, 0, 255);
  view_->DisplayCursorImageData(png, 4, 4, 0, 0, 2);
  // The revision reported is that of the image ready for drawing, not of the last one received.
  // Without GL objects it stays 0, and PrepareGL() then uploads the image that was kept.
  EXPECT_EQ(view_->CursorImageRevision(), 0u);
  ASSERT_TRUE(view_->PrepareGL());
  EXPECT_EQ(view_->CursorImageRevision(), 2u);
}

TEST_F(ViewRenderTest, CountsFramesAndKeepsLastBufferOnNull) {
  auto grey = SolidBuffer(PixelFormat::BGRA, 16, 16, 90, 90, 90);
  EXPECT_EQ(view_->DisplayedFrameCount(), 0u);
  view_->DrawInFramebuffer(16, 16, 16);  // nothing held yet: nothing drawn
  EXPECT_EQ(view_->DisplayedFrameCount(), 0u);
  auto target = Draw(grey, 16, 16);
  view_->DisplayImageBuffer(nullptr);
  // A new target, so the grey read back must come from this draw. The counter goes up for a
  // repeated picture as well: two successful draws of one buffer make 2.
  target = Draw(nullptr, 16, 16);
  ExpectNear(target->At(8, 8), {90, 90, 90}, 1, "last frame after null");
  EXPECT_EQ(view_->DisplayedFrameCount(), 2u);
}

TEST_F(ViewRenderTest, PlanesWithPaddedOrMissingRows) {
  // Rows of 15 BGRA pixels padded to 62 bytes: not a whole number of pixels.
  std::vector<uint8_t> bytes(62 * 4, 0);
  for (int row = 0; row < 4; ++row) {
    for (int x = 0; x < 15; ++x) {
      uint8_t* p = bytes.data() + row * 62 + x * 4;
      p[0] = 30, p[1] = 60, p[2] = 200, p[3] = 255;
    }
  }
  std::array<Platform::PlaneLayout, 2> planes{};
  // The layout is data, bytes per row, width and height. A row holds 60 bytes of pixels and 2 of
  // padding.
  planes[0] = {bytes.data(), 62, 15, 4};
  auto padded = PixelBuffer::Wrap(PixelFormat::BGRA, 15, 4, planes, {});
  ASSERT_TRUE(padded);
  auto target = Draw(padded, 15, 4);
  // The last row shows a wrong row length most clearly. Stepping 60 bytes instead of 62 would look
  // for this pixel at byte 236 instead of 242 and mix up its channels.
  ExpectNear(target->At(14, 3), {200, 60, 30}, 1, "last pixel of the last row");
  ExpectNear(target->At(0, 0), {200, 60, 30}, 1, "first pixel");

  // A bi-planar buffer without its chroma plane: logged, nothing drawn, the
  // last picture stays.
  Testing::LogCapture log;
  // The second layout stays zeroed, so luma is present and the upload can fail on plane 1 alone.
  std::array<Platform::PlaneLayout, 2> lumaOnly{};
  std::vector<uint8_t> luma(16 * 4, 128);
  lumaOnly[0] = {luma.data(), 16, 16, 4};
  auto broken = PixelBuffer::Wrap(PixelFormat::YUV420BiPlanarFullRange, 16, 4, lumaOnly, {});
  ASSERT_TRUE(broken);
  const uint32_t before = view_->DisplayedFrameCount();
  view_->DisplayImageBuffer(broken);
  view_->DrawInFramebuffer(15, 4, 15);
  view_->DrawInFramebuffer(15, 4, 15);
  EXPECT_EQ(view_->DisplayedFrameCount(), before);
  EXPECT_EQ(log.Count("[Zolmaren Screen][ShareScreen] CVMetalTextureCacheCreateTextureFromImage failed: 1281 "
                      "pixelFormat=875704422 plane=1"),
            2u);
}

// A picture made from a source that names its changed rows since the source
// of the picture before converts only those rows and keeps the others of that
// picture: the same bytes as a whole conversion, and the rows named again. A
// source that follows another source, or none, makes a whole picture.
TEST(PictureMakerTest, ChangedRowsMakeTheWholeConversionsBytes) {
  constexpr int kWidth = 96, kHeight = 64;
  // Builds a source with a bright bar in rows barFirst up to but not including barEnd; equal
  // values give no bar. The gradients make neighbouring rows differ, so a misplaced row is
  // noticed, and their largest values, 188 for luma and 162 for chroma, fit a byte. A different
  // frame number changes the chroma of the whole picture.
  auto source = [](int frame, int barFirst, int barEnd) {
    PixelBufferRef image = PixelBuffer::Create(PixelFormat::YUV420BiPlanarVideoRange, kWidth, kHeight);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        image->PlaneData(0)[size_t(y) * image->PlaneBytesPerRow(0) + x] =
            uint8_t(y >= barFirst && y < barEnd ? 220 : 30 + x + y);
      }
    }
    for (int y = 0; y < kHeight / 2; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        image->PlaneData(1)[size_t(y) * image->PlaneBytesPerRow(1) + x] = uint8_t(60 + x + frame * 7);
      }
    }
    return image;
  };
  auto whole = [](const PixelBuffer& from) {
    PixelBufferRef picture = PixelBuffer::Create(PixelFormat::BGRA, kWidth, kHeight);
    EXPECT_TRUE(Platform::ConvertYCbCrToBGRABand(from, *picture, 0, kHeight));
    return picture;
  };
  // Compares row by row, because the two buffers may have different row lengths and their padding
  // is of no interest.
  auto same = [](const PixelBuffer& a, const PixelBuffer& b) {
    for (int y = 0; y < kHeight; ++y) {
      if (std::memcmp(a.PlaneData(0) + size_t(y) * a.PlaneBytesPerRow(0),
                      b.PlaneData(0) + size_t(y) * b.PlaneBytesPerRow(0), size_t(kWidth) * 4) != 0)
        return false;
    }
    return true;
  };
  VXShareScreenView::PictureMaker maker;
  PixelBufferRef first = source(0, 0, 0);
  // The fields are the source's own number, the number of the source its changes are counted from,
  // and the changed rows. A since of 0 means there is no such source.
  first->Changes() = {5, 0, {}};
  PixelBufferRef made = maker.Make(first, kWidth, kHeight);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->Changes().since, 0u);
  EXPECT_TRUE(same(*made, *whole(*first)));
  // Pictures carry numbers of their own, apart from those of the sources, so the number is read
  // back here instead of being assumed.
  const uint64_t firstPicture = made->Changes().frame;

  // Rows 10 to 20 changed, the chroma of their row pairs with them.
  PixelBufferRef second = source(0, 10, 20);
  second->Changes() = {6, 5, {{10, 20}}};
  // Keeps the first picture alive while the second is made. The result must be another buffer, so
  // a holder of the earlier picture does not see it change.
  PixelBufferRef held = made;
  made = maker.Make(second, kWidth, kHeight);
  ASSERT_TRUE(made);
  EXPECT_NE(made, held);
  EXPECT_EQ(made->Changes().since, firstPicture);
  EXPECT_EQ(made->Changes().rows, (std::vector<std::pair<int, int>>{{10, 20}}));
  EXPECT_TRUE(same(*made, *whole(*second)));

  // A source whose predecessor was not made here: whole.
  PixelBufferRef third = source(1, 30, 40);
  // Source 7 was not given to this maker, which last saw 6, so the named rows are not enough.
  // Frame 1 has other chroma in every row, and a picture that kept old rows would fail the
  // comparison.
  third->Changes() = {8, 7, {{30, 40}}};
  made = maker.Make(third, kWidth, kHeight);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->Changes().since, 0u);
  EXPECT_TRUE(same(*made, *whole(*third)));
}

}  // namespace
}  // namespace ZolmarenScreen::ShareScreen
