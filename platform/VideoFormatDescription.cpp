// Format descriptions: the avcC and hvcC records written from the parameter
// sets, and the display size read from the sequence parameter set.

#include <chrono>

#include "platform/Clock.h"
#include "platform/VideoCodec.h"

namespace ZolmarenScreen::Platform {

int64_t VideoHostTimeNow() {
  return std::chrono::duration_cast<std::chrono::microseconds>(MonotonicNow().time_since_epoch()).count();
}

namespace {

// Emulation-prevention bytes removed: 00 00 03 becomes 00 00.
std::vector<uint8_t> ToRbsp(const uint8_t* data, size_t size) {
  std::vector<uint8_t> rbsp;
  rbsp.reserve(size);
  int zeros = 0;
  for (size_t i = 0; i < size; ++i) {
    if (zeros >= 2 && data[i] == 3) {
      zeros = 0;
      continue;
    }
    rbsp.push_back(data[i]);
    zeros = data[i] == 0 ? zeros + 1 : 0;
  }
  return rbsp;
}

class BitReader {
 public:
  explicit BitReader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  bool ok() const { return ok_; }
  uint32_t Bits(int n) {
    uint32_t value = 0;
    for (int i = 0; i < n; ++i) {
      if (position_ >= bytes_.size() * 8) {
        ok_ = false;
        return 0;
      }
      value = (value << 1) | ((bytes_[position_ / 8] >> (7 - position_ % 8)) & 1);
      ++position_;
    }
    return value;
  }
  void Skip(size_t n) {
    if (position_ + n > bytes_.size() * 8) ok_ = false;
    position_ += n;
  }
  uint64_t Ue() {
    int zeros = 0;
    while (ok_ && Bits(1) == 0) {
      if (++zeros > 31) {
        ok_ = false;
        return 0;
      }
    }
    if (!ok_) return 0;
    return (uint64_t(1) << zeros) - 1 + Bits(zeros);
  }
  int64_t Se() {
    uint64_t value = Ue();
    return (value & 1) ? int64_t((value + 1) / 2) : -int64_t(value / 2);
  }

