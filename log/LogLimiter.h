#pragma once
// What one process may put into a day file. A peer can make a line repeat as
// often as it likes (connect, send junk, close, hundreds of times a second),
// so lines are counted per message site (the place in the source where the
// log call stands):
//
// - at most `linesPerSecond` lines of a site in one second; the rest of that
//   second's lines are left out, and once the second has passed one line says
//   how many ("[Zolmaren Screen][Log] left out lines=..."), at most one such
//   line per site and second;
// - once the day file holds `dayFileBytes`, only the first line of a site not
//   seen before and those counts, at most one a site an hour, are written
//   until the day ends; the writer then closes the day with one line saying
//   how much was left out, and never lets the file grow past
//   `dayFileBytes` + 1/64 of it (65 MiB for 64 MiB) whatever arrives.
//
// The first line of each site is never left out. The system log gets every
// line: it keeps limits of its own. Not thread-safe: the writer calls it under
// its lock.

#include <cstdint>
#include <optional>
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "log/LogFormat.h"
#include "platform/Clock.h"

namespace ZolmarenScreen {

struct LogLimits {
  unsigned linesPerSecond = 10;         // per site; 0: no limit
  uint64_t dayFileBytes = 64ull << 20;  // 0: no limit
};

class LogLimiter {
 public:
  // Lines of one site left out in one second.
  struct LeftOut {
    std::string site;         // "folder/File.cpp:123"
    std::string_view format;  // the site's format
    uint64_t count = 0;
    time_t since = 0;  // wall time of the first line left out
  };

  void SetLimits(const LogLimits& limits) { limits_ = limits; }
  const LogLimits& Limits() const { return limits_; }

  // Whether a line of `site` goes to the file. `wallSeconds` is its time
  // stamp; `dayFull`: the day file holds its bound.
  bool Admit(const LogSite& site, Platform::MonotonicTime now, time_t wallSeconds, bool dayFull);

  // The counts of the seconds that have ended by `now` with lines left out,
  // each reported once. While `dayFull`, a site's count is reported at most
  // once an hour; until then it keeps adding up.
  std::vector<LeftOut> TakeEndedSeconds(Platform::MonotonicTime now, bool dayFull = false);

  // A new day file: the counts not reported yet belong to the day that ended
  // (its closing line holds them) and are dropped.
  void StartDay();

  // "folder/File.cpp:123" for a site.
  static std::string SiteName(const LogSite& site);

 private:
  struct Key {
    std::string_view file;
    unsigned line;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& key) const;
  };
  struct Site {
    LogSite where;
    Platform::MonotonicTime secondStart{};
    unsigned written = 0;
    uint64_t leftOut = 0;
    time_t since = 0;
    // When the last count went out while the day file was full.
    std::optional<Platform::MonotonicTime> fullNoteAt;
  };

  LogLimits limits_;
  std::unordered_map<Key, Site, KeyHash> sites_;
  std::vector<Site*> leaving_;  // sites with lines left out and not yet reported
};

}  // namespace ZolmarenScreen
