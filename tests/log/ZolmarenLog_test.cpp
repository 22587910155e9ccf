// ZM_TSAN: the writer is shared by every thread of the process.
#include "log/ZolmarenLog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/SystemLog.h"
#include "tests/support/ForkedTest.h"
#include "tests/support/TestSupport.h"

namespace ZolmarenScreen {
namespace {

using namespace std::chrono;
using Testing::RunInChild;
using Testing::ScopedEnv;
using Testing::TempDir;

struct Greeting {
  std::string ToString() const { return "hello"; }
};
enum class Color : uint8_t { Red = 2 };

TEST(LogFormatTest, RendersEveryConversion) {
  EXPECT_EQ(FormatLogMessage("plain"), "plain");
  EXPECT_EQ(FormatLogMessage("a=%@ b=%@", std::string("x"), 42), "a=x b=42");
  EXPECT_EQ(FormatLogMessage("flag=%@ other=%@", true, false), "flag=YES other=NO");
  EXPECT_EQ(FormatLogMessage("%d %u %x %lld %zu", -5, 7u, 255, 1LL << 40, size_t{9}), "-5 7 ff 1099511627776 9");
  EXPECT_EQ(FormatLogMessage("%.2f %g %@", 1.005, 0.5, 0.25), "1.00 0.5 0.25");
  EXPECT_EQ(FormatLogMessage("%s|%s", "c-text", std::string_view("view")), "c-text|view");
  EXPECT_EQ(FormatLogMessage("100%% %@", Greeting{}), "100% hello");
  EXPECT_EQ(FormatLogMessage("%@ %d", Color::Red, Color::Red), "2 2");
  EXPECT_EQ(FormatLogMessage("%@ %@", std::optional<int>(), std::optional<int>(3)), "(null) 3");
  EXPECT_EQ(FormatLogMessage("%5d|%-4s|%04x", 42, "ab", 10u), "   42|ab  |000a");
  // A "%" inside an argument is data, never a conversion.
  EXPECT_EQ(FormatLogMessage("%@", std::string("50%s %d")), "50%s %d");
}

TEST(LogLineTest, Layout) {
  EXPECT_EQ(LogDetail::BuildLine("15/12 01:52:01", "", "m"), "[15/12 01:52:01] m");
  EXPECT_EQ(LogDetail::BuildLine("15/12 01:52:01", "Send", "m"), "[15/12 01:52:01] [Send] m");
  EXPECT_EQ(LogDetail::BuildLine("15/12 01:52:01", "Receive", "m"), "[15/12 01:52:01] [Receive] m");
  ScopedEnv tz("TZ", "UTC0");
  // 2026-12-15 01:52:01 UTC.
  const time_t t = 1797299521;
  EXPECT_EQ(LogDetail::TimeStamp(t), "15/12 01:52:01");
  EXPECT_EQ(LogDetail::DayText(t), "2026-12-15");
  EXPECT_EQ(LogDetail::DayFileName("2026-12-15"), "ZolmarenScreen-2026-12-15.log");
  EXPECT_EQ(LogDetail::DayFileName("2026-12-15").size(), 29u);
  // A time that has no local calendar date.
  EXPECT_EQ(LogDetail::TimeStamp(std::numeric_limits<time_t>::max()), "--/-- --:--:--");
  EXPECT_FALSE(LogDetail::DayText(std::numeric_limits<time_t>::max()));
}

TEST(LogLineTest, EscapesControlCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"name", "name"},
      {"evil\n[01/01 00:00:00] forged", "evil\\n[01/01 00:00:00] forged"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"bell\x07 esc\x1b del\x7f", "bell\\x07 esc\\x1B del\\x7F"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(LogDetail::EscapeControlCharacters(in), out);
}

// The local-time instant of a date in the zone in force.
time_t LocalInstant(int year, int month, int day, int hour, int minute = 0) {
  tzset();
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

void Touch(const std::filesystem::path& path) { std::ofstream(path) << "old\n"; }

std::vector<std::string> ReadLines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::set<std::string> Names(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

TEST(LogPruneTest, KeepsFiveDaysAndForeignNames) {
  ScopedEnv tz("TZ", "UTC0");
  TempDir dir;
  const char* files[] = {
      "ZolmarenScreen-2026-12-10.log",  // older than the four days before: removed
      "ZolmarenScreen-2026-12-11.log",  // first of the five kept
      "ZolmarenScreen-2026-12-15.log",  // the reference day
      "ZolmarenScreen-2026-12-20.log",  // after the reference day
      "ZolmarenScreen-2026-13-01.log",  // impossible month
      "ZolmarenScreen-2025-02-30.log",  // impossible day
      "ZolmarenScreen-2020-1-01.log",   // other length
      "Other-2020-01-01.log.txt",       // other prefix
      "ZolmarenScreen-2020-01-01.txt",  // other suffix
      ".ZolmarenScreen-2020-01-01.log",  // hidden
  };
  for (const char* name : files) Touch(dir / name);
  const auto reference = system_clock::from_time_t(LocalInstant(2026, 12, 15, 12));
  ZolmarenPruneExpiredLogFiles(dir.Path(), reference, 5);
  auto names = Names(dir.Path());
  EXPECT_FALSE(names.contains("ZolmarenScreen-2026-12-10.log"));
  for (const char* name : files) {
    if (std::string(name) != "ZolmarenScreen-2026-12-10.log") {
      EXPECT_TRUE(names.contains(name)) << name;
    }
  }
  // Nothing happens without a folder, a date, or with keepDays 0.
  ZolmarenPruneExpiredLogFiles(dir.Path(), reference + days(30), 0);
  ZolmarenPruneExpiredLogFiles(std::nullopt, reference, 5);
  ZolmarenPruneExpiredLogFiles(dir.Path(), std::nullopt, 5);
  EXPECT_TRUE(Names(dir.Path()).contains("ZolmarenScreen-2026-12-11.log"));
}

// A fresh process-wide writer over a scratch support folder and a manual clock.
struct WriterScene {
  TempDir home;
  ScopedEnv data{"XDG_DATA_HOME", home.Path().string()};
  Platform::ManualClock clock;
  Platform::ScopedClockOverride clockOverride{clock};
  std::filesystem::path logs = home.Path() / "Zolmaren Screen" / "Logs";
  std::mutex mutex;
  std::vector<std::string> systemLines;

  WriterScene() {
    Platform::SetSystemLogSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mutex);
      systemLines.emplace_back(line);
    });
  }
  ~WriterScene() { Platform::SetSystemLogSinkForTesting({}); }
  void At(time_t t) { clock.SetWall(system_clock::from_time_t(t)); }
  size_t SystemLinesContaining(const std::string& text) {
    std::lock_guard lock(mutex);
    return static_cast<size_t>(std::count_if(systemLines.begin(), systemLines.end(),
                                             [&](const std::string& l) { return l.find(text) != l.npos; }));
  }
};

TEST(LogWriterTest, WritesTaggedLinesAndContinuesTheDayFile) {
  RunInChild([] {
    ScopedEnv tz("TZ", "UTC0");
    WriterScene scene;
    std::filesystem::create_directories(scene.logs);
    const auto file = scene.logs / "ZolmarenScreen-2026-12-15.log";
    std::ofstream(file) << "earlier line\n";
    scene.At(LocalInstant(2026, 12, 15, 1, 52) + 1);
    ZolmarenLog("[Zolmaren Screen][Test] plain value=%@", 7);
    ZolmarenSendLog("[Zolmaren Screen][Test] sent %@", std::string("SCRC"));
    ZolmarenReceiveLog("[Zolmaren Screen][Test] got name=%@", std::string("a\nb"));
    EXPECT_EQ(ReadLines(file), (std::vector<std::string>{
                                   "earlier line",
                                   "[15/12 01:52:01] [Zolmaren Screen][Test] plain value=7",
                                   "[15/12 01:52:01] [Send] [Zolmaren Screen][Test] sent SCRC",
                                   "[15/12 01:52:01] [Receive] [Zolmaren Screen][Test] got name=a\\nb",
                               }));
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    // Every line also reaches the system log, without its line feed.
    EXPECT_EQ(scene.SystemLinesContaining("[Zolmaren Screen][Test]"), 3u);
    EXPECT_EQ(scene.SystemLinesContaining("\n"), 0u);

    // A new day file is created owner-only.
    scene.At(LocalInstant(2026, 12, 16, 0, 0));
    ZolmarenLog("next day");
    ASSERT_EQ(stat((scene.logs / "ZolmarenScreen-2026-12-16.log").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  });
}

TEST(LogWriterTest, RollsOverAtLocalMidnightAndPrunes) {
  RunInChild([] {
    ScopedEnv tz("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    WriterScene scene;
    std::filesystem::create_directories(scene.logs);
    for (int day = 1; day <= 9; ++day) Touch(scene.logs / ("ZolmarenScreen-2031-03-0" + std::to_string(day) + ".log"));
    Touch(scene.logs / "ZolmarenScreen-2031-02-31.log");
    scene.At(LocalInstant(2031, 3, 9, 23, 59) + 59);
    ZolmarenLog("before midnight");
    // Opening the 9 March file pruned everything before 5 March.
    EXPECT_FALSE(Names(scene.logs).contains("ZolmarenScreen-2031-03-04.log"));
    EXPECT_TRUE(Names(scene.logs).contains("ZolmarenScreen-2031-03-05.log"));
    scene.clock.Advance(seconds(1));
    ZolmarenLog("after midnight");
    auto names = Names(scene.logs);
    EXPECT_FALSE(names.contains("ZolmarenScreen-2031-03-05.log"));
    EXPECT_TRUE(names.contains("ZolmarenScreen-2031-03-06.log"));
    EXPECT_TRUE(names.contains("ZolmarenScreen-2031-02-31.log"));  // impossible date stays
    EXPECT_EQ(ReadLines(scene.logs / "ZolmarenScreen-2031-03-09.log").back(), "[09/03 23:59:59] before midnight");
    EXPECT_EQ(ReadLines(scene.logs / "ZolmarenScreen-2031-03-10.log"),
              std::vector<std::string>{"[10/03 00:00:00] after midnight"});

    // A clock set back by days reopens the older file; later files stay.
    scene.At(LocalInstant(2031, 3, 7, 12));
    ZolmarenLog("clock went back");
    EXPECT_EQ(ReadLines(scene.logs / "ZolmarenScreen-2031-03-07.log").back(), "[07/03 12:00:00] clock went back");
    EXPECT_TRUE(Names(scene.logs).contains("ZolmarenScreen-2031-03-10.log"));
  });
}

TEST(LogWriterTest, DaylightSavingChangeAtMidnight) {
  RunInChild([] {
    // Summer time begins on the first Sunday of September at 00:00, which
    // becomes 01:00: 5 September 2027 has no midnight.
    ScopedEnv tz("TZ", "XST4XDT,M9.1.0/0,M4.1.0/0");
    WriterScene scene;
    std::filesystem::create_directories(scene.logs);
    for (const char* day : {"08-31", "09-01", "09-04"}) Touch(scene.logs / (std::string("ZolmarenScreen-2027-") + day + ".log"));
    scene.At(LocalInstant(2027, 9, 4, 23, 30));
    ZolmarenLog("saturday");
    scene.clock.Advance(minutes(30));  // 23:59:59 + 1 s is 01:00 on Sunday
    ZolmarenLog("sunday");
    EXPECT_EQ(ReadLines(scene.logs / "ZolmarenScreen-2027-09-05.log"),
              std::vector<std::string>{"[05/09 01:00:00] sunday"});
    auto names = Names(scene.logs);
    EXPECT_FALSE(names.contains("ZolmarenScreen-2027-08-31.log"));
    EXPECT_TRUE(names.contains("ZolmarenScreen-2027-09-01.log"));
  });
}

TEST(LogWriterTest, ThreadsAndAnotherProcessKeepEveryLineWhole) {
  RunInChild([] {
    WriterScene scene;
    constexpr int kThreads = 8;
    constexpr int kLinesPerWriter = 2000;
    // The second process appends to the same file through its own writer.
    pid_t other = fork();
    if (other == 0) {
      for (int i = 0; i < kLinesPerWriter; ++i) ZolmarenLog("[Test] writer=process line=%d %@", i, std::string(40, 'p'));
      _exit(0);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLinesPerWriter; ++i) ZolmarenLog("[Test] writer=%d line=%d %@", t, i, std::string(40, 't'));
      });
    }
    for (auto& thread : threads) thread.join();
    int status = 0;
    waitpid(other, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const std::regex pattern(R"(\[\d\d/\d\d \d\d:\d\d:\d\d\] \[Test\] writer=(\w+) line=(\d+) (p{40}|t{40}))");
    std::map<std::string, std::set<int>> seen;
    size_t total = 0;
    for (const auto& entry : std::filesystem::directory_iterator(scene.logs)) {
      for (const auto& line : ReadLines(entry.path())) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, pattern)) << line;
        seen[match[1]].insert(std::stoi(match[2]));
        ++total;
      }
    }
    EXPECT_EQ(total, static_cast<size_t>((kThreads + 1) * kLinesPerWriter));
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads + 1));
    for (const auto& [writer, lines] : seen) EXPECT_EQ(lines.size(), static_cast<size_t>(kLinesPerWriter)) << writer;
  });
}

TEST(LogWriterTest, UnusableFolderFallsBackToTheSystemLogOncePerDay) {
  RunInChild([] {
    ScopedEnv tz("TZ", "UTC0");
    WriterScene scene;
    std::filesystem::create_directories(scene.logs.parent_path());
    std::ofstream(scene.logs) << "a file where the folder should be\n";
    scene.At(1797299521);
    for (int i = 0; i < 3; ++i) ZolmarenLog("line %d", i);
    EXPECT_EQ(scene.SystemLinesContaining("failed to create log directory"), 1u);
    EXPECT_EQ(scene.SystemLinesContaining("] line "), 3u);
    scene.clock.Advance(hours(24));
    ZolmarenLog("next day");
    EXPECT_EQ(scene.SystemLinesContaining("failed to create log directory"), 2u);
    EXPECT_TRUE(std::filesystem::is_regular_file(scene.logs));
  });
}

}  // namespace
}  // namespace ZolmarenScreen
