#include "platform/PixelBuffer.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace ZolmarenScreen::Platform {

uint64_t NextFrameNumber() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

int RowCount(const std::vector<std::pair<int, int>>& rows) {
  int count = 0;
  for (const auto& [first, end] : rows) count += end - first;
  return count;
}

void CopyRowsOutside(const PixelBuffer& from, PixelBuffer& to, const std::vector<std::pair<int, int>>& rows) {
  const int height = std::min(from.Height(), to.Height());
  for (size_t plane = 0; plane < std::min(from.PlaneCount(), to.PlaneCount()); ++plane) {
    const int shift = plane > 0 && ChromaHeightDivisor(to.Format()) == 2 ? 1 : 0;
    const size_t bytes = std::min(size_t(to.PlaneWidth(plane)) * to.PlaneBytesPerSample(plane),
                                  size_t(from.PlaneWidth(plane)) * from.PlaneBytesPerSample(plane));
    // Picture rows [begin, end): the plane rows they start.
    auto copy = [&](int begin, int end) {
      for (int row = (begin + shift) >> shift; row < (end + shift) >> shift; ++row) {
        std::memcpy(to.PlaneData(plane) + size_t(row) * to.PlaneBytesPerRow(plane),
                    from.PlaneData(plane) + size_t(row) * from.PlaneBytesPerRow(plane), bytes);
      }
    };
    int next = 0;
    for (const auto& [first, end] : rows) {
      copy(next, std::clamp(first, next, height));
      next = std::clamp(end, next, height);
    }
    copy(next, height);
  }
}

std::string PixelFormatName(PixelFormat format) {
  const uint32_t code = static_cast<uint32_t>(format);
  if (code == 0) return "unknown";
  return std::string{static_cast<char>(code >> 24), static_cast<char>(code >> 16), static_cast<char>(code >> 8),
                     static_cast<char>(code)};
}

bool IsBiPlanarYCbCr(PixelFormat format) {
  switch (format) {
    case PixelFormat::YUV420BiPlanarVideoRange:
    case PixelFormat::YUV420BiPlanarFullRange:
    case PixelFormat::YUV422BiPlanarVideoRange:
    case PixelFormat::YUV422BiPlanarFullRange:
    case PixelFormat::YUV444BiPlanarVideoRange:
    case PixelFormat::YUV444BiPlanarFullRange: return true;
    default: return false;
  }
}

bool IsFullRange(PixelFormat format) {
  return format == PixelFormat::YUV420BiPlanarFullRange || format == PixelFormat::YUV422BiPlanarFullRange ||
         format == PixelFormat::YUV444BiPlanarFullRange || format == PixelFormat::BGRA;
}

size_t PlaneCountOf(PixelFormat format) {
  if (format == PixelFormat::BGRA) return 1;
  return IsBiPlanarYCbCr(format) ? 2 : 0;
}

int ChromaWidthDivisor(PixelFormat format) {
  switch (format) {
    case PixelFormat::YUV444BiPlanarVideoRange:
    case PixelFormat::YUV444BiPlanarFullRange: return 1;
    default: return 2;
  }
}

int ChromaHeightDivisor(PixelFormat format) {
  switch (format) {
    case PixelFormat::YUV420BiPlanarVideoRange:
    case PixelFormat::YUV420BiPlanarFullRange: return 2;
    default: return 1;
  }
}

size_t PixelBuffer::PlaneBytesPerSample(size_t index) const {
  if (format_ == PixelFormat::BGRA) return 4;
  return index == 0 ? 1 : 2;
}

