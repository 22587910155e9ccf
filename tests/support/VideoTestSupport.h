#pragma once
// Helpers for the codec tests: synthetic pictures, real bitstreams made
// through the codec layer, Annex-B assembly and picture comparison.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/PixelBuffer.h"
#include "platform/VideoCodec.h"

namespace ZolmarenScreen::Testing {

using Platform::PixelBuffer;
using Platform::PixelBufferRef;
using Platform::PixelFormat;

// A smooth, colourful picture with a box that moves with `frame`, in the
// given bi-planar video-range format.
inline PixelBufferRef MakeYCbCrPicture(PixelFormat format, int width, int height, int frame = 0) {
  PixelBufferRef image = PixelBuffer::Create(format, width, height);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = image->PlaneData(0) + size_t(y) * image->PlaneBytesPerRow(0);
    for (int x = 0; x < width; ++x) {
      int value = 40 + (x * 150) / width + (y * 40) / height;
      bool box = x >= 20 + frame * 4 && x < 80 + frame * 4 && y >= 30 && y < 90;
      row[x] = uint8_t(box ? 200 : value);
    }
  }
  for (int y = 0; y < image->PlaneHeight(1); ++y) {
    uint8_t* row = image->PlaneData(1) + size_t(y) * image->PlaneBytesPerRow(1);
    for (int x = 0; x < image->PlaneWidth(1); ++x) {
      row[2 * x] = uint8_t(64 + (x * 128) / image->PlaneWidth(1));
      row[2 * x + 1] = uint8_t(192 - (y * 128) / image->PlaneHeight(1));
    }
  }
  Platform::ColorAttachments& a = image->Attachments();
  a.primaries = a.transferFunction = a.yCbCrMatrix = "ITU_R_709_2";
  return image;
}

// A BGRA picture with gradients and a box.
inline PixelBufferRef MakeBGRAPicture(int width, int height, int frame = 0) {
  PixelBufferRef image = PixelBuffer::Create(PixelFormat::BGRA, width, height);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = image->PlaneData(0) + size_t(y) * image->PlaneBytesPerRow(0);
    for (int x = 0; x < width; ++x) {
      bool box = x >= 20 + frame * 4 && x < 80 + frame * 4 && y >= 30 && y < 90;
      row[4 * x + 0] = uint8_t(box ? 30 : (x * 255) / width);
      row[4 * x + 1] = uint8_t(box ? 220 : (y * 255) / height);
      row[4 * x + 2] = uint8_t(box ? 90 : ((x + y) * 255) / (width + height));
      row[4 * x + 3] = 255;
    }
  }
  return image;
}

struct EncodedUnit {
  std::vector<uint8_t> annexB;  // parameter sets in front of key frames
  bool keyFrame = false;
  Platform::VideoFormatDescription::Ref format;
};

// Annex-B bytes of one session output; key frames get their parameter sets.
inline std::vector<uint8_t> ToAnnexB(const Platform::EncodedVideoSample& sample, bool withParameterSets) {
  std::vector<uint8_t> out;
  const uint8_t startCode[4] = {0, 0, 0, 1};
  if (withParameterSets && sample.format) {
    size_t count = 0;
    sample.format->ParameterSetCount(&count);
    for (size_t i = 0; i < count; ++i) {
      std::vector<uint8_t> set;
      sample.format->ParameterSetAtIndex(i, &set);
      out.insert(out.end(), startCode, startCode + 4);
      out.insert(out.end(), set.begin(), set.end());
    }
  }
  size_t at = 0;
  while (at + 4 <= sample.data.size()) {
    size_t n = (size_t(sample.data[at]) << 24) | (size_t(sample.data[at + 1]) << 16) |
               (size_t(sample.data[at + 2]) << 8) | sample.data[at + 3];
    at += 4;
    if (n == 0 || at + n > sample.data.size()) break;
    out.insert(out.end(), startCode, startCode + 4);
    out.insert(out.end(), sample.data.begin() + long(at), sample.data.begin() + long(at + n));
    at += n;
  }
  return out;
}

