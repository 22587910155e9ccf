#include <gtest/gtest.h>

#include "platform/DnsSd.h"

namespace ZolmarenScreen::Platform {
namespace {

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(DnsSdTxtRecordTest, WritesEntriesInOrderAsLengthPrefixedStrings) {
  EXPECT_EQ(MakeDnsSdTxtRecord({{"id", "ab"}, {"w", "1920"}, {"e", ""}}), Bytes("\x05id=ab\x06w=1920\x02" "e="));
  EXPECT_TRUE(MakeDnsSdTxtRecord({}).empty());
  // An entry of exactly 255 bytes fits; one more does not, nor a bad key.
  EXPECT_EQ(MakeDnsSdTxtRecord({{"k", std::string(253, 'x')}}).size(), 256u);
  EXPECT_TRUE(MakeDnsSdTxtRecord({{"k", std::string(254, 'x')}}).empty());
  EXPECT_TRUE(MakeDnsSdTxtRecord({{"", "v"}}).empty());
  EXPECT_TRUE(MakeDnsSdTxtRecord({{"a=b", "v"}}).empty());
}

TEST(DnsSdTxtRecordTest, ReadsWhatPeersSend) {
  const struct {
    const char* what;
    std::vector<uint8_t> data;
    std::optional<DnsSdTxtDictionary> expected;
  } cases[] = {
      {"empty data", {}, DnsSdTxtDictionary{}},
      {"the empty record", Bytes(std::string(1, '\0')), DnsSdTxtDictionary{}},
      {"two keys", Bytes("\x04id=x\x04w=10"), DnsSdTxtDictionary{{"id", Bytes("x")}, {"w", Bytes("10")}}},
      {"first entry wins", Bytes("\x04id=x\x04id=y"), DnsSdTxtDictionary{{"id", Bytes("x")}}},
      {"key without value", Bytes("\x04" "flag"), DnsSdTxtDictionary{{"flag", {}}}},
      {"value with = and zero bytes", Bytes(std::string("\x06k=a=\0b", 7)),
       DnsSdTxtDictionary{{"k", Bytes(std::string("a=\0b", 4))}}},
      {"length past the end", Bytes("\x09id=x"), std::nullopt},
      {"empty key", Bytes("\x02=x"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDnsSdTxtRecord(c.data), c.expected) << c.what;
}

TEST(DnsSdTxtRecordTest, RoundTrip) {
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"id", "0123456789abcdef"}, {"name", "Salle \xc3\xa0 manger"}, {"w", "2560"}, {"h", "1440"}, {"os", "1"},
      {"dp", "1"}};
  auto dictionary = ParseDnsSdTxtRecord(MakeDnsSdTxtRecord(entries));
  ASSERT_TRUE(dictionary);
  ASSERT_EQ(dictionary->size(), entries.size());
  for (const auto& [key, value] : entries) EXPECT_EQ((*dictionary)[key], Bytes(value)) << key;
}

}  // namespace
}  // namespace ZolmarenScreen::Platform
