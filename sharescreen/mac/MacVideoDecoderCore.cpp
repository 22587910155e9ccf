/*
 * Turns Annex-B access units into pictures through an H.264 or HEVC decompression session. Decode
 * splits each access unit, caches its parameter sets and repacks the slices with length prefixes.
 * A complete group of sets that is new or changed builds a format description, which must match
 * the expected profile and chroma at 8 bits, and then a session. Pictures come back through
 * OnOutput with the last stored size and the caller's timestamp. Cached sets, format and session
 * are dropped together when a rebuild fails or decoding stops.
 */
#include "sharescreen/mac/MacVideoDecoderCore.h"

#include "log/ZolmarenLog.h"
#include "sharescreen/mac/MacVideoFormat.h"

namespace ZolmarenScreen::ShareScreen::Detail {

using namespace Platform;

// The units point into data and copy nothing, so the buffer must outlive them. For 00 00 00 01 67
// AA 00 00 01 68 the H.264 result is a two-byte unit of type 7 (0x67 & 0x1F) and a one-byte unit
// of type 8. Input without a start code gives an empty list.
std::vector<Nalu> SplitAccessUnit(const uint8_t* data, size_t size, bool hevc) {
  std::vector<Nalu> units;
  if (!data) return units;
  size_t i = 0;
  size_t start = SIZE_MAX;
  auto finish = [&](size_t end) {
    // Bytes ahead of the first start code and the empty gap between two adjacent codes make no
    // unit, so each unit has at least the header byte read below.
    if (start == SIZE_MAX || end <= start) return;
    Nalu unit;
    unit.data = data + start;
    unit.size = end - start;
    unit.type = hevc ? (unit.data[0] >> 1) & 0x3F : unit.data[0] & 0x1F;
    units.push_back(unit);
  };
  while (i + 3 <= size) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      finish(i);
      i += 3;
      start = i;
    } else if (i + 4 <= size && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1) {
      // At 00 00 00 01 the three-byte test fails on the third zero, so this branch takes all four
      // bytes and the extra zero does not end up in the unit before.
      finish(i);
      i += 4;
      start = i;
    } else {
      ++i;
    }
  }
  finish(size);
  return units;
}

namespace {

bool IsTrue(const VideoPropertyValue& value) {
  const bool* flag = std::get_if<bool>(&value);
  return flag && *flag;
}

// The coded-slice types a stream may carry: TRAIL..RASL (0-9) and BLA..CRA
// (16-21). The reserved ones (10-15, 22-31) give no picture; they are dropped
// before they reach the decoder.
bool IsHevcSliceType(unsigned type) { return type <= 9 || (type >= 16 && type <= 21); }

// The prefix is four bytes, most significant first, matching the 4 given to the format
// description: a unit of 300 bytes is preceded by 00 00 01 2C.
void AppendLengthPrefixed(std::vector<uint8_t>& sample, const Nalu& unit) {
  size_t n = unit.size;
  sample.push_back(uint8_t(n >> 24));
  sample.push_back(uint8_t(n >> 16));
  sample.push_back(uint8_t(n >> 8));
  sample.push_back(uint8_t(n));
  sample.insert(sample.end(), unit.data, unit.data + n);
}

}  // namespace

uint32_t MacVideoDecoderCore::OutputPixelFormat() const {
  if (expectedChroma_ == "444") return FourCC("444v");
  if (expectedChroma_ == "422") return FourCC("422v");
  if (expectedChroma_ == "420" && !hevc_) return FourCC("BGRA");
  return FourCC("420v");
}

