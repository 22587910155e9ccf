#include "log/ZolmarenLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/Paths.h"
#include "platform/SystemLog.h"

namespace ZolmarenScreen {
namespace {

constexpr std::string_view kFilePrefix = "ZolmarenScreen-";
constexpr std::string_view kFileSuffix = ".log";
constexpr size_t kDayTextLength = 10;
constexpr unsigned kKeepDays = 5;

std::optional<std::tm> LocalTime(time_t seconds) {
  // The zone may change while the process runs: read it again.
  tzset();
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return std::nullopt;
  return local;
}

void TwoDigits(char* at, int value) {
  at[0] = static_cast<char>('0' + value / 10 % 10);
  at[1] = static_cast<char>('0' + value % 10);
}

// The stamp and the day text of one second. Lines come many per second, so
// each thread keeps the last second it formatted.
struct SecondTexts {
  time_t seconds = 0;
  bool valid = false;
  std::string stamp = "--/-- --:--:--";
  std::optional<std::string> day;
  std::string zone;
};

SecondTexts MakeSecondTexts(time_t seconds) {
  SecondTexts texts;
  texts.seconds = seconds;
  texts.valid = true;
  if (const char* tz = std::getenv("TZ")) texts.zone = tz;
  auto local = LocalTime(seconds);
  if (!local || local->tm_year + 1900 < 0 || local->tm_year + 1900 > 9999) return texts;
  char stamp[] = "dd/mm HH:MM:SS";
  TwoDigits(stamp, local->tm_mday);
  TwoDigits(stamp + 3, local->tm_mon + 1);
  TwoDigits(stamp + 6, local->tm_hour);
  TwoDigits(stamp + 9, local->tm_min);
  TwoDigits(stamp + 12, local->tm_sec);
  texts.stamp = stamp;
  char day[] = "yyyy-mm-dd";
  const int year = local->tm_year + 1900;
  TwoDigits(day, year / 100);
  TwoDigits(day + 2, year % 100);
  TwoDigits(day + 5, local->tm_mon + 1);
  TwoDigits(day + 8, local->tm_mday);
  texts.day = day;
  return texts;
}

const SecondTexts& TextsFor(time_t seconds) {
  thread_local SecondTexts cached;
  const char* tz = std::getenv("TZ");
  if (!cached.valid || cached.seconds != seconds || cached.zone != (tz != nullptr ? tz : "")) {
    cached = MakeSecondTexts(seconds);
  }
  return cached;
}

// Parses "yyyy-MM-dd" strictly: digits only, a real calendar date.
std::optional<std::chrono::year_month_day> ParseDayText(std::string_view text) {
  if (text.size() != kDayTextLength || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto number = [&](size_t from, size_t length) -> std::optional<int> {
    int value = 0;
    for (size_t i = from; i < from + length; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  auto year = number(0, 4);
  auto month = number(5, 2);
  auto day = number(8, 2);
  if (!year || !month || !day) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                   std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return std::nullopt;
  return date;
}

// The day files in a folder with the dates their names carry. Hidden files,
// other names and impossible dates are left out.
std::vector<std::pair<std::filesystem::path, std::chrono::year_month_day>> ListDayFiles(
    const std::filesystem::path& folder) {
  std::vector<std::pair<std::filesystem::path, std::chrono::year_month_day>> files;
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return files;
  const size_t expectedLength = kFilePrefix.size() + kDayTextLength + kFileSuffix.size();
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    if (name.size() != expectedLength || !name.starts_with(kFilePrefix) || !name.ends_with(kFileSuffix)) continue;
    if (auto date = ParseDayText(std::string_view(name).substr(kFilePrefix.size(), kDayTextLength))) {
      files.emplace_back(entry.path(), *date);
    }
  }
  return files;
}

// Removes the day files dated before `cutoff`, except those of `kept`.
void RemoveDayFilesBefore(const std::filesystem::path& folder, std::chrono::year_month_day cutoff,
                          std::initializer_list<std::optional<std::chrono::year_month_day>> kept) {
  for (const auto& [path, date] : ListDayFiles(folder)) {
    if (!(date < cutoff) || std::find(kept.begin(), kept.end(), date) != kept.end()) continue;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
}

std::chrono::year_month_day DaysBefore(std::chrono::year_month_day day, unsigned count) {
  return std::chrono::year_month_day{std::chrono::sys_days(day) - std::chrono::days(static_cast<int>(count))};
}

// One writer per process, never destroyed: threads that still log while the
// process ends must find it intact.
class DailyLogWriter {
 public:
  void Write(const LogSite& site, time_t seconds, const SecondTexts& texts, const std::string& line) {
    const auto now = Platform::MonotonicNow();
    std::lock_guard lock(mutex_);
    if (!texts.day) return;
    if (*texts.day != currentDay_) {
      CloseDay(texts.stamp);
      OpenDay(*texts.day);
    }
    if (fd_ < 0) return;
    // Another process (the login helper, a second instance) appends to the
    // same file: its size is read again once a second.
    if (seconds != sizeReadAt_) {
      sizeReadAt_ = seconds;
      ReadDayFileSize();
    }
    const uint64_t bound = limiter_.Limits().dayFileBytes;
    const bool full = bound > 0 && dayBytes_ >= bound;
    for (const auto& leftOut : limiter_.TakeEndedSeconds(now, full)) {
      WriteLine(LogDetail::BuildLine(
          texts.stamp, {},
          FormatLogMessage<uint64_t, std::string, std::string, std::string_view>(
              "[Zolmaren Screen][Log] left out lines=%llu since=%@ site=%@ format=%@", leftOut.count,
              MakeSecondTexts(leftOut.since).stamp, leftOut.site, leftOut.format)));
    }
    if (full && !boundNoted_) {
      boundNoted_ = true;
      WriteLine(LogDetail::BuildLine(
          texts.stamp, {},
          FormatLogMessage<uint64_t>("[Zolmaren Screen][Log] day file holds bytes=%llu, its bound: until the day "
                                     "ends only each kind's first line and the counts of lines left out follow",
                                     bound)));
    }
    if (!limiter_.Admit(site, now, seconds, full)) {
      LeftOutOfDay(line.size() + 1);
      return;
    }
    WriteLine(line);
  }

  void SetLimits(const LogLimits& limits) {
    std::lock_guard lock(mutex_);
    limiter_.SetLimits(limits);
  }

 private:
  // The most any process of ours lets a day file hold: the bound and a
  // 64th of it for what still goes in past it, first lines of kinds not seen
  // before and the counts, with room kept for the day's closing line.
  static uint64_t Ceiling(uint64_t bound) { return bound + bound / 64; }
  static uint64_t ClosingRoom(uint64_t bound) { return std::min<uint64_t>(512, bound / 128); }

  void WriteLine(const std::string& line, bool closing = false) {
    const uint64_t bound = limiter_.Limits().dayFileBytes;
    if (bound > 0 && !closing && dayBytes_ + line.size() + 1 > Ceiling(bound) - ClosingRoom(bound)) {
      LeftOutOfDay(line.size() + 1);
      return;
    }
    std::string bytes = line;
    bytes += '\n';
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // the rest of this line is lost; the next line tries again
      }
    }
    dayBytes_ += done;
  }

  void LeftOutOfDay(uint64_t bytes) {
    ++dayLeftOutLines_;
    dayLeftOutBytes_ += bytes;
  }

  // A day whose file reached its bound ends with one line that says how much
  // was left out of it; counts not yet written go with it.
  void CloseDay(const std::string& stamp) {
    if (fd_ >= 0 && boundNoted_) {
      WriteLine(LogDetail::BuildLine(
                    stamp, {},
                    FormatLogMessage<std::string, uint64_t, uint64_t>(
                        "[Zolmaren Screen][Log] day ended day=%@ left out lines=%llu bytes=%llu", currentDay_,
                        dayLeftOutLines_, dayLeftOutBytes_)),
                true);
      limiter_.StartDay();
    }
    dayLeftOutLines_ = 0;
    dayLeftOutBytes_ = 0;
  }

  void OpenDay(const std::string& day) {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    const std::string previousDay = std::exchange(currentDay_, day);
    // Stored first, so that a failure below is not retried before the date changes.
    dayBytes_ = 0;
    boundNoted_ = false;
    if (folder_.empty()) {
      if (auto url = ZolmarenLogDirectoryURL()) folder_ = *url;
    }
    if (folder_.empty()) return;
    std::error_code error;
    std::filesystem::create_directories(folder_, error);
    if (error || !std::filesystem::is_directory(folder_)) {
      if (!error) error = std::make_error_code(std::errc::not_a_directory);
      Platform::WriteSystemLog(FormatLogMessage<std::string, std::string>(
          "[Zolmaren Screen][Log] failed to create log directory path=%@ error=%@", folder_.string(),
          error.message()));
      return;
    }
    Prune(day, previousDay);
    const auto path = folder_ / LogDetail::DayFileName(day);
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      Platform::WriteSystemLog(FormatLogMessage<std::string, int>(
          "[Zolmaren Screen][Log] failed to open log file path=%@ errno=%d", path.string(), errno));
      return;
    }
    // A file of the same day continued: what it holds counts toward the bound.
    ReadDayFileSize();
  }

  void ReadDayFileSize() {
    struct stat info {};
    if (fstat(fd_, &info) == 0 && info.st_size > 0) dayBytes_ = std::max(dayBytes_, static_cast<uint64_t>(info.st_size));
  }

  // Retention counts back from the clock's day only while that day follows
  // the files already written: a clock set weeks ahead, even for seconds,
  // would otherwise take every file with it, the current one included. So the
  // reference is the clock's day when it is at most one day after the day
  // written last (the file open until now, else the newest day file), and
  // that day otherwise. The day being opened and the one just closed stay.
  void Prune(const std::string& day, const std::string& previousDay) {
    const auto today = ParseDayText(day);
    if (!today) return;
    std::optional<std::chrono::year_month_day> anchor = ParseDayText(previousDay);
    if (!anchor) {
      for (const auto& [path, date] : ListDayFiles(folder_)) {
        if (!anchor || *anchor < date) anchor = date;
      }
    }
    std::chrono::year_month_day reference = *today;
    if (anchor && std::chrono::sys_days(*today) > std::chrono::sys_days(*anchor) + std::chrono::days(1)) {
      reference = *anchor;
    }
    RemoveDayFilesBefore(folder_, DaysBefore(reference, kKeepDays - 1), {today, ParseDayText(previousDay)});
  }

  std::mutex mutex_;
  std::filesystem::path folder_;
  std::string currentDay_;
  int fd_ = -1;
  uint64_t dayBytes_ = 0;    // what the open day file holds, as far as this process knows
  time_t sizeReadAt_ = 0;    // the wall second of the last look at the file's size
  bool boundNoted_ = false;  // the day's note that the file reached its bound is written
  uint64_t dayLeftOutLines_ = 0;  // lines of this process left out of the open day file
  uint64_t dayLeftOutBytes_ = 0;
  LogLimiter limiter_;
};

DailyLogWriter& LogWriter() {
  static DailyLogWriter* writer = new DailyLogWriter();
  return *writer;
}

}  // namespace

namespace LogDetail {

std::string TimeStamp(time_t seconds) { return TextsFor(seconds).stamp; }

void SetLogLimitsForTesting(const LogLimits& limits) { LogWriter().SetLimits(limits); }

std::optional<std::string> DayText(time_t seconds) { return TextsFor(seconds).day; }

std::string DayFileName(std::string_view dayText) {
  std::string name(kFilePrefix);
  name += dayText;
  name += kFileSuffix;
  return name;
}

std::string BuildLine(std::string_view stamp, std::string_view tag, std::string_view message) {
  std::string line;
  line.reserve(stamp.size() + tag.size() + message.size() + 8);
  line += '[';
  line += stamp;
  line += "] ";
  if (!tag.empty()) {
    line += '[';
    line += tag;
    line += "] ";
  }
  line += message;
  return line;
}

}  // namespace LogDetail

namespace {

// The code point of the UTF-8 sequence at `at` and its length; none for a
// byte that does not begin a well-formed sequence (overlong forms, surrogates
// and values past U+10FFFF included).
std::optional<std::pair<char32_t, size_t>> DecodeUtf8(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return std::pair{char32_t{lead}, size_t{1}};
  size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (at + length > text.size()) return std::nullopt;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return std::pair{value, length};
}

// Characters that would break a line or reorder what a reader sees: C0 and C1
// controls, DEL, the line and paragraph separators and the explicit
// bidirectional controls (marks, embeddings, overrides, isolates).
bool NeedsVisibleEscape(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string EscapeControlCharacters(std::string_view message) {
  // Most lines are plain ASCII without controls: they pass as they are.
  const bool plain = std::all_of(message.begin(), message.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x7F;
  });
  if (plain) return std::string(message);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(message.size() + 16);
  for (size_t at = 0; at < message.size();) {
    const auto decoded = DecodeUtf8(message, at);
    if (!decoded) {
      const auto byte = static_cast<unsigned char>(message[at]);
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
      ++at;
      continue;
    }
    const auto [c, length] = *decoded;
    if (!NeedsVisibleEscape(c)) {
      out.append(message.substr(at, length));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x80) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 15];
    }
    at += length;
  }
  return out;
}