// Lays out the planes of a new buffer (rows aligned to 64 bytes) and returns
// the bytes they need; the plane data pointers are offsets until placed.
size_t PixelBuffer::LayOut(std::array<size_t, 2>& offsets) {
  auto align = [](size_t n) { return (n + 63) & ~size_t{63}; };
  size_t total = 0;
  for (size_t i = 0; i < PlaneCountOf(format_); ++i) {
    PlaneLayout& plane = planes_[i];
    if (i == 0) {
      plane.width = width_;
      plane.height = height_;
    } else {
      plane.width = (width_ + ChromaWidthDivisor(format_) - 1) / ChromaWidthDivisor(format_);
      plane.height = (height_ + ChromaHeightDivisor(format_) - 1) / ChromaHeightDivisor(format_);
    }
    plane.bytesPerRow = align(static_cast<size_t>(plane.width) * PlaneBytesPerSample(i));
    offsets[i] = total;
    total += align(plane.bytesPerRow * static_cast<size_t>(plane.height));
  }
  return total;
}

// A buffer of the size and format with its planes laid out and `total`
// bytes to place them in; null for sizes or formats no buffer has.
std::shared_ptr<PixelBuffer> PixelBuffer::Unplaced(PixelFormat format, int width, int height,
                                                   std::array<size_t, 2>& offsets, size_t& total) {
  if (width <= 0 || height <= 0 || width > 16384 || height > 16384 || PlaneCountOf(format) == 0) return nullptr;
  std::shared_ptr<PixelBuffer> buffer(new PixelBuffer());
  buffer->format_ = format;
  buffer->width_ = width;
  buffer->height_ = height;
  total = buffer->LayOut(offsets);
  return buffer;
}

void PixelBuffer::Place(uint8_t* base, const std::array<size_t, 2>& offsets) {
  for (size_t i = 0; i < PlaneCountOf(format_); ++i) planes_[i].data = base + offsets[i];
}

std::shared_ptr<PixelBuffer> PixelBuffer::Create(PixelFormat format, int width, int height) {
  std::array<size_t, 2> offsets{};
  size_t total = 0;
  auto buffer = Unplaced(format, width, height, offsets, total);
  if (buffer == nullptr) return nullptr;
  buffer->owned_ = std::aligned_alloc(64, total);
  if (buffer->owned_ == nullptr) return nullptr;
  std::memset(buffer->owned_, 0, total);
  buffer->Place(static_cast<uint8_t*>(buffer->owned_), offsets);
  return buffer;
}

std::shared_ptr<PixelBuffer> PixelBuffer::CreateShared(PixelFormat format, int width, int height) {
  std::array<size_t, 2> offsets{};
  size_t total = 0;
  auto buffer = Unplaced(format, width, height, offsets, total);
  if (buffer == nullptr) return nullptr;
  const int id = shmget(IPC_PRIVATE, total, IPC_CREAT | 0600);
  if (id < 0) return Create(format, width, height);
  void* base = shmat(id, nullptr, 0);
  // Marked for removal at once: the segment goes with the last detach, also
  // when the process dies; on Linux it can still be attached until then.
  shmctl(id, IPC_RMID, nullptr);
  if (base == reinterpret_cast<void*>(-1)) return Create(format, width, height);
  buffer->sharedId_ = id;
  buffer->sharedBase_ = base;  // zero-filled by the system
  buffer->Place(static_cast<uint8_t*>(base), offsets);
  return buffer;
}

std::shared_ptr<PixelBuffer> PixelBuffer::Wrap(PixelFormat format, int width, int height,
                                               const std::array<PlaneLayout, 2>& planes,
                                               std::function<void()> release) {
  if (width <= 0 || height <= 0 || PlaneCountOf(format) == 0) {
    if (release) release();
    return nullptr;
  }
  std::shared_ptr<PixelBuffer> buffer(new PixelBuffer());
  buffer->format_ = format;
  buffer->width_ = width;
  buffer->height_ = height;
  buffer->planes_ = planes;
  buffer->release_ = std::move(release);
  return buffer;
}

PixelBuffer::~PixelBuffer() {
  if (release_) release_();
  std::free(owned_);
  if (sharedBase_ != nullptr) shmdt(sharedBase_);
}

}  // namespace ZolmarenScreen::Platform
