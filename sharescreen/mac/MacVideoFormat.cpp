/*
 * Turns a compressed stream's format description into codec, profile, chroma, bit depth and size,
 * and maps chroma names to pixel formats and profile names. The parser picks the codec from the
 * media subtype, then reads that codec's configuration record. HEVC's record holds profile, chroma
 * and depth itself, while H.264 profiles above main also need the sequence parameter set, which a
 * small bit reader walks. An unknown or inconsistent value yields an empty result, never a partly
 * filled one.
 */
#include "sharescreen/mac/MacVideoFormat.h"

#include <vector>

namespace ZolmarenScreen::ShareScreen {

namespace {

// Bit reader over one H.264 SPS's RBSP. A refused read clears `valid` for
// good and yields 0.
struct SpsBits {
  std::vector<uint8_t> rbsp;
  size_t position = 0;
  bool valid = true;

  // Takes n bits, most significant first. A read past the end is refused whole and leaves position
  // where it was; a count of 0 is allowed and yields 0.
  uint32_t Read(int n) {
    if (!valid || n < 0 || n > 32 || position + size_t(n) > rbsp.size() * 8) {
      valid = false;
      return 0;
    }
    uint32_t value = 0;
    for (int i = 0; i < n; ++i, ++position) {
      value = (value << 1) | ((rbsp[position / 8] >> (7 - position % 8)) & 1u);
    }
    return value;
  }

  // Unsigned Exp-Golomb; false when the reader refuses or the code is too long.
  bool ReadUe(uint32_t* value) {
    int zeros = 0;
    while (true) {
      uint32_t bit = Read(1);
      if (!valid) return false;
      if (bit) break;
      if (++zeros > 24) return false;
    }
    // As many bits follow the 1 as there were zeros before it. For 00101 that is two zeros, then
    // 01, so the value is 1 + 4 - 1 = 4.
    uint32_t v = Read(zeros);
    if (!valid) return false;
    *value = v + (uint32_t(1) << zeros) - 1;
    return true;
  }
};

const char* ChromaName(uint32_t chromaFormatIdc) {
  switch (chromaFormatIdc) {
    case 1: return "420";
    case 2: return "422";
    case 3: return "444";
    default: return nullptr;
  }
}

}  // namespace

MacVideoFormat ParseMacVideoFormat(const Platform::VideoFormatDescription* description) {
  MacVideoFormat result;
  if (!description) return {};
  uint32_t subtype = description->MediaSubtype();
  bool hevc = subtype == Platform::kVideoCodecHEVC;
  if (!hevc && subtype != Platform::kVideoCodecH264) return {};
  const std::vector<uint8_t>* record = description->ExtensionAtom(hevc ? "hvcC" : "avcC");
  if (!record || record->size() < (hevc ? 23u : 4u)) return {};
  const std::vector<uint8_t>& r = *record;

  std::string profile;
  uint32_t chromaFormatIdc = 0;
  uint32_t bitDepth = 0;
  if (hevc) {
    uint32_t profileIdc = r[1] & 0x1F;
    chromaFormatIdc = r[16] & 0x03;
    uint32_t lumaOffset = r[17] & 0x07;
    uint32_t chromaOffset = r[18] & 0x07;
    if (lumaOffset != chromaOffset) return {};
    bitDepth = 8 + lumaOffset;
    if (profileIdc == 1) {
      profile = "main";
    } else if (profileIdc == 2) {
      profile = "main10";
    } else if (profileIdc == 4 && chromaFormatIdc == 2) {
      profile = "main42210";
    } else if (profileIdc == 4 && chromaFormatIdc == 3) {
      profile = "main444";
    } else {
      return {};
    }
  } else {
    switch (r[1]) {
      case 66: profile = "baseline"; break;
      case 77: profile = "main"; break;
      case 100: profile = "high"; break;
      case 110: profile = "high10"; break;
      case 122: profile = "high422"; break;
      case 244: profile = "high444"; break;
      default: return {};
    }
    if (r[1] == 66 || r[1] == 77) {
      // The SPS of these two profiles has no chroma or depth fields; both are 4:2:0 with 8 bits.
      chromaFormatIdc = 1;
      bitDepth = 8;
    } else {
      std::vector<uint8_t> sps;
      if (description->ParameterSetAtIndex(0, &sps) != Platform::kVideoNoErr || sps.size() < 5) return {};
      SpsBits bits;
      int zeros = 0;
      for (size_t i = 1; i < sps.size(); ++i) {
        uint8_t byte = sps[i];
        // A 03 after two zero bytes is padding against false start codes and would shift the later
        // fields if kept: 00 00 03 01 becomes 00 00 01.
        if (byte == 0x03 && zeros >= 2) {
          zeros = 0;
          continue;
        }
        bits.rbsp.push_back(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
      }
      // Skips profile, constraint flags and level, one byte each; the loop above has already left
      // out the NAL header.
      bits.Read(24);
      uint32_t spsId = 0, lumaMinus8 = 0, chromaMinus8 = 0;
      if (!bits.ReadUe(&spsId) || !bits.ReadUe(&chromaFormatIdc)) return {};
      // Only 4:4:4 has this one-bit colour plane flag, which must be consumed before the depths.
      if (chromaFormatIdc == 3) bits.Read(1);
      if (!bits.valid || !bits.ReadUe(&lumaMinus8) || !bits.ReadUe(&chromaMinus8)) return {};
      if (lumaMinus8 != chromaMinus8) return {};
      bitDepth = 8 + lumaMinus8;
    }
  }
  const char* chroma = ChromaName(chromaFormatIdc);
  if (!chroma || profile.empty()) return {};
  result.codec = hevc ? "h265" : "h264";
  result.profile = profile;
  result.chroma = chroma;
  result.bitDepth = bitDepth;
  result.width = uint32_t(description->Width());
  result.height = uint32_t(description->Height());
  return result;
}

uint32_t PixelFormatForVideoChroma(const std::string& chroma) {
  if (chroma == "444") return Platform::FourCC("444v");
  if (chroma == "422") return Platform::FourCC("422v");
  return Platform::FourCC("420v");
}

// Any chroma other than "420" and "444" gets the 4:2:2 name.
std::string VideoProfileForCodecChroma(const std::string& codec, const std::string& chroma) {
  if (chroma == "420") return "main";
  if (codec == "h265") return chroma == "444" ? "main444" : "main42210";
  return chroma == "444" ? "high444" : "high422";
}

}  // namespace ZolmarenScreen::ShareScreen
