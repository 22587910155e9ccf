// Encode and decode frames per second through the codec layer against the
// ffmpeg command line doing the same work with the same encoder settings on
// the same frames: the layer should add nothing measurable.
//
// The command line's figure is (time for N frames - time for 1 frame) / (N - 1),
// which removes its start-up and encoder set-up; the layer is timed around
// its per-frame calls only. H.264 4:2:0 is decoded a second time into 'BGRA',
// the receiver's pictures: frames a second and the process's CPU time a frame
// with the conversion, which runs on the decoder's own threads.
// Usage: zmb_codec_layer [--quick]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "platform/VideoCodec.h"

using namespace ZolmarenScreen;
using Platform::PixelBufferRef;
using Platform::PixelFormat;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

PixelBufferRef Picture(PixelFormat format, int width, int height, int frame) {
  PixelBufferRef image = Platform::PixelBuffer::Create(format, width, height);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = image->PlaneData(0) + size_t(y) * image->PlaneBytesPerRow(0);
    for (int x = 0; x < width; ++x) row[x] = uint8_t(16 + ((x + frame * 8) ^ y) % 200);
  }
  for (int y = 0; y < image->PlaneHeight(1); ++y) {
    uint8_t* row = image->PlaneData(1) + size_t(y) * image->PlaneBytesPerRow(1);
    for (int x = 0; x < image->PlaneWidth(1); ++x) {
      row[2 * x] = uint8_t(64 + (x + frame) % 128);
      row[2 * x + 1] = uint8_t(64 + (y * 3) % 128);
    }
  }
  return image;
}

// The frame as the encoder takes it: NV12 for x264 at 4:2:0, planar otherwise.
void WriteRaw(std::ofstream& out, const PixelBufferRef& image, bool planar) {
  for (int y = 0; y < image->Height(); ++y) {
    out.write(reinterpret_cast<const char*>(image->PlaneData(0) + size_t(y) * image->PlaneBytesPerRow(0)),
              image->Width());
  }
  int cw = image->PlaneWidth(1), ch = image->PlaneHeight(1);
  if (!planar) {
    for (int y = 0; y < ch; ++y) {
      out.write(reinterpret_cast<const char*>(image->PlaneData(1) + size_t(y) * image->PlaneBytesPerRow(1)), cw * 2);
    }
    return;
  }
  std::vector<char> plane(size_t(cw) * size_t(ch));
  for (int c = 0; c < 2; ++c) {
    for (int y = 0; y < ch; ++y) {
      const uint8_t* row = image->PlaneData(1) + size_t(y) * image->PlaneBytesPerRow(1);
      for (int x = 0; x < cw; ++x) plane[size_t(y) * size_t(cw) + size_t(x)] = char(row[2 * x + c]);
    }
    out.write(plane.data(), long(plane.size()));
  }
}

// The best of three runs: the machine is shared, the minimum is the cost.
double RunCommand(const std::string& command) {
  double best = -1;
  for (int run = 0; run < 3; ++run) {
    auto start = Clock::now();
    int status = std::system(command.c_str());
    double seconds = Seconds(start);
    if (status != 0) return -1;
    if (best < 0 || seconds < best) best = seconds;
  }
  return best;
}

struct Case {
  int width, height;
  bool hevc;
  bool full444;
  int frames;
};