// A compression session of `codec` at width x height taking `format`, whose
// samples go into `samples`; null when it cannot be made.
inline Platform::CompressionSession::Ref CollectingSession(uint32_t codec, int width, int height, PixelFormat format,
                                                           std::vector<Platform::EncodedVideoSample>& samples) {
  Platform::CompressionSessionSpec spec;
  spec.width = width;
  spec.height = height;
  spec.codec = codec;
  spec.sourcePixelFormat = format;
  Platform::CompressionSession::Ref session;
  auto handler = [&samples](Platform::VideoStatus status, const Platform::EncodedVideoSample* sample,
                            Platform::VideoFrameReference) {
    if (status == Platform::kVideoNoErr && sample != nullptr) samples.push_back(*sample);
  };
  if (Platform::CompressionSession::Create(spec, handler, &session) != Platform::kVideoNoErr) return nullptr;
  return session;
}

// Encodes `pictures` through a compression session set up as the encoders
// set theirs up; returns the access units in Annex-B form.
inline std::vector<EncodedUnit> EncodeThroughLayer(uint32_t codec, const std::vector<PixelBufferRef>& pictures,
                                                   int64_t bitrate = 2000000) {
  std::vector<EncodedUnit> units;
  if (pictures.empty()) return units;
  Platform::CompressionSessionSpec spec;
  spec.width = pictures[0]->Width();
  spec.height = pictures[0]->Height();
  spec.codec = codec;
  spec.requireHardwareEncoder = true;
  spec.sourcePixelFormat = pictures[0]->Format();
  Platform::CompressionSession::Ref session;
  auto handler = [&units](Platform::VideoStatus status, const Platform::EncodedVideoSample* sample,
                          Platform::VideoFrameReference) {
    if (status != Platform::kVideoNoErr || !sample) return;
    bool key = !sample->attachments.empty() && !sample->attachments[0].notSync;
    units.push_back({ToAnnexB(*sample, key), key, sample->format});
  };
  if (Platform::CompressionSession::Create(spec, handler, &session) != Platform::kVideoNoErr) return units;
  using Platform::CompressionProperty;
  session->SetProperty(CompressionProperty::RealTime, true);
  session->SetProperty(CompressionProperty::AllowFrameReordering, false);
  session->SetProperty(CompressionProperty::PrioritizeEncodingSpeedOverQuality, true);
  session->SetProperty(CompressionProperty::ColorPrimaries, std::string("ITU_R_709_2"));
  session->SetProperty(CompressionProperty::TransferFunction, std::string("ITU_R_709_2"));
  session->SetProperty(CompressionProperty::YCbCrMatrix, std::string("ITU_R_709_2"));
  if (Platform::ChromaWidthDivisor(spec.sourcePixelFormat) == 2 &&
      Platform::ChromaHeightDivisor(spec.sourcePixelFormat) == 2) {
    session->SetProperty(CompressionProperty::ProfileLevel,
                         std::string(codec == Platform::kVideoCodecHEVC ? "HEVC_Main_AutoLevel" : "H264_Main_AutoLevel"));
  }
  session->SetProperty(CompressionProperty::ExpectedFrameRate, 30.0);
  session->SetProperty(CompressionProperty::AverageBitRate, bitrate);
  if (session->PrepareToEncodeFrames() != Platform::kVideoNoErr) return units;
  for (size_t i = 0; i < pictures.size(); ++i) {
    Platform::EncodeFrameOptions options;
    options.forceKeyFrame = i == 0;
    session->EncodeFrame(pictures[i], int64_t(i) * 33333, 33333, &options, uint64_t(i));
  }
  session->CompleteFrames();
  session->Invalidate();
  return units;
}

