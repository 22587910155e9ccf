#include "platform/DnsSd.h"

#include <string_view>

namespace ZolmarenScreen::Platform {

std::string DnsSdError::ToString() const {
  return "{ DnsSdErrorCode = " + std::to_string(code) + "; DnsSdErrorMessage = \"" + message + "\"; }";
}

DnsSdTxtRecord MakeDnsSdTxtRecord(const std::vector<std::pair<std::string, std::string>>& entries) {
  DnsSdTxtRecord out;
  for (const auto& [key, value] : entries) {
    const size_t length = key.size() + 1 + value.size();
    if (key.empty() || key.find('=') != std::string::npos || length > 255) return {};
    out.push_back(static_cast<uint8_t>(length));
    out.insert(out.end(), key.begin(), key.end());
    out.push_back('=');
    out.insert(out.end(), value.begin(), value.end());
  }
  return out;
}

std::optional<DnsSdTxtDictionary> ParseDnsSdTxtRecord(const DnsSdTxtRecord& txt) {
  DnsSdTxtDictionary dictionary;
  size_t at = 0;
  while (at < txt.size()) {
    const size_t length = txt[at++];
    if (length > txt.size() - at) return std::nullopt;
    std::string_view entry(reinterpret_cast<const char*>(txt.data() + at), length);
    at += length;
    // A lone zero-length string is how an empty record is written.
    if (entry.empty()) continue;
    const size_t equals = entry.find('=');
    std::string key(entry.substr(0, equals));
    if (key.empty()) return std::nullopt;
    std::vector<uint8_t> value;
    if (equals != std::string_view::npos) value.assign(entry.begin() + static_cast<long>(equals) + 1, entry.end());
    dictionary.emplace(std::move(key), std::move(value));  // the first entry of a key wins
  }
  return dictionary;
}

}  // namespace ZolmarenScreen::Platform