 private:
  const std::vector<uint8_t>& bytes_;
  size_t position_ = 0;
  bool ok_ = true;
};

bool SizeAcceptable(int64_t width, int64_t height) {
  return width > 0 && height > 0 && width <= kVideoMaxDimension && height <= kVideoMaxDimension;
}

struct H264SpsInfo {
  int width = 0;
  int height = 0;
  uint32_t chromaFormat = 1;
  uint32_t bitDepthLuma = 0;
  uint32_t bitDepthChroma = 0;
};

bool ParseH264Sps(const std::vector<uint8_t>& sps, H264SpsInfo* info) {
  if (sps.size() < 4) return false;
  std::vector<uint8_t> rbsp = ToRbsp(sps.data() + 1, sps.size() - 1);
  BitReader r(rbsp);
  uint32_t profile = r.Bits(8);
  r.Skip(16);
  r.Ue();  // seq_parameter_set_id
  uint32_t chroma = 1;
  bool separatePlanes = false;
  if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
      profile == 86 || profile == 118 || profile == 128 || profile == 138 || profile == 139 || profile == 134 ||
      profile == 135) {
    uint64_t c = r.Ue();
    if (c > 3) return false;
    chroma = uint32_t(c);
    if (chroma == 3) separatePlanes = r.Bits(1) != 0;
    info->bitDepthLuma = uint32_t(r.Ue());
    info->bitDepthChroma = uint32_t(r.Ue());
    r.Bits(1);  // qpprime_y_zero_transform_bypass_flag
    if (r.Bits(1)) {  // seq_scaling_matrix_present_flag
      int lists = chroma != 3 ? 8 : 12;
      for (int i = 0; i < lists && r.ok(); ++i) {
        if (!r.Bits(1)) continue;
        int size = i < 6 ? 16 : 64;
        int64_t last = 8, next = 8;
        for (int j = 0; j < size && r.ok(); ++j) {
          if (next != 0) next = (last + r.Se() + 256) % 256;
          last = next == 0 ? last : next;
        }
      }
    }
  }
  r.Ue();  // log2_max_frame_num_minus4
  uint64_t pocType = r.Ue();
  if (pocType == 0) {
    r.Ue();
  } else if (pocType == 1) {
    r.Bits(1);
    r.Se();
    r.Se();
    uint64_t cycle = r.Ue();
    if (cycle > 255) return false;
    for (uint64_t i = 0; i < cycle && r.ok(); ++i) r.Se();
  }
  r.Ue();       // max_num_ref_frames
  r.Bits(1);    // gaps_in_frame_num_value_allowed_flag
  uint64_t widthMbs = r.Ue() + 1;
  uint64_t heightMapUnits = r.Ue() + 1;
  uint32_t frameMbsOnly = r.Bits(1);
  if (!frameMbsOnly) r.Bits(1);
  r.Bits(1);  // direct_8x8_inference_flag
  uint64_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
  if (r.Bits(1)) {
    cropLeft = r.Ue();
    cropRight = r.Ue();
    cropTop = r.Ue();
    cropBottom = r.Ue();
  }
  if (!r.ok() || widthMbs > 1024 || heightMapUnits > 1024) return false;
  uint32_t arrayType = separatePlanes ? 0 : chroma;
  int64_t cropUnitX = arrayType == 0 ? 1 : (arrayType == 3 ? 1 : 2);
  int64_t cropUnitY = (arrayType == 0 ? 1 : (arrayType == 1 ? 2 : 1)) * (2 - int64_t(frameMbsOnly));
  int64_t width = int64_t(widthMbs) * 16 - cropUnitX * int64_t(cropLeft + cropRight);
  int64_t height = int64_t(heightMapUnits) * 16 * (2 - int64_t(frameMbsOnly)) - cropUnitY * int64_t(cropTop + cropBottom);
  if (cropLeft + cropRight > 1 << 20 || cropTop + cropBottom > 1 << 20 || !SizeAcceptable(width, height)) return false;
  info->width = int(width);
  info->height = int(height);
  info->chromaFormat = chroma;
  return true;
}

struct HevcSpsInfo {
  int width = 0;
  int height = 0;
  uint32_t chromaFormat = 0;
  uint32_t bitDepthLumaMinus8 = 0;
  uint32_t bitDepthChromaMinus8 = 0;
  uint32_t maxSubLayersMinus1 = 0;
  bool temporalIdNesting = false;
  uint8_t profileTierLevel[12] = {};
};

bool ParseHevcSps(const std::vector<uint8_t>& sps, HevcSpsInfo* info) {
  if (sps.size() < 16) return false;
  std::vector<uint8_t> rbsp = ToRbsp(sps.data() + 2, sps.size() - 2);
  if (rbsp.size() < 13) return false;
  BitReader r(rbsp);
  r.Bits(4);
  info->maxSubLayersMinus1 = r.Bits(3);
  info->temporalIdNesting = r.Bits(1) != 0;
  for (int i = 0; i < 12; ++i) info->profileTierLevel[i] = uint8_t(r.Bits(8));
  uint32_t subLayers = info->maxSubLayersMinus1;
  bool profilePresent[8] = {}, levelPresent[8] = {};
  for (uint32_t i = 0; i < subLayers; ++i) {
    profilePresent[i] = r.Bits(1) != 0;
    levelPresent[i] = r.Bits(1) != 0;
  }
  if (subLayers > 0) {
    for (uint32_t i = subLayers; i < 8; ++i) r.Bits(2);
  }
  for (uint32_t i = 0; i < subLayers; ++i) {
    if (profilePresent[i]) r.Skip(88);
    if (levelPresent[i]) r.Skip(8);
  }
  r.Ue();  // sps_seq_parameter_set_id
  uint64_t chroma = r.Ue();
  if (chroma > 3) return false;
  bool separate = false;
  if (chroma == 3) separate = r.Bits(1) != 0;
  uint64_t width = r.Ue();
  uint64_t height = r.Ue();
  uint64_t left = 0, right = 0, top = 0, bottom = 0;
  if (r.Bits(1)) {
    left = r.Ue();
    right = r.Ue();
    top = r.Ue();
    bottom = r.Ue();
  }
  uint64_t depthLuma = r.Ue();
  uint64_t depthChroma = r.Ue();
  if (!r.ok() || width > 1 << 16 || height > 1 << 16 || left + right > 1 << 16 || top + bottom > 1 << 16 ||
      depthLuma > 8 || depthChroma > 8) {
    return false;
  }
  uint64_t arrayType = separate ? 0 : chroma;
  int64_t subW = (arrayType == 1 || arrayType == 2) ? 2 : 1;
  int64_t subH = arrayType == 1 ? 2 : 1;
  int64_t w = int64_t(width) - subW * int64_t(left + right);
  int64_t h = int64_t(height) - subH * int64_t(top + bottom);
  if (!SizeAcceptable(w, h)) return false;
  info->width = int(w);
  info->height = int(h);
  info->chromaFormat = uint32_t(chroma);
  info->bitDepthLumaMinus8 = uint32_t(depthLuma);
  info->bitDepthChromaMinus8 = uint32_t(depthChroma);
  return true;
}

void AppendU16(std::vector<uint8_t>& out, size_t value) {
  out.push_back(uint8_t(value >> 8));
  out.push_back(uint8_t(value));
}

bool ReadU16(const std::vector<uint8_t>& in, size_t at, size_t* value) {
  if (at + 2 > in.size()) return false;
  *value = (size_t(in[at]) << 8) | in[at + 1];
  return true;
}

}  // namespace

