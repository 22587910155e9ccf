// H.264 on libx264 itself: the real-time set-up the sessions always had (zero
// latency, no frame reordering, no look-ahead, a few slice threads), and what
// libavcodec cannot pass on: which macroblocks did not change since the
// previous frame, so that x264 does not analyse them again.

#include <algorithm>
#include <cstring>
#include <thread>

extern "C" {
#include <x264.h>
}

#include "platform/linux/VideoEncoderBackend.h"

namespace ZolmarenScreen::Platform {

namespace {

int CspFor(PixelFormat format) {
  switch (ChromaWidthDivisor(format) * 10 + ChromaHeightDivisor(format)) {
    case 22: return X264_CSP_NV12;
    case 21: return X264_CSP_NV16;
    default: return X264_CSP_I444;  // x264 takes no interleaved 4:4:4
  }
}

class X264Encoder final : public VideoEncoderBackend {
 public:
  explicit X264Encoder(const VideoEncoderSettings& settings) : settings_(settings) {}
  ~X264Encoder() override {
    if (encoder_ != nullptr) x264_encoder_close(encoder_);
  }

  VideoStatus Open() {
    x264_param_t p;
    if (x264_param_default_preset(&p, settings_.speed ? "ultrafast" : "veryfast", "zerolatency") < 0)
      return kVideoEncoderMalfunctionErr;
    p.i_log_level = X264_LOG_ERROR;
    p.i_width = settings_.width;
    p.i_height = settings_.height;
    p.i_csp = CspFor(settings_.sourceFormat);
    p.i_bitdepth = 8;
    p.i_fps_num = uint32_t(settings_.rate);
    p.i_fps_den = 1;
    p.i_timebase_num = 1;
    p.i_timebase_den = uint32_t(settings_.rate);
    // Rate control counts frames at the expected rate; capture timestamps
    // are irregular and would otherwise starve or flood frames.
    p.b_vfr_input = 0;
    p.i_keyint_max = settings_.keyFrameInterval > 0 ? settings_.keyFrameInterval : 100000;
    p.i_bframe = 0;  // outputs must never wait for later frames
    p.rc.i_lookahead = 0;
    p.i_sync_lookahead = 0;
    p.b_repeat_headers = 1;
    p.b_annexb = 1;
    // CAVLC: on a screen moving throughout (1080p60 at the full rate) the
    // arithmetic coder took about a quarter of x264's time, a frame's wall
    // time 15 ms against 11 with four slices. Without it x264 names its
    // stream Constrained Baseline, which is also a Main stream: the sequence
    // parameters are relabelled Main (Collect) where Main was asked for.
    p.b_cabac = 0;
    // Slices of one frame on several threads: frame threads would hold
    // frames back. A few slices, not x264's one and a half per processor: a
    // frame is done when its slowest slice is, and on a busy machine twelve
    // threads waited on each frame took a third longer than four (1080p60:
    // 27 ms against 20 ms a frame, 35 against 45 frames a second through).
    p.b_sliced_threads = 1;
    p.i_threads = int(std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u));
    p.analyse.b_mb_info = 1;
    p.vui.b_fullrange = IsFullRange(settings_.sourceFormat) ? 1 : 0;
    if (settings_.bt709Primaries) p.vui.i_colorprim = 1;
    if (settings_.bt709Transfer) p.vui.i_transfer = 1;
    if (settings_.bt709Matrix) p.vui.i_colmatrix = 1;
    if (settings_.bitRate > 0) {
      p.rc.i_rc_method = X264_RC_ABR;
      p.rc.i_bitrate = int(std::clamp<int64_t>(settings_.bitRate / 1000, 1, INT32_MAX));
    } else if (settings_.rateFactor >= 0) {
      p.rc.i_rc_method = X264_RC_CRF;
      p.rc.f_rf_constant = float(settings_.rateFactor);
    }
    if (settings_.maxRate > 0) {
      // A buffer of two frames' share, filled at the limit less those two
      // frames: any second's bytes stay within the limit (a second holds at
      // most the buffer and the fill). With one frame's share split over the
      // slices, a screen moving throughout spent three quarters of the
      // average rate at 0.6 dB less.
      const int64_t buffer = std::min(2 * settings_.bufferBits, settings_.maxRate / 2);
      p.rc.i_vbv_max_bitrate = int(std::clamp<int64_t>((settings_.maxRate - buffer) / 1000, 1, INT32_MAX));
      p.rc.i_vbv_buffer_size = int(std::clamp<int64_t>(buffer / 1000, 1, INT32_MAX));
    }
    if (settings_.minQP) p.rc.i_qp_min = *settings_.minQP;
    if (settings_.maxQP) p.rc.i_qp_max = *settings_.maxQP;
    if (settings_.mainProfile && x264_param_apply_profile(&p, "main") < 0) return kVideoEncoderMalfunctionErr;
    encoder_ = x264_encoder_open(&p);
    if (encoder_ == nullptr) return kVideoEncoderMalfunctionErr;
    mbWidth_ = (settings_.width + 15) / 16;
    mbHeight_ = (settings_.height + 15) / 16;
    return kVideoNoErr;
  }

