#pragma once
// Reference-counted images shared by capture, conversion, codecs and the
// render view: one or more planes, a pixel format code and colour attachments.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ZolmarenScreen::Platform {

constexpr uint32_t FourCC(const char (&code)[5]) {
  return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) | (uint32_t(uint8_t(code[2])) << 8) |
         uint32_t(uint8_t(code[3]));
}

// Four-character codes as the media layer knows them. The bi-planar formats
// hold a luma plane and one interleaved CbCr plane.
enum class PixelFormat : uint32_t {
  Unknown = 0,
  BGRA = FourCC("BGRA"),                       // 8-bit B, G, R, A in one plane
  YUV420BiPlanarVideoRange = FourCC("420v"),   // CbCr at half width, half height
  YUV420BiPlanarFullRange = FourCC("420f"),
  YUV422BiPlanarVideoRange = FourCC("422v"),   // CbCr at half width, full height
  YUV422BiPlanarFullRange = FourCC("422f"),
  YUV444BiPlanarVideoRange = FourCC("444v"),   // CbCr at full width, full height
  YUV444BiPlanarFullRange = FourCC("444f"),
};

std::string PixelFormatName(PixelFormat format);  // "420v", "BGRA", ...
bool IsBiPlanarYCbCr(PixelFormat format);
bool IsFullRange(PixelFormat format);
size_t PlaneCountOf(PixelFormat format);
// The chroma plane's subsampling: width and height divisors (1 or 2).
int ChromaWidthDivisor(PixelFormat format);
int ChromaHeightDivisor(PixelFormat format);

// Colour attachments, spelled as the media layer spells them.
struct ColorAttachments {
  std::string primaries;         // "ITU_R_709_2", "ITU_R_2020", "P3_D65", "" when not set
  std::string transferFunction;  // "ITU_R_709_2", "sRGB", ""
  std::string yCbCrMatrix;       // "ITU_R_709_2", "ITU_R_601_4", "ITU_R_2020", ""
};

// Which rows of a captured frame differ from an earlier frame of the same
// capture. Frames are numbered across the process; a capture that made a
// frame from its predecessor's pixels names that predecessor in `since` and
// lists the rows it changed. Rows outside `rows` are then the predecessor's,
// byte for byte.
struct FrameChanges {
  uint64_t frame = 0;  // 0: not numbered
  uint64_t since = 0;  // 0: any row may differ from any earlier frame
  std::vector<std::pair<int, int>> rows;  // [first, end), sorted, in luma rows
};

// A number for FrameChanges::frame, never given before.
uint64_t NextFrameNumber();

// How many rows the ranges hold.
int RowCount(const std::vector<std::pair<int, int>>& rows);

class PixelBuffer;
// Every row of `from` outside `rows` (sorted [first, end) picture rows,
// starting on the chroma's row pairs) into `to`, plane by plane: two images
// of one format and size.
void CopyRowsOutside(const PixelBuffer& from, PixelBuffer& to, const std::vector<std::pair<int, int>>& rows);

struct PlaneLayout {
  uint8_t* data = nullptr;
  size_t bytesPerRow = 0;
  int width = 0;   // in samples (a CbCr pair counts as one sample)
  int height = 0;
};

class PixelBuffer {
 public:
  // A buffer that owns its memory: rows aligned to 64 bytes, zero-filled.
  static std::shared_ptr<PixelBuffer> Create(PixelFormat format, int width, int height);
  // Like Create, in a shared-memory segment of its own that a display
  // server can read in place (a plain buffer when the system gives none).
  static std::shared_ptr<PixelBuffer> CreateShared(PixelFormat format, int width, int height);
  // A buffer over memory owned elsewhere; `release` runs when the last
  // reference goes.
  static std::shared_ptr<PixelBuffer> Wrap(PixelFormat format, int width, int height,
                                           const std::array<PlaneLayout, 2>& planes, std::function<void()> release);

  ~PixelBuffer();
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;

  PixelFormat Format() const { return format_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  size_t PlaneCount() const { return PlaneCountOf(format_); }
  const PlaneLayout& Plane(size_t index) const { return planes_[index]; }
  uint8_t* PlaneData(size_t index) const { return planes_[index].data; }
  size_t PlaneBytesPerRow(size_t index) const { return planes_[index].bytesPerRow; }
  int PlaneWidth(size_t index) const { return planes_[index].width; }
  int PlaneHeight(size_t index) const { return planes_[index].height; }
  // Bytes per sample of a plane: 4 for BGRA, 1 for luma, 2 for CbCr.
  size_t PlaneBytesPerSample(size_t index) const;

  // The shared-memory segment of a CreateShared buffer and where it is
  // mapped (the planes lie inside); -1 and null for other buffers.
  int SharedMemoryId() const { return sharedId_; }
  const void* SharedMemoryBase() const { return sharedBase_; }

  ColorAttachments& Attachments() { return attachments_; }
  const ColorAttachments& Attachments() const { return attachments_; }
  FrameChanges& Changes() { return changes_; }
  const FrameChanges& Changes() const { return changes_; }

 private:
  PixelBuffer() = default;
  size_t LayOut(std::array<size_t, 2>& offsets);
  static std::shared_ptr<PixelBuffer> Unplaced(PixelFormat format, int width, int height,
                                               std::array<size_t, 2>& offsets, size_t& total);
  void Place(uint8_t* base, const std::array<size_t, 2>& offsets);

  PixelFormat format_ = PixelFormat::Unknown;
  int width_ = 0;
  int height_ = 0;
  std::array<PlaneLayout, 2> planes_{};
  ColorAttachments attachments_;
  FrameChanges changes_;
  std::function<void()> release_;
  void* owned_ = nullptr;
  int sharedId_ = -1;
  void* sharedBase_ = nullptr;
};

using PixelBufferRef = std::shared_ptr<PixelBuffer>;

}  // namespace ZolmarenScreen::Platform