VideoStatus VideoFormatDescription::CreateFromH264ParameterSets(
    const std::vector<std::vector<uint8_t>>& parameterSets, int nalLengthSize, Ref* out) {
  if (!out) return kVideoParameterErr;
  *out = nullptr;
  if (nalLengthSize != 4 || parameterSets.size() < 2) return kVideoParameterErr;
  const std::vector<uint8_t>& sps = parameterSets[0];
  if (sps.size() < 4 || sps.size() > 0xFFFF || (sps[0] & 0x1F) != 7) return kVideoFormatDescriptionErr;
  H264SpsInfo info;
  if (!ParseH264Sps(sps, &info)) return kVideoFormatDescriptionErr;
  std::vector<uint8_t> avcC = {1, sps[1], sps[2], sps[3], 0xFF, 0xE1};
  AppendU16(avcC, sps.size());
  avcC.insert(avcC.end(), sps.begin(), sps.end());
  avcC.push_back(uint8_t(parameterSets.size() - 1));
  for (size_t i = 1; i < parameterSets.size(); ++i) {
    const std::vector<uint8_t>& pps = parameterSets[i];
    if (pps.empty() || pps.size() > 0xFFFF || (pps[0] & 0x1F) != 8) return kVideoFormatDescriptionErr;
    AppendU16(avcC, pps.size());
    avcC.insert(avcC.end(), pps.begin(), pps.end());
  }
  uint8_t profile = sps[1];
  if (profile == 100 || profile == 110 || profile == 122 || profile == 244) {
    avcC.push_back(uint8_t(0xFC | (info.chromaFormat & 3)));
    avcC.push_back(uint8_t(0xF8 | (info.bitDepthLuma & 7)));
    avcC.push_back(uint8_t(0xF8 | (info.bitDepthChroma & 7)));
    avcC.push_back(0);
  }
  *out = CreateWithExtensionAtoms(kVideoCodecH264, info.width, info.height, {{"avcC", std::move(avcC)}});
  return kVideoNoErr;
}

VideoStatus VideoFormatDescription::CreateFromHEVCParameterSets(
    const std::vector<std::vector<uint8_t>>& parameterSets, int nalLengthSize, Ref* out) {
  if (!out) return kVideoParameterErr;
  *out = nullptr;
  if (nalLengthSize != 4 || parameterSets.size() != 3) return kVideoParameterErr;
  const uint8_t expectedTypes[3] = {32, 33, 34};
  for (size_t i = 0; i < 3; ++i) {
    const std::vector<uint8_t>& set = parameterSets[i];
    if (set.size() < 3 || set.size() > 0xFFFF || ((set[0] >> 1) & 0x3F) != expectedTypes[i]) {
      return kVideoFormatDescriptionErr;
    }
  }
  HevcSpsInfo info;
  if (!ParseHevcSps(parameterSets[1], &info)) return kVideoFormatDescriptionErr;
  std::vector<uint8_t> hvcC;
  hvcC.push_back(1);
  hvcC.insert(hvcC.end(), info.profileTierLevel, info.profileTierLevel + 12);
  hvcC.push_back(0xF0);
  hvcC.push_back(0x00);
  hvcC.push_back(0xFC);
  hvcC.push_back(uint8_t(0xFC | (info.chromaFormat & 3)));
  hvcC.push_back(uint8_t(0xF8 | (info.bitDepthLumaMinus8 & 7)));
  hvcC.push_back(uint8_t(0xF8 | (info.bitDepthChromaMinus8 & 7)));
  hvcC.push_back(0);
  hvcC.push_back(0);
  hvcC.push_back(uint8_t(((info.maxSubLayersMinus1 + 1) << 3) | (info.temporalIdNesting ? 4 : 0) | 3));
  hvcC.push_back(3);
  for (size_t i = 0; i < 3; ++i) {
    hvcC.push_back(uint8_t(0x80 | expectedTypes[i]));
    AppendU16(hvcC, 1);
    AppendU16(hvcC, parameterSets[i].size());
    hvcC.insert(hvcC.end(), parameterSets[i].begin(), parameterSets[i].end());
  }
  *out = CreateWithExtensionAtoms(kVideoCodecHEVC, info.width, info.height, {{"hvcC", std::move(hvcC)}});
  return kVideoNoErr;
}

