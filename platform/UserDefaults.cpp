#include "platform/UserDefaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "log/ZolmarenLog.h"
#include "platform/Paths.h"

namespace ZolmarenScreen::Platform {
namespace {

constexpr const char* kDataKey = "$data";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string EncodeBase64(const UserDefaults::Bytes& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  if (i < bytes.size()) {
    uint32_t v = uint32_t{bytes[i]} << 16;
    if (i + 1 < bytes.size()) v |= uint32_t{bytes[i + 1]} << 8;
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kBase64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<UserDefaults::Bytes> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  UserDefaults::Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t v = 0;
    int padding = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      uint32_t digit;
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        ++padding;
        digit = 0;
      } else if (padding > 0) {
        return std::nullopt;
      } else {
        const char* at = std::strchr(kBase64, c);
        if (c == '\0' || at == nullptr) return std::nullopt;
        digit = static_cast<uint32_t>(at - kBase64);
      }
      v = (v << 6) | digit;
    }
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (padding < 2) out.push_back(static_cast<uint8_t>(v >> 8));
    if (padding < 1) out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

struct UserDefaults::Impl {
  std::filesystem::path file;
  mutable std::mutex mutex;
  nlohmann::json values = nlohmann::json::object();

  void Load() {
    values = nlohmann::json::object();
    std::error_code error;
    if (!std::filesystem::exists(file, error)) return;
    std::ifstream in(file, std::ios::binary);
    std::stringstream buffer;
    if (in) buffer << in.rdbuf();
    auto parsed = nlohmann::json::parse(buffer.str(), nullptr, false);
    if (in && !parsed.is_discarded() && parsed.is_object()) {
      values = std::move(parsed);
      return;
    }
    // Keep the unreadable file beside the new one, so nothing is lost silently.
    const auto stamp = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    auto aside = file;
    aside += ".corrupt-" + std::to_string(stamp);
    std::filesystem::rename(file, aside, error);
    ZolmarenLog("[Zolmaren Screen][Defaults] unreadable defaults replaced path=%@ keptAs=%@ result=%@",
                file.string(), error ? std::string("(not kept)") : aside.string(),
                error ? error.message() : std::string("kept"));
  }

  // Writes the whole store: temporary file, fsync, rename, fsync of the folder.
  void Save() const {
    const auto folder = file.parent_path();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
      ZolmarenLog("[Zolmaren Screen][Defaults] failed to create folder path=%@ error=%@", folder.string(),
                  error.message());
      return;
    }
    auto temporary = file;
    temporary += ".tmp-" + std::to_string(getpid());
    const std::string text = values.dump(2) + "\n";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      ZolmarenLog("[Zolmaren Screen][Defaults] failed to write path=%@ errno=%d", temporary.string(), errno);
      return;
    }
    const bool written = WriteAll(fd, text) && ::fsync(fd) == 0;
    const int writeErrno = errno;
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), file.c_str()) != 0) {
      ZolmarenLog("[Zolmaren Screen][Defaults] failed to write path=%@ errno=%d", file.string(),
                  written ? errno : writeErrno);
      ::unlink(temporary.c_str());
      return;
    }
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }
};

UserDefaults& UserDefaults::Standard() {
  // Never destroyed: threads may still read defaults while the process ends.
  static UserDefaults* standard = [] {
    auto folder = UserConfigDirectory().value_or(std::filesystem::temp_directory_path());
    return new UserDefaults(folder / kApplicationFolderName / "UserDefaults.json");
  }();
  return *standard;
}

UserDefaults::UserDefaults(std::filesystem::path file) : impl_(std::make_unique<Impl>()) {
  impl_->file = std::move(file);
  impl_->Load();
}

UserDefaults::~UserDefaults() = default;

const std::filesystem::path& UserDefaults::FilePath() const { return impl_->file; }

std::optional<UserDefaults::Value> UserDefaults::Object(std::string_view key) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->values.find(key);
  if (it == impl_->values.end()) return std::nullopt;
  return *it;
}

bool UserDefaults::Bool(std::string_view key) const {
  auto value = Object(key);
  if (!value) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number_integer()) return value->get<int64_t>() != 0;
  if (value->is_number_float()) return value->get<double>() != 0.0;
  if (value->is_string()) {
    const auto& text = value->get_ref<const std::string&>();
    return text == "YES" || text == "yes" || text == "true" || text == "TRUE" || text == "1";
  }
  return false;
}

int64_t UserDefaults::Integer(std::string_view key) const {
  auto value = Object(key);
  if (!value) return 0;
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  if (value->is_number_unsigned()) {
    uint64_t v = value->get<uint64_t>();
    return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
  }
  if (value->is_number_integer()) return value->get<int64_t>();
  if (value->is_number_float()) {
    double v = value->get<double>();
    if (!(v == v)) return 0;
    if (v >= 9.2e18) return INT64_MAX;
    if (v <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(v);
  }
  if (value->is_string()) {
    try {
      return std::stoll(value->get<std::string>());
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

double UserDefaults::Double(std::string_view key) const {
  auto value = Object(key);
  if (!value) return 0.0;
  if (value->is_boolean()) return value->get<bool>() ? 1.0 : 0.0;
  if (value->is_number()) return value->get<double>();
  if (value->is_string()) {
    try {
      return std::stod(value->get<std::string>());
    } catch (...) {
      return 0.0;
    }
  }
  return 0.0;
}

std::optional<std::string> UserDefaults::String(std::string_view key) const {
  auto value = Object(key);
  if (!value) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  if (value->is_number()) return value->dump();
  return std::nullopt;
}

std::optional<UserDefaults::Bytes> UserDefaults::Data(std::string_view key) const {
  auto value = Object(key);
  if (!value || !value->is_object() || value->size() != 1 || !value->contains(kDataKey)) return std::nullopt;
  const auto& encoded = (*value)[kDataKey];
  if (!encoded.is_string()) return std::nullopt;
  return DecodeBase64(encoded.get_ref<const std::string&>());
}

std::optional<UserDefaults::Value> UserDefaults::Array(std::string_view key) const {
  auto value = Object(key);
  if (!value || !value->is_array()) return std::nullopt;
  return value;
}

std::optional<UserDefaults::Value> UserDefaults::Dictionary(std::string_view key) const {
  auto value = Object(key);
  if (!value || !value->is_object() || value->contains(kDataKey)) return std::nullopt;
  return value;
}

void UserDefaults::Set(std::string_view key, Value value) {
  std::lock_guard lock(impl_->mutex);
  impl_->values[std::string(key)] = std::move(value);
  impl_->Save();
}

void UserDefaults::SetBool(std::string_view key, bool value) { Set(key, Value(value)); }
void UserDefaults::SetInteger(std::string_view key, int64_t value) { Set(key, Value(value)); }
void UserDefaults::SetDouble(std::string_view key, double value) { Set(key, Value(value)); }
void UserDefaults::SetString(std::string_view key, std::string_view value) { Set(key, Value(std::string(value))); }
void UserDefaults::SetData(std::string_view key, const Bytes& value) { Set(key, DataValue(value)); }

void UserDefaults::Remove(std::string_view key) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->values.find(key);
  if (it == impl_->values.end()) return;
  impl_->values.erase(it);
  impl_->Save();
}

void UserDefaults::Reload() {
  std::lock_guard lock(impl_->mutex);
  impl_->Load();
}

UserDefaults::Value UserDefaults::DataValue(const Bytes& bytes) {
  return Value{{kDataKey, EncodeBase64(bytes)}};
}

}  // namespace ZolmarenScreen::Platform