  bool Encode(const PixelBuffer& image, int64_t sequence, bool forceKeyFrame,
              const std::vector<std::pair<int, int>>* changedRows, std::vector<EncodedAccessUnit>& out) override {
    x264_picture_t picture;
    x264_picture_init(&picture);
    picture.i_pts = sequence;
    picture.i_type = forceKeyFrame ? X264_TYPE_IDR : X264_TYPE_AUTO;
    picture.img.i_csp = CspFor(settings_.sourceFormat);
    picture.img.plane[0] = image.PlaneData(0);
    picture.img.i_stride[0] = int(image.PlaneBytesPerRow(0));
    if (picture.img.i_csp == X264_CSP_I444) {
      const size_t size = size_t(settings_.width) * size_t(settings_.height);
      for (auto& plane : chroma_) plane.resize(size);
      DeinterleaveCbCr(image.PlaneData(1), image.PlaneBytesPerRow(1), chroma_[0].data(), size_t(settings_.width),
                       chroma_[1].data(), size_t(settings_.width), settings_.width, settings_.height);
      picture.img.i_plane = 3;
      for (int plane = 1; plane < 3; ++plane) {
        picture.img.plane[plane] = chroma_[plane - 1].data();
        picture.img.i_stride[plane] = settings_.width;
      }
    } else {
      picture.img.i_plane = 2;
      picture.img.plane[1] = image.PlaneData(1);
      picture.img.i_stride[1] = int(image.PlaneBytesPerRow(1));
    }
    // Macroblocks in no changed row are the previous frame's. The encoder
    // reads the flags within the call (no look-ahead, no frame threads).
    if (changedRows != nullptr) {
      constantMacroblocks_.assign(size_t(mbWidth_) * size_t(mbHeight_), X264_MBINFO_CONSTANT);
      for (const auto& [first, end] : *changedRows) {
        const int top = std::clamp(first / 16, 0, mbHeight_);
        const int bottom = std::clamp((end + 15) / 16, top, mbHeight_);
        std::fill(constantMacroblocks_.begin() + ptrdiff_t(top) * mbWidth_,
                  constantMacroblocks_.begin() + ptrdiff_t(bottom) * mbWidth_, uint8_t(0));
      }
      picture.prop.mb_info = constantMacroblocks_.data();
    }
    return Collect(&picture, out);
  }

  bool Drain(std::vector<EncodedAccessUnit>& out) override {
    while (x264_encoder_delayed_frames(encoder_) > 0) {
      if (!Collect(nullptr, out)) return false;
    }
    return true;
  }

  void SetBitRate(int64_t bitsPerSecond) override {
    x264_param_t p;
    x264_encoder_parameters(encoder_, &p);
    const int kbits = int(std::clamp<int64_t>(bitsPerSecond / 1000, 1, INT32_MAX));
    if (p.rc.i_rc_method != X264_RC_ABR || p.rc.i_bitrate == kbits) return;
    p.rc.i_bitrate = kbits;
    x264_encoder_reconfig(encoder_, &p);
  }

 private:
  bool Collect(x264_picture_t* picture, std::vector<EncodedAccessUnit>& out) {
    x264_nal_t* units = nullptr;
    int count = 0;
    x264_picture_t encoded;
    const int bytes = x264_encoder_encode(encoder_, &units, &count, picture, &encoded);
    if (bytes < 0) return false;
    if (bytes == 0 || count == 0) return true;
    // The units of one frame lie one after another.
    EncodedAccessUnit unit;
    unit.sequence = encoded.i_pts;
    unit.key = encoded.b_keyframe != 0;
    unit.annexB.assign(units[0].p_payload, units[0].p_payload + bytes);
    if (settings_.mainProfile) {
      for (int i = 0; i < count; ++i) {
        if (units[i].i_type == NAL_SPS) LabelMain(unit.annexB, size_t(units[i].p_payload - units[0].p_payload));
      }
    }
    out.push_back(std::move(unit));
    return true;
  }

  // The sequence parameters at `offset` (start code first) name the Main
  // profile instead of Constrained Baseline: x264 uses nothing of Baseline
  // that Main lacks (it says so itself with constraint_set1), so the stream
  // is Main as it stands. One byte, never zero, so no emulation changes.
  static void LabelMain(std::vector<uint8_t>& annexB, size_t offset) {
    size_t at = offset;
    while (at < annexB.size() && annexB[at] == 0) ++at;
    // The start code's 1, the unit's header, then profile_idc.
    if (at + 2 < annexB.size() && annexB[at] == 1 && annexB[at + 2] == kProfileBaseline) {
      annexB[at + 2] = kProfileMain;
    }
  }

  static constexpr uint8_t kProfileBaseline = 66;
  static constexpr uint8_t kProfileMain = 77;

  VideoEncoderSettings settings_;
  x264_t* encoder_ = nullptr;
  int mbWidth_ = 0;
  int mbHeight_ = 0;
  std::vector<uint8_t> constantMacroblocks_;
  std::vector<uint8_t> chroma_[2];
};

}  // namespace

std::unique_ptr<VideoEncoderBackend> OpenX264Encoder(const VideoEncoderSettings& settings, VideoStatus* status) {
  auto encoder = std::make_unique<X264Encoder>(settings);
  *status = encoder->Open();
  if (*status != kVideoNoErr) return nullptr;
  return encoder;
}

}  // namespace ZolmarenScreen::Platform
