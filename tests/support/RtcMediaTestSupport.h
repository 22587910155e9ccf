#pragma once
// Real H.264 and H.265 bitstreams for the media tests, made with the ffmpeg
// command line (libx264, libx265) in a scratch folder, and decoding checks.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ZolmarenScreen::Testing {

enum class TestVideoCodec { H264, H265 };

using Bytes = std::vector<std::byte>;

struct TestClipOptions {
  int width = 320;
  int height = 240;
  int frames = 6;
  int keyInterval = 3;  // a key picture every so many frames
  int qp = 28;          // low values give large pictures
  bool noise = false;   // adds noise so that pictures stay large
};

// Encodes a test pattern into `dir`; the access units come back in decoding
// order, each with 4-byte start codes. Empty when ffmpeg fails.
std::optional<std::vector<Bytes>> EncodeTestClip(const std::filesystem::path& dir, TestVideoCodec codec,
                                                 const TestClipOptions& options);

// Splits an Annex-B stream (3- or 4-byte start codes) into access units,
// rewriting every start code as 00 00 00 01.
std::vector<Bytes> SplitAccessUnits(const Bytes& annexB, TestVideoCodec codec);

// The NAL unit types of an access unit with 4-byte start codes, in order.
std::vector<int> NalTypes(const Bytes& accessUnit, TestVideoCodec codec);

Bytes ReadFileBytes(const std::filesystem::path& path);
bool WriteFileBytes(const std::filesystem::path& path, const Bytes& bytes);

// Decodes a raw Annex-B file with the ffmpeg command line: one MD5 per decoded
// frame. Empty when ffmpeg fails or reports an error in the stream.
std::optional<std::vector<std::string>> DecodeFrameHashes(const std::filesystem::path& file, TestVideoCodec codec);

}  // namespace ZolmarenScreen::Testing
