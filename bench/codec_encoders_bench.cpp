// The media layer's sender side:
//  - the colour converter, BGRA to 4:2:0, 4:2:2 and 4:4:4 at 1920x1080 and
//    3840x2160, in GB/s of BGRA input, against memcpy of the same bytes (the
//    floor: the converter must at least read them) and against libswscale's
//    own BGRA to bi-planar conversion; the converter as the encoders use it
//    (its bands on the caller and its helper threads), then its arithmetic
//    alone on one thread for each instruction-set path;
//  - encoder frames per second at 1920x1080 for each codec and chroma, from
//    BGRA captures (4:2:2, 4:4:4) or 4:2:0 captures, through MacH264Encoder
//    and MacH265Encoder;
//  - the local capability probe, cold and cached.
// Usage: zmb_codec_encoders [--quick] [--converter]  (--converter: the converter only)
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/PixelBuffer.h"
#include "platform/VideoScale.h"
#include "platform/WorkerGroup.h"
#include "sharescreen/ShareScreenVideoCapabilities.h"
#include "sharescreen/mac/MacH264Encoder.h"
#include "sharescreen/mac/MacH265Encoder.h"
#include "sharescreen/mac/MacVideoFormat.h"
#include "sharescreen/mac/MacVideoScaler.h"
#include "platform/YCbCrConversion.h"

using namespace ZolmarenScreen;
using namespace ZolmarenScreen::ShareScreen;
using Platform::PixelBuffer;
using Platform::PixelBufferRef;
using Platform::PixelFormat;

namespace {

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

PixelBufferRef BGRA(int width, int height, int frame = 0) {
  PixelBufferRef image = PixelBuffer::Create(PixelFormat::BGRA, width, height);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = image->PlaneData(0) + size_t(y) * image->PlaneBytesPerRow(0);
    for (int x = 0; x < width; ++x) {
      row[4 * x] = uint8_t(x + frame * 3);
      row[4 * x + 1] = uint8_t(y * 2);
      row[4 * x + 2] = uint8_t((x ^ y) + frame);
      row[4 * x + 3] = 255;
    }
  }
  return image;
}

// Best time per run over `runs` runs of `work`.
template <typename Work>
double BestSeconds(int runs, Work&& work) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    work();
    best = std::min(best, Seconds(start));
  }
  return best;
}

