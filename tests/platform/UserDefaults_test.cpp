// ZM_TSAN: defaults are written from several threads.
#include "platform/UserDefaults.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "tests/support/TestSupport.h"

namespace ZolmarenScreen::Platform {
namespace {

using Testing::TempDir;

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(UserDefaultsTest, TypedValuesSurviveReopening) {
  TempDir dir;
  const auto file = dir / "Zolmaren Screen" / "UserDefaults.json";
  {
    UserDefaults defaults(file);
    defaults.SetBool("flag", true);
    defaults.SetInteger("count", -42);
    defaults.SetDouble("ratio", 0.25);
    defaults.SetString("name", "Desk \"Mac\"");
    defaults.SetData("blob", {0, 1, 2, 250, 255});
    defaults.Set("list", nlohmann::json::array({1, "two"}));
    defaults.Set("dict", nlohmann::json{{"a", 1}});
  }
  UserDefaults defaults(file);
  EXPECT_TRUE(defaults.Bool("flag"));
  EXPECT_EQ(defaults.Integer("count"), -42);
  EXPECT_DOUBLE_EQ(defaults.Double("ratio"), 0.25);
  EXPECT_EQ(defaults.String("name"), "Desk \"Mac\"");
  EXPECT_EQ(defaults.Data("blob"), (UserDefaults::Bytes{0, 1, 2, 250, 255}));
  EXPECT_EQ(defaults.Array("list"), nlohmann::json::array({1, "two"}));
  EXPECT_EQ(defaults.Dictionary("dict"), (nlohmann::json{{"a", 1}}));
  // Reading rules for absent and other-typed values.
  EXPECT_FALSE(defaults.Bool("missing"));
  EXPECT_EQ(defaults.Integer("missing"), 0);
  EXPECT_FALSE(defaults.String("missing"));
  EXPECT_FALSE(defaults.Data("dict"));
  EXPECT_FALSE(defaults.Dictionary("blob"));
  EXPECT_EQ(defaults.Integer("flag"), 1);
  defaults.Remove("flag");
  EXPECT_FALSE(UserDefaults(file).Object("flag"));
}

TEST(UserDefaultsTest, CorruptFileIsKeptAsideAndReplaced) {
  const std::string bad[] = {"{\"truncated\": tr", "[1,2,3]", std::string("\xff\xfe\x00garbage", 10), ""};
  for (const auto& content : bad) {
    TempDir dir;
    const auto file = dir / "UserDefaults.json";
    std::ofstream(file, std::ios::binary) << content;
    UserDefaults defaults(file);
    EXPECT_FALSE(defaults.Object("anything"));
    size_t kept = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
      if (entry.path().filename().string().starts_with("UserDefaults.json.corrupt-")) {
        ++kept;
        EXPECT_EQ(ReadFile(entry.path()), content);
      }
    }
    EXPECT_EQ(kept, 1u) << content;
    defaults.SetBool("fresh", true);
    EXPECT_TRUE(UserDefaults(file).Bool("fresh"));
  }
}

TEST(UserDefaultsTest, InterruptedWriteLeavesThePreviousFile) {
  TempDir dir;
  const auto file = dir / "UserDefaults.json";
  UserDefaults(file).SetString("kept", "value");
  // A write that died before its rename leaves only a temporary file behind.
  std::ofstream(dir / "UserDefaults.json.tmp-99999") << "{\"kept\": \"half";
  UserDefaults defaults(file);
  EXPECT_EQ(defaults.String("kept"), "value");
  // An unwritable folder fails the write without touching what is stored.
  std::filesystem::permissions(dir.Path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  if (access(dir.Path().c_str(), W_OK) != 0) {  // root may write anyway
    defaults.SetString("kept", "other");
    std::filesystem::permissions(dir.Path(), std::filesystem::perms::owner_all);
    EXPECT_EQ(UserDefaults(file).String("kept"), "value");
  }
  std::filesystem::permissions(dir.Path(), std::filesystem::perms::owner_all);
}

TEST(UserDefaultsTest, ManyThreadsWriteWithoutLoss) {
  TempDir dir;
  const auto file = dir / "UserDefaults.json";
  UserDefaults defaults(file);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        defaults.SetInteger("key-" + std::to_string(t) + "-" + std::to_string(i), i);
        (void)defaults.Integer("key-0-0");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  UserDefaults reopened(file);
  for (int t = 0; t < 8; ++t) {
    for (int i = 0; i < 20; ++i) EXPECT_EQ(reopened.Integer("key-" + std::to_string(t) + "-" + std::to_string(i)), i);
  }
}

}  // namespace
}  // namespace ZolmarenScreen::Platform
