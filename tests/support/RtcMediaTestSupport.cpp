#include "tests/support/RtcMediaTestSupport.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::Testing {

namespace {

std::string Quote(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

const char* RawFormat(TestVideoCodec codec) { return codec == TestVideoCodec::H264 ? "h264" : "hevc"; }

// The NAL units of an Annex-B stream without their start codes.
std::vector<std::pair<size_t, size_t>> Units(const Bytes& stream) {
  std::vector<std::pair<size_t, size_t>> units;  // offset, size
  size_t start = 0;
  bool inUnit = false;
  size_t i = 0;
  while (i + 3 <= stream.size()) {
    if (stream[i] == std::byte{0} && stream[i + 1] == std::byte{0} && stream[i + 2] == std::byte{1}) {
      if (inUnit) {
        size_t end = i;
        while (end > start && stream[end - 1] == std::byte{0}) --end;  // the leading zero of a 4-byte code
        units.emplace_back(start, end - start);
      }
      i += 3;
      start = i;
      inUnit = true;
    } else {
      ++i;
    }
  }
  if (inUnit && stream.size() > start) units.emplace_back(start, stream.size() - start);
  return units;
}

int TypeOf(const std::byte* unit, TestVideoCodec codec) {
  return codec == TestVideoCodec::H264 ? int(uint8_t(unit[0]) & 0x1F) : int((uint8_t(unit[0]) >> 1) & 0x3F);
}

}  // namespace

std::vector<Bytes> SplitAccessUnits(const Bytes& annexB, TestVideoCodec codec) {
  std::vector<Bytes> result;
  Bytes current;
  bool currentHasPicture = false;
  for (auto [offset, size] : Units(annexB)) {
    if (size < 3) continue;
    const std::byte* unit = annexB.data() + offset;
    const int type = TypeOf(unit, codec);
    const bool vcl = codec == TestVideoCodec::H264 ? (type >= 1 && type <= 5) : (type <= 31);
    // first_mb_in_slice == 0 / first_slice_segment_in_pic_flag: the first bit after the header.
    const bool firstSlice = vcl && (uint8_t(unit[codec == TestVideoCodec::H264 ? 1 : 2]) & 0x80);
    if (currentHasPicture && (!vcl || firstSlice)) {
      result.push_back(std::move(current));
      current.clear();
      currentHasPicture = false;
    }
    current.insert(current.end(), {std::byte{0}, std::byte{0}, std::byte{0}, std::byte{1}});
    current.insert(current.end(), unit, unit + size);
    if (vcl) currentHasPicture = true;
  }
  if (currentHasPicture) result.push_back(std::move(current));
  return result;
}

std::vector<int> NalTypes(const Bytes& accessUnit, TestVideoCodec codec) {
  std::vector<int> types;
  for (auto [offset, size] : Units(accessUnit)) {
    if (size > 0) types.push_back(TypeOf(accessUnit.data() + offset, codec));
  }
  return types;
}

std::optional<std::vector<Bytes>> EncodeTestClip(const std::filesystem::path& dir, TestVideoCodec codec,
                                                 const TestClipOptions& options) {
  const std::filesystem::path out = dir / (codec == TestVideoCodec::H264 ? "clip.h264" : "clip.h265");
  std::ostringstream command;
  command << "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=" << options.width << "x"
          << options.height << ":rate=30 ";
  if (options.noise) command << "-vf noise=alls=60:allf=t ";
  command << "-frames:v " << options.frames << " -pix_fmt yuv420p ";
  if (codec == TestVideoCodec::H264) {
    command << "-c:v libx264 -preset ultrafast -tune zerolatency -bf 0 -qp " << options.qp << " -g "
            << options.keyInterval << " -keyint_min " << options.keyInterval << " -sc_threshold 0 ";
  } else {
    command << "-c:v libx265 -preset ultrafast -x265-params log-level=error:bframes=0:keyint=" << options.keyInterval
            << ":min-keyint=" << options.keyInterval << ":scenecut=0:qp=" << options.qp << " ";
  }
  command << "-f " << RawFormat(codec) << " " << Quote(out);
  std::string output;
  if (RunCommand(command.str(), &output) != 0) return std::nullopt;
  const Bytes stream = ReadFileBytes(out);
  if (stream.empty()) return std::nullopt;
  return SplitAccessUnits(stream, codec);
}

Bytes ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Bytes bytes(chars.size());
  for (size_t i = 0; i < chars.size(); ++i) bytes[i] = std::byte(uint8_t(chars[i]));
  return bytes;
}

bool WriteFileBytes(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return bool(out);
}

std::optional<std::vector<std::string>> DecodeFrameHashes(const std::filesystem::path& file, TestVideoCodec codec) {
  std::string output;
  const std::string command = std::string("ffmpeg -nostdin -hide_banner -loglevel error -xerror -f ") +
                              RawFormat(codec) + " -i " + Quote(file) + " -f framemd5 -";
  if (RunCommand(command, &output) != 0) return std::nullopt;
  std::vector<std::string> hashes;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t comma = line.rfind(',');
    if (comma == std::string::npos) return std::nullopt;  // not a frame line: an error message
    hashes.push_back(line.substr(comma + 1));
  }
  return hashes;
}

}  // namespace ZolmarenScreen::Testing
