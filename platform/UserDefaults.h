#pragma once
// User defaults: typed values under text keys, kept in one JSON file in the
// user's configuration folder. Every change is written through at once, with
// a temporary file and a rename, so an interrupted write leaves the previous
// file whole. Safe to use from several threads.
//
// Values are JSON: booleans, integers, doubles, texts, arrays and dictionaries.
// Bytes are stored as {"$data": "<base64>"}.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ZolmarenScreen::Platform {

class UserDefaults {
 public:
  using Value = nlohmann::json;
  using Bytes = std::vector<uint8_t>;

  // The process's defaults, in $XDG_CONFIG_HOME/Zolmaren Screen/UserDefaults.json.
  static UserDefaults& Standard();

  // Defaults kept in `file` (tests, other stores).
  explicit UserDefaults(std::filesystem::path file);
  ~UserDefaults();
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  const std::filesystem::path& FilePath() const;

  std::optional<Value> Object(std::string_view key) const;
  // The platform's reading rules: absent or unconvertible values read as
  // false, 0, 0.0; numbers and the texts "YES"/"true"/"1" read as booleans.
  bool Bool(std::string_view key) const;
  int64_t Integer(std::string_view key) const;
  double Double(std::string_view key) const;
  std::optional<std::string> String(std::string_view key) const;
  std::optional<Bytes> Data(std::string_view key) const;
  std::optional<Value> Array(std::string_view key) const;
  std::optional<Value> Dictionary(std::string_view key) const;

  void Set(std::string_view key, Value value);
  void SetBool(std::string_view key, bool value);
  void SetInteger(std::string_view key, int64_t value);
  void SetDouble(std::string_view key, double value);
  void SetString(std::string_view key, std::string_view value);
  void SetData(std::string_view key, const Bytes& value);
  void Remove(std::string_view key);

  // Reads the file again (another process may have written it).
  void Reload();

  static Value DataValue(const Bytes& bytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Access rights kept as user grants (the machine has no such permissions of
// its own): keys of the standard defaults.
inline constexpr std::string_view kScreenRecordingGrantKey = "ZolmarenScreenGrantScreenRecording";
inline constexpr std::string_view kEventPostingGrantKey = "ZolmarenScreenGrantEventPosting";

}  // namespace ZolmarenScreen::Platform
