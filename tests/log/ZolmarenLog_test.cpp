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
      // Characters that turn the rest of a line around or break it where a
      // reader looks: overrides, isolates, marks, C1 controls, separators.
      {"abc\xe2\x80\xaegnp.exe", "abc\\u202Egnp.exe"},
      {"\xe2\x81\xa6x\xe2\x81\xa9 \xe2\x80\x8f \xd8\x9c", "\\u2066x\\u2069 \\u200F \\u061C"},
      {"nel\xc2\x85 csi\xc2\x9b", "nel\\u0085 csi\\u009B"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u2028ps\\u2029"},
      // Bytes that are not UTF-8: stray, overlong, cut short, surrogates.
      {"\xff\xfe", "\\xFF\\xFE"},
      {"\xc0\xaf", "\\xC0\\xAF"},
      {"cut\xe2\x80", "cut\\xE2\\x80"},
      {"\xed\xa0\x80", "\\xED\\xA0\\x80"},
      {"\xf0\x9f\x98\x80 \xe6\x97\xa5", "\xf0\x9f\x98\x80 \xe6\x97\xa5"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(EscapeControlCharacters(in), out);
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
    // Every line of one site, from every writer: the limits are off here.
    LogDetail::SetLogLimitsForTesting({.linesPerSecond = 0, .dayFileBytes = 0});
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

TEST(LogWriterTest, ClockJumpsKeepTheFilesRetentionKeeps) {
  RunInChild([] {
    ScopedEnv tz("TZ", "UTC0");
    WriterScene scene;
    std::filesystem::create_directories(scene.logs);
    // 11 to 15 December: the five days retention keeps on the 15th.
    std::set<std::string> kept;
    for (int day = 11; day <= 15; ++day) {
      kept.insert("ZolmarenScreen-2026-12-" + std::to_string(day) + ".log");
      Touch(scene.logs / ("ZolmarenScreen-2026-12-" + std::to_string(day) + ".log"));
    }
    Touch(scene.logs / "ZolmarenScreen-2026-12-09.log");  // already past retention
    scene.At(LocalInstant(2026, 12, 15, 10));
    ZolmarenLog("[Test] before the jump");
    EXPECT_FALSE(Names(scene.logs).contains("ZolmarenScreen-2026-12-09.log"));

    // Sixty days ahead for a few seconds, then back.
    scene.At(LocalInstant(2027, 2, 13, 10));
    ZolmarenLog("[Test] during the jump");
    scene.At(LocalInstant(2026, 12, 15, 10) + 6);
    ZolmarenLog("[Test] after the jump");
    kept.insert("ZolmarenScreen-2027-02-13.log");
    EXPECT_EQ(Names(scene.logs), kept);
    EXPECT_EQ(ReadLines(scene.logs / "ZolmarenScreen-2026-12-15.log").back(), "[15/12 10:00:06] [Test] after the jump");

    // A real new day still prunes: the 11th falls out of the five days.
    scene.At(LocalInstant(2026, 12, 16, 0));
    ZolmarenLog("[Test] next day");
    auto names = Names(scene.logs);
    EXPECT_FALSE(names.contains("ZolmarenScreen-2026-12-11.log"));
    EXPECT_TRUE(names.contains("ZolmarenScreen-2026-12-12.log"));
    EXPECT_TRUE(names.contains("ZolmarenScreen-2026-12-16.log"));
  });
}

TEST(LogWriterTest, ProcessStartingOnAJumpedClockKeepsTheFiles) {
  RunInChild([] {
    ScopedEnv tz("TZ", "UTC0");
    WriterScene scene;
    std::filesystem::create_directories(scene.logs);
    for (const char* day : {"11", "13", "15"}) Touch(scene.logs / (std::string("ZolmarenScreen-2026-12-") + day + ".log"));
    // The first line of a process whose clock runs sixty days ahead: the
    // newest day file, not the clock, is what retention counts back from.
    scene.At(LocalInstant(2027, 2, 13, 10));
    ZolmarenLog("[Test] first line");
    for (const char* day : {"11", "13", "15"}) {
      EXPECT_TRUE(Names(scene.logs).contains(std::string("ZolmarenScreen-2026-12-") + day + ".log")) << day;
    }
  });
}

// A site: one log call in the source, taking lines as a flood would send them.
void Flood(int lines, int from = 0) {
  for (int i = from; i < from + lines; ++i) ZolmarenLog("[Test] flood line=%d", i);
}

std::vector<std::string> LinesWith(const std::filesystem::path& file, const std::string& text) {
  std::vector<std::string> found;
  for (auto& line : ReadLines(file)) {
    if (line.find(text) != std::string::npos) found.push_back(std::move(line));
  }
  return found;
}

// A writer at 10:00 UTC on 15 December 2026, and that day's file.
struct LimitScene : WriterScene {
  ScopedEnv tz{"TZ", "UTC0"};
  const std::filesystem::path file = logs / "ZolmarenScreen-2026-12-15.log";
  LimitScene() { At(LocalInstant(2026, 12, 15, 10)); }
};

TEST(LogLimitTest, TenLinesASecondPerSiteThenOneCount) {
  RunInChild([] {
    LimitScene scene;
    const auto& file = scene.file;
    Flood(1000);
    ZolmarenLog("[Test] another site");  // a site of its own is not held back by the flood
    EXPECT_EQ(LinesWith(file, "] [Test] flood line=").size(), 10u);
    EXPECT_EQ(LinesWith(file, "] [Test] flood line=").back(), "[15/12 10:00:00] [Test] flood line=9");
    EXPECT_EQ(LinesWith(file, "another site").size(), 1u);
    EXPECT_TRUE(LinesWith(file, "left out").empty());  // the second has not ended yet
    // The system log keeps every line.
    EXPECT_EQ(scene.SystemLinesContaining("flood line="), 1000u);

    // The next second: first the count of the last one, then ten lines again.
    scene.clock.Advance(seconds(1));
    Flood(20, 1000);
    auto counts = LinesWith(file, "left out");
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_TRUE(counts[0].starts_with("[15/12 10:00:01] [Zolmaren Screen][Log] left out lines=990 since=15/12 10:00:00 "
                                      "site=log/ZolmarenLog_test.cpp:"))
        << counts[0];
    EXPECT_NE(counts[0].find("format=[Test] flood line=%d"), std::string::npos) << counts[0];
    EXPECT_EQ(LinesWith(file, "] [Test] flood line=").size(), 20u);

    // A quiet site's count comes with the next line of any site.
    scene.clock.Advance(milliseconds(1500));
    ZolmarenLog("[Test] another site");
    counts = LinesWith(file, "left out");
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_NE(counts[1].find("left out lines=10 "), std::string::npos) << counts[1];
    EXPECT_EQ(ReadLines(file).back(), "[15/12 10:00:02] [Test] another site");
  });
}

TEST(LogLimitTest, FullDayFileTakesOnlyFirstLinesAndCounts) {
  RunInChild([] {
    LimitScene scene;
    const auto& file = scene.file;
    Flood(3);
    // The day file reaches 64 MiB (another process, or an earlier run, wrote it).
    std::filesystem::resize_file(file, 64u << 20);
    scene.clock.Advance(seconds(1));
    Flood(5, 3);
    for (int i = 0; i < 2; ++i) ZolmarenLog("[Test] a kind not seen before");
    scene.clock.Advance(seconds(1));
    ZolmarenLog("[Test] third kind");
    std::vector<std::string> tail;
    {
      std::ifstream in(file);
      in.seekg(64 << 20);
      for (std::string line; std::getline(in, line);) tail.push_back(line);
    }
    std::string all;
    for (const auto& line : tail) all += line + "\n";
    ASSERT_EQ(tail.size(), 5u) << all;
    EXPECT_NE(tail[0].find("[Zolmaren Screen][Log] day file holds bytes=67108864, its bound"), std::string::npos);
    EXPECT_EQ(tail[1], "[15/12 10:00:01] [Test] a kind not seen before");
    EXPECT_NE(tail[2].find("left out lines=5 since=15/12 10:00:01 site=log/ZolmarenLog_test.cpp:"), std::string::npos)
        << tail[2];
    EXPECT_NE(tail[3].find("left out lines=1 since=15/12 10:00:01"), std::string::npos) << tail[3];
    EXPECT_EQ(tail[4], "[15/12 10:00:02] [Test] third kind");
    EXPECT_EQ(scene.SystemLinesContaining("flood line="), 8u);

    // A new day starts a new file with the whole allowance.
    scene.At(LocalInstant(2026, 12, 16, 0));
    Flood(3, 100);
    EXPECT_EQ(LinesWith(scene.logs / "ZolmarenScreen-2026-12-16.log", "flood line=").size(), 3u);
  });
}

// Past the bound, a flood of every site for hours leaves one count a site an
// hour, and the day's end one line with what was left out.
// The lines past the first 64 MiB of a day file.
std::vector<std::string> TailLines(const std::filesystem::path& file) {
  std::ifstream in(file);
  in.seekg(64 << 20);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(LogLimitTest, FullDayFileCountsOnceASiteAnHourAndClosesTheDay) {
  RunInChild([] {
    LimitScene scene;
    const auto& file = scene.file;
    ZolmarenLog("[Test] first");
    std::filesystem::resize_file(file, 64u << 20);  // sparse: nothing is written to the disk
    int floodLines = 0;
    // Three hours in ten-second steps, two sites flooding in each.
    for (int step = 0; step < 3 * 360; ++step) {
      scene.clock.Advance(seconds(10));
      for (int i = 0; i < 12; ++i) {
        ZolmarenLog("[Test] flood a=%d", i);
        ZolmarenLog("[Test] flood b=%d", i);
        floodLines += 2;
      }
    }
    auto tail = TailLines(file);
    auto count = [&](const std::string& text) {
      return std::count_if(tail.begin(), tail.end(), [&](const auto& line) { return line.find(text) != line.npos; });
    };
    // Each site: its first count once the bound is reached, then one an hour.
    EXPECT_EQ(count("format=[Test] flood a=%d"), 3);
    EXPECT_EQ(count("format=[Test] flood b=%d"), 3);
    EXPECT_EQ(count("] [Test] flood a="), 1);  // the first line of each site
    const auto size = std::filesystem::file_size(file);

    scene.At(LocalInstant(2026, 12, 16, 0));
    ZolmarenLog("[Test] the next day");
    const auto lines = TailLines(file);
    ASSERT_FALSE(lines.empty());
    // Every flood line but the first of each site is left out: lines ending
    // in a=0 to a=11, each with its line feed.
    const size_t prefix = std::string("[15/12 10:00:10] [Test] flood a=").size();
    const size_t stepBytes = 12 * (prefix + 1) + 10 + 2 * 2;
    const size_t leftOutBytes = 2 * (3 * 360) * stepBytes - 2 * (prefix + 2);
    EXPECT_EQ(lines.back(), "[16/12 00:00:00] [Zolmaren Screen][Log] day ended day=2026-12-15 left out lines=" +
                                std::to_string(floodLines - 2) + " bytes=" + std::to_string(leftOutBytes))
        << lines.back();
    EXPECT_LT(std::filesystem::file_size(file), size + 200);
    EXPECT_EQ(ReadLines(scene.logs / "ZolmarenScreen-2026-12-16.log"),
              std::vector<std::string>{"[16/12 00:00:00] [Test] the next day"});
  });
}

// Whatever arrives past the bound, a day file stays under 65 MiB: lines of
// ever new kinds stop at 1/64 above the bound, and the closing line still fits.
TEST(LogLimitTest, DayFileStaysUnderItsCeilingWhateverArrives) {
  RunInChild([] {
    LimitScene scene;
    const auto& file = scene.file;
    ZolmarenLog("[Test] first");
    std::filesystem::resize_file(file, 64u << 20);
    scene.clock.Advance(seconds(1));
    const std::string big(4096, 'x');
    static const char* kFile = "/src/peer/Site.cpp";
    for (unsigned line = 1; line <= 1000; ++line) {  // 4 MB of lines, each of a kind not seen before
      ZolmarenLogV({kFile, line, "[Test] kind %@"}, {}, "[Test] kind " + big);
    }
    EXPECT_LE(std::filesystem::file_size(file), (65u << 20) - 256);
    scene.At(LocalInstant(2026, 12, 16, 0));
    ZolmarenLog("[Test] the next day");
    EXPECT_LT(std::filesystem::file_size(file), 65u << 20);
    EXPECT_TRUE(TailLines(file).back().starts_with("[16/12 00:00:00] [Zolmaren Screen][Log] day ended day=2026-12-15 "
                                                   "left out lines="))
        << TailLines(file).back();
  });
}

TEST(LogLimiterTest, CountsPerSiteAndSecond) {
  LogLimiter limiter;
  limiter.SetLimits({.linesPerSecond = 2, .dayFileBytes = 0});
  const LogSite a{"/src/share/A.cpp", 10, "a"}, b{"/src/share/A.cpp", 11, "b"};
  const Platform::MonotonicTime t0{seconds(100)};
  // The first line of a site passes even when the day file is full.
  EXPECT_TRUE(limiter.Admit(a, t0, 7, true));
  EXPECT_FALSE(limiter.Admit(a, t0, 7, true));
  EXPECT_TRUE(limiter.Admit(a, t0, 7, false));
  EXPECT_FALSE(limiter.Admit(a, t0 + milliseconds(999), 8, false));
  EXPECT_TRUE(limiter.Admit(b, t0 + milliseconds(999), 8, false));
  EXPECT_TRUE(limiter.TakeEndedSeconds(t0 + milliseconds(999)).empty());
  auto ended = limiter.TakeEndedSeconds(t0 + seconds(1));
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].site, "share/A.cpp:10");
  EXPECT_EQ(ended[0].count, 2u);
  EXPECT_EQ(ended[0].since, 7);
  EXPECT_TRUE(limiter.TakeEndedSeconds(t0 + seconds(5)).empty());  // reported once
  // A new second gives the site its lines again.
  EXPECT_TRUE(limiter.Admit(a, t0 + seconds(1), 9, false));
  EXPECT_TRUE(limiter.Admit(a, t0 + seconds(1), 9, false));
  EXPECT_FALSE(limiter.Admit(a, t0 + seconds(1), 9, false));
  EXPECT_EQ(LogLimiter::SiteName({"File.cpp", 3, ""}), "File.cpp:3");
}

}  // namespace
}  // namespace ZolmarenScreen