VideoFormatDescription::Ref VideoFormatDescription::CreateWithExtensionAtoms(
    uint32_t mediaSubtype, int width, int height, std::map<std::string, std::vector<uint8_t>> atoms) {
  auto description = std::shared_ptr<VideoFormatDescription>(new VideoFormatDescription());
  description->subtype_ = mediaSubtype;
  description->width_ = width;
  description->height_ = height;
  description->atoms_ = std::move(atoms);
  return description;
}

const std::vector<uint8_t>* VideoFormatDescription::ExtensionAtom(const std::string& name) const {
  auto found = atoms_.find(name);
  return found == atoms_.end() ? nullptr : &found->second;
}

std::vector<std::vector<uint8_t>> VideoFormatDescription::ParameterSets() const {
  std::vector<std::vector<uint8_t>> sets;
  auto take = [&](const std::vector<uint8_t>& record, size_t at, size_t* next) {
    size_t length = 0;
    if (!ReadU16(record, at, &length) || at + 2 + length > record.size()) return false;
    sets.emplace_back(record.begin() + long(at + 2), record.begin() + long(at + 2 + length));
    *next = at + 2 + length;
    return true;
  };
  if (subtype_ == kVideoCodecH264) {
    const std::vector<uint8_t>* avcC = ExtensionAtom("avcC");
    if (!avcC || avcC->size() < 6) return sets;
    size_t at = 6;
    for (size_t i = 0, n = (*avcC)[5] & 0x1F; i < n; ++i) {
      if (!take(*avcC, at, &at)) return sets;
    }
    if (at >= avcC->size()) return sets;
    size_t n = (*avcC)[at++];
    for (size_t i = 0; i < n; ++i) {
      if (!take(*avcC, at, &at)) return sets;
    }
  } else {
    const std::vector<uint8_t>* hvcC = ExtensionAtom("hvcC");
    if (!hvcC || hvcC->size() < 23) return sets;
    size_t at = 23;
    for (size_t a = 0, arrays = (*hvcC)[22]; a < arrays; ++a) {
      size_t count = 0;
      if (at + 1 > hvcC->size() || !ReadU16(*hvcC, at + 1, &count)) return sets;
      at += 3;
      for (size_t i = 0; i < count; ++i) {
        if (!take(*hvcC, at, &at)) return sets;
      }
    }
  }
  return sets;
}

VideoStatus VideoFormatDescription::ParameterSetCount(size_t* count) const {
  if (!count) return kVideoParameterErr;
  *count = ParameterSets().size();
  return kVideoNoErr;
}

VideoStatus VideoFormatDescription::ParameterSetAtIndex(size_t index, std::vector<uint8_t>* out) const {
  if (!out) return kVideoParameterErr;
  std::vector<std::vector<uint8_t>> sets = ParameterSets();
  if (index >= sets.size()) return kVideoParameterErr;
  *out = std::move(sets[index]);
  return kVideoNoErr;
}

bool VideoFormatDescription::Equals(const VideoFormatDescription& other) const {
  return subtype_ == other.subtype_ && width_ == other.width_ && height_ == other.height_ && atoms_ == other.atoms_;
}

}  // namespace ZolmarenScreen::Platform
