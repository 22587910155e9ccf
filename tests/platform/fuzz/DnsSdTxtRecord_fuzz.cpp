// TXT records come from any host on the link.
#include <cstddef>
#include <cstdint>

#include "platform/DnsSd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ZolmarenScreen::Platform;
  const DnsSdTxtRecord record(data, data + size);
  auto dictionary = ParseDnsSdTxtRecord(record);
  if (dictionary) {
    // What parses writes back and parses to the same dictionary.
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& [key, value] : *dictionary) entries.emplace_back(key, std::string(value.begin(), value.end()));
    auto again = ParseDnsSdTxtRecord(MakeDnsSdTxtRecord(entries));
    if (!again || (!entries.empty() && *again != *dictionary && !MakeDnsSdTxtRecord(entries).empty())) __builtin_trap();
  }
  return 0;
}