// The converter's values against its formulas computed plainly, one sample
// at a time, on this build's optimised code.
bool ConverterExact(uint32_t code) {
  PixelBufferRef source = BGRA(512, 64, 5);
  MacVideoScaler scaler;
  PixelBufferRef out = scaler.Convert(source, 512, 64, code);
  if (!out) return false;
  int sx = Platform::ChromaWidthDivisor(out->Format()), sy = Platform::ChromaHeightDivisor(out->Format());
  volatile float inverse = 1.0f / float(sx * sy);
  for (int cy = 0; cy < out->PlaneHeight(1); ++cy) {
    for (int cx = 0; cx < out->PlaneWidth(1); ++cx) {
      float r = 0, g = 0, b = 0;
      for (int dy = 0; dy < sy; ++dy) {
        for (int dx = 0; dx < sx; ++dx) {
          int x = cx * sx + dx, y = cy * sy + dy;
          const uint8_t* p = source->PlaneData(0) + size_t(y) * source->PlaneBytesPerRow(0) + 4 * size_t(x);
          volatile float pb = float(p[0]) / 255.0f, pg = float(p[1]) / 255.0f, pr = float(p[2]) / 255.0f;
          volatile float weighted = 0.2126f * pr;
          weighted = weighted + 0.7152f * pg;
          weighted = weighted + 0.0722f * pb;
          volatile float luma = 16.0f + 219.0f * weighted;
          if (out->PlaneData(0)[size_t(y) * out->PlaneBytesPerRow(0) + size_t(x)] != uint8_t(int(luma + 0.5f))) {
            return false;
          }
          volatile float tb = pb * inverse, tg = pg * inverse, tr = pr * inverse;
          b += tb;
          g += tg;
          r += tr;
        }
      }
      volatile float cb1 = -0.1145721f * r, cb2 = 0.3854279f * g, cb3 = 0.5f * b;
      volatile float cbSum = cb1 - cb2;
      cbSum = cbSum + cb3;
      volatile float cb = 128.0f + 224.0f * cbSum;
      volatile float cr1 = 0.5f * r, cr2 = 0.4541529f * g, cr3 = 0.0458471f * b;
      volatile float crSum = cr1 - cr2;
      crSum = crSum - cr3;
      volatile float cr = 128.0f + 224.0f * crSum;
      const uint8_t* c = out->PlaneData(1) + size_t(cy) * out->PlaneBytesPerRow(1) + 2 * size_t(cx);
      if (c[0] != uint8_t(int(cb + 0.5f)) || c[1] != uint8_t(int(cr + 0.5f))) return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false, converterOnly = false;
  for (int i = 1; i < argc; ++i) {
    quick = quick || std::strcmp(argv[i], "--quick") == 0;
    converterOnly = converterOnly || std::strcmp(argv[i], "--converter") == 0;
  }
  const int runs = quick ? 3 : 20;

  for (const char* name : {"420v", "422v", "444v"}) {
    uint32_t code = (uint32_t(uint8_t(name[0])) << 24) | (uint32_t(uint8_t(name[1])) << 16) |
                    (uint32_t(uint8_t(name[2])) << 8) | uint32_t(uint8_t(name[3]));
    std::printf("converter %s exact on this build: %s\n", name, ConverterExact(code) ? "YES" : "NO");
  }
  std::printf("Converter (GB/s of BGRA input; ratio = time / memcpy time of the same bytes, target <= 2.00)\n");
  std::printf("  'ours' is MacVideoScaler::Convert (the caller and %zu helper threads); the last columns are the\n"
              "  arithmetic alone on one thread, per instruction-set path (n/s: not supported by this machine).\n",
              Platform::DefaultHelperCount());
  std::printf("%-10s %-5s | %8s %8s %8s | %7s %10s | %9s %9s %9s\n", "size", "out", "memcpy", "ours", "swscale",
              "vs copy", "vs swscale", "1t AVX512", "1t AVX2", "1t scalar");
  for (auto [w, h] : {std::pair{1920, 1080}, std::pair{3840, 2160}}) {
    PixelBufferRef source = BGRA(w, h);
    const double bytes = double(source->PlaneBytesPerRow(0)) * h;
    std::vector<uint8_t> copy(static_cast<size_t>(bytes));
    double copySeconds = BestSeconds(runs, [&] { std::memcpy(copy.data(), source->PlaneData(0), size_t(bytes)); });
    for (const char* name : {"420v", "422v", "444v"}) {
      const uint32_t code = (uint32_t(uint8_t(name[0])) << 24) | (uint32_t(uint8_t(name[1])) << 16) |
                            (uint32_t(uint8_t(name[2])) << 8) | uint32_t(uint8_t(name[3]));
      MacVideoScaler scaler;
      PixelBufferRef out;
      double ours = BestSeconds(runs, [&] { out = scaler.Convert(source, uint32_t(w), uint32_t(h), code); });
      PixelBufferRef reference = PixelBuffer::Create(PixelFormat(code), w, h);
      bool swsWorks = Platform::ConvertPixelBuffer(*source, *reference);
      double sws = swsWorks ? BestSeconds(runs, [&] { Platform::ConvertPixelBuffer(*source, *reference); }) : 0;
      std::string paths;
      using Platform::ConversionPath;
      for (auto path : {ConversionPath::Avx512, ConversionPath::Avx2, ConversionPath::Portable}) {
        PixelBufferRef single = PixelBuffer::Create(PixelFormat(code), w, h);
        char figure[16] = "n/s";
        if (Platform::ConvertBGRAToYCbCr(path, *source, *single)) {
          const int pathRuns = path == ConversionPath::Portable ? std::min(runs, 3) : runs;
          double seconds = BestSeconds(pathRuns, [&] { Platform::ConvertBGRAToYCbCr(path, *source, *single); });
          std::snprintf(figure, sizeof figure, "%.2f", seconds / copySeconds);
        }
        char column[24];
        std::snprintf(column, sizeof column, " %9s", figure);
        paths += column;
      }
      char swsFigure[16] = "n/a", swsRatio[16] = "n/a";
      if (swsWorks) {
        std::snprintf(swsFigure, sizeof swsFigure, "%.2f", bytes / sws / 1e9);
        std::snprintf(swsRatio, sizeof swsRatio, "%.2f", ours / sws);
      }
      std::printf("%4dx%-5d %-5s | %8.2f %8.2f %8s | %7.2f %10s |%s\n", w, h, name, bytes / copySeconds / 1e9,
                  bytes / ours / 1e9, swsFigure, ours / copySeconds, swsRatio, paths.c_str());
    }
  }
  std::printf("  (libswscale has no NV16 output: no 4:2:2 figure.)\n");

  if (converterOnly) return 0;

  std::printf("\nEncoders at 1920x1080, 60 fps settings, 20 Mbit/s (frames per second)\n");
  const int frames = quick ? 10 : 60;
  std::vector<PixelBufferRef> bgra;
  for (int i = 0; i < 4; ++i) bgra.push_back(BGRA(1920, 1080, i));
  std::vector<PixelBufferRef> yuv420;
  for (int i = 0; i < 4; ++i) {
    PixelBufferRef p = PixelBuffer::Create(PixelFormat::YUV420BiPlanarFullRange, 1920, 1080);
    Platform::ConvertPixelBuffer(*bgra[size_t(i)], *p);
    yuv420.push_back(p);
  }
  for (bool hevc : {true, false}) {
    for (const std::string chroma : {"420", "422", "444"}) {
      const std::string profile = VideoProfileForCodecChroma(hevc ? "h265" : "h264", chroma);
      size_t delivered = 0;
      auto handler = [&delivered](MacEncodedFrame) { ++delivered; };
      MacH265Encoder h265;
      MacH264Encoder h264;
      h265.SetFrameHandler(handler);
      h264.SetFrameHandler(handler);
      bool started = hevc ? h265.Start(1920, 1080, 60, 20000000, 0.7f, 0, 0, profile, chroma)
                          : h264.Start(1920, 1080, 60, 20000000, 0.7f, 0, 0, profile, chroma);
      if (!started) {
        std::printf("%-5s %s: start failed\n", hevc ? "HEVC" : "H264", chroma.c_str());
        continue;
      }
      const auto& inputs = chroma == "420" ? yuv420 : bgra;
      auto start = Clock::now();
      for (int i = 0; i < frames; ++i) {
        const PixelBufferRef& input = inputs[size_t(i) % inputs.size()];
        hevc ? h265.Encode(input, uint64_t(i)) : h264.Encode(input, uint64_t(i));
      }
      hevc ? h265.Stop() : h264.Stop();
      double seconds = Seconds(start);
      std::printf("%-5s %-4s %-10s %7.1f frames/s (%zu frames out)\n", hevc ? "HEVC" : "H264", chroma.c_str(),
                  profile.c_str(), frames / seconds, delivered);
    }
  }

  std::printf("\nCapability probe, encode, 1920x1080 display, every chroma\n");
  Detail::ClearProbeCacheForTesting();
  auto probe = [] {
    return ProbeLocalVideoCapabilities(VideoCapabilityDirection::Encode, VideoNegotiationOperation::Extend, 1920, 1080,
                                       0, 0, 1.0f, 1, true, "444");
  };
  auto start = Clock::now();
  size_t formats = probe().formats.size();
  double cold = Seconds(start);
  start = Clock::now();
  probe();
  double cached = Seconds(start);
  std::printf("cold %.3f s (%zu formats), cached %.6f s, ratio %.0fx\n", cold, formats, cached, cold / cached);
  return 0;
}