// Returns true when the session accepted the frame, which does not say that a picture was
// delivered. An access unit holding parameter sets alone can build the session and still return
// false.
bool MacVideoDecoderCore::Decode(const uint8_t* data, size_t size, uint32_t width, uint32_t height,
                                 uint64_t timestamp) {
  if (!data || size == 0) return false;
  std::vector<Nalu> units = SplitAccessUnit(data, size, hevc_);
  if (units.empty()) return false;

  bool changed = false;
  std::vector<uint8_t> sample;
  sample.reserve(size + 16);
  // Streams often repeat identical sets at key frames; comparing the bytes keeps such repeats from
  // tearing down a running session.
  auto cache = [&changed](std::vector<uint8_t>& slot, const Nalu& unit) {
    if (unit.size == 0) return;
    if (slot.size() == unit.size && std::equal(slot.begin(), slot.end(), unit.data)) return;
    slot.assign(unit.data, unit.data + unit.size);
    changed = true;
  };
  for (const Nalu& unit : units) {
    if (hevc_) {
      if (unit.type == 32) {
        cache(vps_, unit);
      } else if (unit.type == 33) {
        cache(sps_, unit);
      } else if (unit.type == 34) {
        cache(pps_, unit);
      } else if (IsHevcSliceType(unit.type)) {
        AppendLengthPrefixed(sample, unit);
      }
    } else {
      if (unit.type == 7) {
        cache(sps_, unit);
      } else if (unit.type == 8) {
        cache(pps_, unit);
      } else if (unit.type == 1 || unit.type == 5) {
        AppendLengthPrefixed(sample, unit);
      }
    }
  }

  bool complete = !sps_.empty() && !pps_.empty() && (!hevc_ || !vps_.empty());
  if (complete && (changed || !format_ || !session_)) {
    if (!CreateFormatDescription() || !CreateSession()) {
      // The sets that failed are forgotten with the session they would have
      // replaced, so no later unit of the new stream reaches a session made
      // for another one; the next complete set of parameter sets tries again.
      ForgetStream();
      return false;
    }
  }
  if (sample.empty() || !session_ || !format_) return false;

  // Stored before the submit because OnOutput reads both when the picture arrives, which can be
  // during DecodeFrame.
  width_.store(width);
  height_.store(height);
  EncodedVideoSample encoded;
  encoded.format = format_;
  encoded.data = std::move(sample);
  VideoStatus status = session_->DecodeFrame(encoded, VideoFrameReference(timestamp));
  return status == kVideoNoErr;
}

bool MacVideoDecoderCore::CreateFormatDescription() {
  VideoFormatDescription::Ref description;
  VideoStatus status =
      hevc_ ? VideoFormatDescription::CreateFromHEVCParameterSets({vps_, sps_, pps_}, 4, &description)
            : VideoFormatDescription::CreateFromH264ParameterSets({sps_, pps_}, 4, &description);
  if (status != kVideoNoErr || !description) {
    if (hevc_) {
      ZolmarenLog("[Zolmaren Screen][ShareScreen] create HEVC format description failed: %d", status);
    } else {
      ZolmarenLog("[Zolmaren Screen][ShareScreen] create H264 format description failed: %d", status);
    }
    return false;
  }
  MacVideoFormat actual = ParseMacVideoFormat(description);
  if (actual.codec == (hevc_ ? "h265" : "h264") && actual.profile == expectedProfile_ &&
      actual.chroma == expectedChroma_ && actual.bitDepth == 8) {
    format_ = description;
    return true;
  }
  if (hevc_) {
    // Kept through ForgetStream, so the caller can still ask for the reason after Decode has
    // returned false.
    creationFailed_ = true;
    creationStatus_ = kVideoDecoderBadDataErr;
    ZolmarenLog(
        "[Zolmaren Screen][ShareScreen] HEVC decoder format rejected actualProfile=%s expectedProfile=%s "
        "actualChroma=%s expectedChroma=%s actualBitDepth=%u",
        actual.profile, expectedProfile_, actual.chroma, expectedChroma_, actual.bitDepth);
  } else {
    ZolmarenLog(
        "[Zolmaren Screen][ShareScreen] H264 decoder format rejected actualProfile=%s expectedProfile=%s "
        "actualChroma=%s expectedChroma=%s actualBitDepth=%u",
        actual.profile, expectedProfile_, actual.chroma, expectedChroma_, actual.bitDepth);
  }
  return false;
}