std::string IsolatedPeerText(std::string_view text) {
  return "\u2068" + EscapeControlCharacters(text) + "\u2069";
}

void ZolmarenLogV(const LogSite& site, std::string_view tag, std::string_view message) {
  const time_t seconds = std::chrono::system_clock::to_time_t(Platform::WallNow());
  const SecondTexts& texts = TextsFor(seconds);
  const std::string line = LogDetail::BuildLine(texts.stamp, tag, EscapeControlCharacters(message));
  Platform::WriteSystemLog(line);
  LogWriter().Write(site, seconds, texts, line);
}

std::optional<std::filesystem::path> ZolmarenLogDirectoryURL() {
  auto support = Platform::ApplicationSupportDirectory();
  if (!support) return std::nullopt;
  return *support / "Logs";
}

void ZolmarenPruneExpiredLogFiles(const std::optional<std::filesystem::path>& folder,
                                  std::optional<Platform::WallTime> referenceDate, unsigned keepDays) {
  if (!folder || folder->empty() || !referenceDate || keepDays == 0) return;
  auto referenceDay = LogDetail::DayText(std::chrono::system_clock::to_time_t(*referenceDate));
  if (!referenceDay) return;
  auto reference = ParseDayText(*referenceDay);
  if (!reference) return;
  // Whole local days: comparing calendar dates keeps a daylight-saving change
  // from moving the cutoff.
  RemoveDayFilesBefore(*folder, DaysBefore(*reference, keepDays - 1), {});
}

}  // namespace ZolmarenScreen