inline double Psnr(double squaredErrorSum, size_t count) {
  if (count == 0) return 0;
  double mse = squaredErrorSum / double(count);
  return mse <= 1e-9 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// PSNR over every sample of both planes of two bi-planar pictures.
inline double YCbCrPsnr(const PixelBuffer& a, const PixelBuffer& b) {
  double sum = 0;
  size_t count = 0;
  for (size_t p = 0; p < 2; ++p) {
    size_t rowBytes = size_t(a.PlaneWidth(p)) * a.PlaneBytesPerSample(p);
    for (int y = 0; y < a.PlaneHeight(p); ++y) {
      const uint8_t* ra = a.PlaneData(p) + size_t(y) * a.PlaneBytesPerRow(p);
      const uint8_t* rb = b.PlaneData(p) + size_t(y) * b.PlaneBytesPerRow(p);
      for (size_t x = 0; x < rowBytes; ++x) {
        double d = double(ra[x]) - double(rb[x]);
        sum += d * d;
        ++count;
      }
    }
  }
  return Psnr(sum, count);
}

// Every sample of every plane the same (the padding at the rows' ends aside).
inline bool SamePixels(const PixelBuffer& a, const PixelBuffer& b) {
  if (a.Format() != b.Format() || a.Width() != b.Width() || a.Height() != b.Height()) return false;
  for (size_t plane = 0; plane < a.PlaneCount(); ++plane) {
    const size_t bytes = size_t(a.PlaneWidth(plane)) * a.PlaneBytesPerSample(plane);
    for (int y = 0; y < a.PlaneHeight(plane); ++y) {
      if (std::memcmp(a.PlaneData(plane) + size_t(y) * a.PlaneBytesPerRow(plane),
                      b.PlaneData(plane) + size_t(y) * b.PlaneBytesPerRow(plane), bytes) != 0) {
        return false;
      }
    }
  }
  return true;
}

// PSNR over the colour channels of two BGRA pictures.
inline double BGRAPsnr(const PixelBuffer& a, const PixelBuffer& b) {
  double sum = 0;
  size_t count = 0;
  for (int y = 0; y < a.Height(); ++y) {
    const uint8_t* ra = a.PlaneData(0) + size_t(y) * a.PlaneBytesPerRow(0);
    const uint8_t* rb = b.PlaneData(0) + size_t(y) * b.PlaneBytesPerRow(0);
    for (int x = 0; x < a.Width(); ++x) {
      for (int c = 0; c < 3; ++c) {
        double d = double(ra[4 * x + c]) - double(rb[4 * x + c]);
        sum += d * d;
        ++count;
      }
    }
  }
  return Psnr(sum, count);
}

// MSB-first bit writer for hand-made parameter sets.
class BitWriter {
 public:
  void Bits(uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) Bit((value >> i) & 1);
  }
  void Ue(uint32_t value) {
    uint64_t v = uint64_t(value) + 1;
    int length = 0;
    while ((v >> length) > 1) ++length;
    Bits(0, length);
    for (int i = length; i >= 0; --i) Bit(uint32_t(v >> i) & 1);
  }
  // Stop bit and padding.
  std::vector<uint8_t> Finish() {
    Bit(1);
    while (bits_ % 8) Bit(0);
    return bytes_;
  }

 private:
  void Bit(uint32_t bit) {
    if (bits_ % 8 == 0) bytes_.push_back(0);
    if (bit) bytes_.back() |= uint8_t(0x80 >> (bits_ % 8));
    ++bits_;
  }
  std::vector<uint8_t> bytes_;
  size_t bits_ = 0;
};

// Inserts emulation-prevention bytes: 00 00 0x (x <= 3) becomes 00 00 03 0x.
inline std::vector<uint8_t> AddEmulationPrevention(const std::vector<uint8_t>& rbsp) {
  std::vector<uint8_t> out;
  int zeros = 0;
  for (uint8_t byte : rbsp) {
    if (zeros >= 2 && byte <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  return out;
}

}  // namespace ZolmarenScreen::Testing