// Reads format_, so a description must have been accepted first. session_ is set only after the
// checks pass; on failure it stays empty because the old session is released up front.
bool MacVideoDecoderCore::CreateSession() {
  if (hevc_) {
    creationFailed_ = false;
    creationStatus_ = 0;
  }
  ReleaseSession();
  bool requireHardware = hevc_ || requireHardware_;
  uint32_t pixelFormat = OutputPixelFormat();
  DecompressionSessionSpec spec;
  spec.requireHardwareDecoder = requireHardware;
  spec.destinationPixelFormat = PixelFormat(pixelFormat);
  spec.metalCompatible = true;
  DecompressionSession::Ref session;
  // The callback holds a bare this, so the session must be drained before the object goes;
  // ReleaseSession does that.
  VideoStatus status = DecompressionSession::Create(
      format_, spec,
      [this](VideoStatus s, const PixelBufferRef& image, int64_t, VideoFrameReference reference) {
        OnOutput(s, image, reference);
      },
      &session);
  if (status != kVideoNoErr || !session) {
    if (hevc_) {
      creationFailed_ = true;
      creationStatus_ = status;
      ZolmarenLog("[Zolmaren Screen][ShareScreen] create HEVC decoder failed: %d hardwareRequired=YES", status);
    } else {
      ZolmarenLog("[Zolmaren Screen][ShareScreen] create H264 decoder failed: %d", status);
    }
    return false;
  }
  if (hevc_) session->SetProperty(DecompressionProperty::RealTime, true);
  char c0 = char(pixelFormat >> 24), c1 = char(pixelFormat >> 16), c2 = char(pixelFormat >> 8), c3 = char(pixelFormat);
  // The spec asks for hardware, and the session is then asked what it really uses; a failed query
  // counts as software.
  if (requireHardware) {
    VideoPropertyValue hardware;
    bool usingHardware = session->CopyProperty(DecompressionProperty::UsingHardwareAcceleratedVideoDecoder, &hardware) ==
                             kVideoNoErr &&
                         IsTrue(hardware);
    if (!usingHardware) {
      if (hevc_) {
        creationFailed_ = true;
        creationStatus_ = kVideoDecoderUnsupportedDataFormatErr;
        ZolmarenLog(
            "[Zolmaren Screen][ShareScreen] HEVC hardware decoder unavailable; negotiated decoder stopped profile=%s "
            "chroma=%s",
            expectedProfile_, expectedChroma_);
      } else {
        ZolmarenLog("[Zolmaren Screen][ShareScreen] H264 hardware decoder unavailable; negotiated decoder stopped");
      }
      session->Invalidate();
      return false;
    }
  }
  session_ = session;
  if (hevc_) {
    ZolmarenLog(
        "[Zolmaren Screen][ShareScreen] HEVC decoder started hardware=YES realtime=YES profile=%s chroma=%s bitDepth=8 "
        "pixelFormat=%c%c%c%c",
        expectedProfile_, expectedChroma_, c0, c1, c2, c3);
  } else {
    ZolmarenLog(
        "[Zolmaren Screen][ShareScreen] H264 decoder started profile=%s chroma=%s bitDepth=8 pixelFormat=%c%c%c%c "
        "hardwareRequired=%@",
        expectedProfile_, expectedChroma_, c0, c1, c2, c3, requireHardware_);
  }
  return true;
}

void MacVideoDecoderCore::OnOutput(VideoStatus status, const PixelBufferRef& image, VideoFrameReference reference) {
  if (status != kVideoNoErr || !image || !handler_) return;
  handler_(image, width_.load(), height_.load(), reference.value_or(0));
}

// The wait comes first so that frames still in flight finish, and may reach the handler, before
// the session is invalidated.
void MacVideoDecoderCore::ReleaseSession() {
  if (!session_) return;
  session_->WaitForAsynchronousFrames();
  session_->Invalidate();
  session_.reset();
}

// Clearing the sets matters: left in place with no session, they would make Decode retry the
// failed creation on every access unit.
void MacVideoDecoderCore::ForgetStream() {
  ReleaseSession();
  format_.reset();
  vps_.clear();
  sps_.clear();
  pps_.clear();
}

// Handler, expected format and hardware choice survive, so decoding can resume once a full group
// of parameter sets arrives.
void MacVideoDecoderCore::Stop() {
  ForgetStream();
  if (hevc_) {
    creationFailed_ = false;
    creationStatus_ = 0;
  }
}

}  // namespace ZolmarenScreen::ShareScreen::Detail