Platform::CompressionSession::Ref MakeSession(const Case& c, PixelFormat format, int64_t bitrate,
                                              std::vector<Platform::EncodedVideoSample>& out) {
  Platform::CompressionSessionSpec spec{c.width, c.height, c.hevc ? Platform::kVideoCodecHEVC : Platform::kVideoCodecH264,
                                        true, format, true};
  Platform::CompressionSession::Ref session;
  Platform::CompressionSession::Create(
      spec,
      [&out](Platform::VideoStatus status, const Platform::EncodedVideoSample* sample, Platform::VideoFrameReference) {
        if (status == 0 && sample) out.push_back(*sample);
      },
      &session);
  if (!session) return nullptr;
  using Platform::CompressionProperty;
  session->SetProperty(CompressionProperty::RealTime, true);
  session->SetProperty(CompressionProperty::AllowFrameReordering, false);
  session->SetProperty(CompressionProperty::PrioritizeEncodingSpeedOverQuality, true);
  session->SetProperty(CompressionProperty::ExpectedFrameRate, 60.0);
  session->SetProperty(CompressionProperty::MaxKeyFrameInterval, int64_t(480));
  session->SetProperty(CompressionProperty::AverageBitRate, bitrate);
  if (!c.full444) {
    session->SetProperty(CompressionProperty::ProfileLevel,
                         std::string(c.hevc ? "HEVC_Main_AutoLevel" : "H264_Main_AutoLevel"));
  }
  if (session->PrepareToEncodeFrames() != 0) return nullptr;
  return session;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  bool haveFfmpeg = std::system("ffmpeg -hide_banner -version >/dev/null 2>&1") == 0;
  char pattern[] = "/tmp/zm-codec-bench-XXXXXX";
  const std::filesystem::path dir = mkdtemp(pattern);

  std::vector<Case> cases;
  for (auto [w, h, n] : {std::tuple{1280, 720, 60}, std::tuple{1920, 1080, 40}, std::tuple{3840, 2160, 12}}) {
    for (bool hevc : {false, true}) {
      for (bool full : {false, true}) cases.push_back({w, h, hevc, full, quick ? 4 : n});
    }
  }
  std::printf("%-10s %-5s %-4s | %10s %10s %7s | %10s %10s %7s | %10s %9s\n", "size", "codec", "cs", "enc layer",
              "enc ffmpeg", "ratio", "dec layer", "dec ffmpeg", "ratio", "dec BGRA", "CPU/frame");
  for (const Case& c : cases) {
    PixelFormat format = c.full444 ? PixelFormat::YUV444BiPlanarVideoRange : PixelFormat::YUV420BiPlanarVideoRange;
    int64_t bitrate = int64_t(c.width) * c.height * 12;  // ~11 Mbit/s at 720p
    std::vector<PixelBufferRef> pictures;
    for (int i = 0; i < c.frames; ++i) pictures.push_back(Picture(format, c.width, c.height, i));

    // Layer: encode, best of three sessions, as the command line gets.
    std::vector<Platform::EncodedVideoSample> samples;
    double layerEncode = 0;
    for (int run = 0; run < 3; ++run) {
      samples.clear();
      auto session = MakeSession(c, format, bitrate, samples);
      if (!session) {
        std::printf("session refused\n");
        return 1;
      }
      auto start = Clock::now();
      for (int i = 0; i < c.frames; ++i) {
        Platform::EncodeFrameOptions options{i == 0, std::nullopt};
        session->EncodeFrame(pictures[size_t(i)], i * 16667, 16667, &options, {});
      }
      session->CompleteFrames();
      layerEncode = std::max(layerEncode, c.frames / Seconds(start));
      session->Invalidate();
    }

    // Layer: decode what it made, best of three sessions.
    double layerDecode = 0;
    for (int run = 0; run < 3 && !samples.empty(); ++run) {
      Platform::DecompressionSession::Ref decoder;
      int decoded = 0;
      Platform::DecompressionSession::Create(
          samples.back().format, {true, format, true},
          [&decoded](Platform::VideoStatus status, const PixelBufferRef& image, int64_t, Platform::VideoFrameReference) {
            if (status == 0 && image) ++decoded;
          },
          &decoder);
      auto start = Clock::now();
      for (const auto& sample : samples) decoder->DecodeFrame(sample, {});
      decoder->WaitForAsynchronousFrames();
      layerDecode = std::max(layerDecode, decoded / Seconds(start));
      decoder->Invalidate();
    }

    // Layer: decode into 'BGRA', as the receiver does H.264 4:2:0; best of
    // three sessions, and the CPU time of that session.
    double bgraDecode = 0, bgraCpu = 0;
    for (int run = 0; run < 3 && !samples.empty() && !c.hevc && !c.full444; ++run) {
      Platform::DecompressionSession::Ref decoder;
      int decoded = 0;
      Platform::DecompressionSession::Create(
          samples.back().format, {true, PixelFormat::BGRA, true},
          [&decoded](Platform::VideoStatus status, const PixelBufferRef& image, int64_t, Platform::VideoFrameReference) {
            if (status == 0 && image) ++decoded;
          },
          &decoder);
      const double cpu = Bench::ProcessCpuSeconds();
      auto start = Clock::now();
      for (const auto& sample : samples) decoder->DecodeFrame(sample, {});
      decoder->WaitForAsynchronousFrames();
      const double rate = decoded / Seconds(start);
      if (rate > bgraDecode && decoded > 0) {
        bgraDecode = rate;
        bgraCpu = (Bench::ProcessCpuSeconds() - cpu) * 1000 / decoded;
      }
      decoder->Invalidate();
    }

    // ffmpeg: the same frames and settings.
    double ffmpegEncode = 0, ffmpegDecode = 0;
    if (haveFfmpeg) {
      bool planar = c.hevc || c.full444;
      const char* rawFormat = c.full444 ? "yuv444p" : (planar ? "yuv420p" : "nv12");
      std::filesystem::path raw = dir / "frames.yuv";
      {
        std::ofstream out(raw, std::ios::binary);
        for (const auto& p : pictures) WriteRaw(out, p, planar);
      }
      std::string common = std::string(c.hevc ? "-c:v libx265" : "-c:v libx264") +
                           " -preset ultrafast -tune zerolatency -forced-idr 1 -g 480 -bf 0 -b:v " +
                           std::to_string(bitrate) + (c.full444 ? "" : " -profile:v main") +
                           (c.hevc ? " -x265-params log-level=error:info=0:repeat-headers=1:rc-lookahead=0:"
                                     "bframes=0:frame-threads=1"
                                   : " -x264-params vfr-input=0:rc-lookahead=0:sync-lookahead=0:bframes=0:"
                                     "repeat-headers=1:cabac=1");
      std::filesystem::path stream = dir / (c.hevc ? "out.hevc" : "out.h264");
      auto encode = [&](int frames) {
        return RunCommand("ffmpeg -hide_banner -loglevel error -y -f rawvideo -pix_fmt " + std::string(rawFormat) +
                          " -s " + std::to_string(c.width) + "x" + std::to_string(c.height) + " -r 60 -i " +
                          raw.string() + " -frames:v " + std::to_string(frames) + " " + common + " -f " +
                          (c.hevc ? "hevc " : "h264 ") + stream.string());
      };
      auto decode = [&](int frames) {
        return RunCommand("ffmpeg -hide_banner -loglevel error -flags low_delay -thread_type slice -i " +
                          stream.string() + " -frames:v " + std::to_string(frames) + " -f null -");
      };
      double one = encode(1);
      double all = encode(c.frames);
      if (one > 0 && all > one) ffmpegEncode = (c.frames - 1) / (all - one);
      double dOne = decode(1);
      double dAll = decode(c.frames);
      if (dOne > 0 && dAll > dOne) ffmpegDecode = (c.frames - 1) / (dAll - dOne);
    }
    char size[32];
    std::snprintf(size, sizeof size, "%dx%d", c.width, c.height);
    std::printf("%-10s %-5s %-4s | %8.1f/s %8.1f/s %7.2f | %8.1f/s %8.1f/s %7.2f", size, c.hevc ? "HEVC" : "H264",
                c.full444 ? "444" : "420", layerEncode, ffmpegEncode,
                ffmpegEncode > 0 ? layerEncode / ffmpegEncode : 0.0, layerDecode, ffmpegDecode,
                ffmpegDecode > 0 ? layerDecode / ffmpegDecode : 0.0);
    if (bgraDecode > 0) std::printf(" | %8.1f/s %6.2f ms", bgraDecode, bgraCpu);
    std::printf("\n");
    std::fflush(stdout);
  }
  std::printf("ratio = layer / ffmpeg (1.00 = same speed; above 1 the layer is faster)\n");
  std::filesystem::remove_all(dir);
  return 0;
}
