#pragma once
// The system's log: every line goes to the system log and to the day's file
// "ZolmarenScreen-yyyy-MM-dd.log" in the application support folder's "Logs".
//
//   ZolmarenLog("[Zolmaren Screen][Network] started port=%u", port);
//   ZolmarenSendLog("[Zolmaren Screen][ShareScreen] command=%@", name);
//
// The format is checked against the arguments when compiling (see LogFormat.h).
// Characters that would break a line or reorder what a reader sees (C0 and C1
// controls, line and paragraph separators, bidirectional controls) and bytes
// that are not UTF-8 are written as visible escapes, the way menu labels show
// them, so text from a peer can neither start a line of its own nor turn the
// rest of one around. The day file takes a bounded number of
// lines from each log call per second and a bounded size per day; the system
// log takes every line (see LogLimiter.h).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "log/LogFormat.h"
#include "log/LogLimiter.h"
#include "platform/Clock.h"

namespace ZolmarenScreen {

// Peer text as the log, the menu and every question show it. Writes such
// characters as \n, \r, \t, \x1B or \u202E, and a byte that is not part of
// UTF-8 as \xFF; everything else as it is.
std::string EscapeControlCharacters(std::string_view message);
// The same, isolated (U+2068 ... U+2069) so that right-to-left marks inside
// cannot reorder the sentence or row around it.
std::string IsolatedPeerText(std::string_view text);

// The common core: writes `message` of the log call at `site` under `tag`
// ("", "Send" or "Receive").
void ZolmarenLogV(const LogSite& site, std::string_view tag, std::string_view message);

template <typename... Args>
void ZolmarenLog(LogFormat<std::type_identity_t<Args>...> format, const Args&... args) {
  ZolmarenLogV(format.Site(), {}, FormatLogMessage<Args...>(format, args...));
}

template <typename... Args>
void ZolmarenSendLog(LogFormat<std::type_identity_t<Args>...> format, const Args&... args) {
  ZolmarenLogV(format.Site(), "Send", FormatLogMessage<Args...>(format, args...));
}

template <typename... Args>
void ZolmarenReceiveLog(LogFormat<std::type_identity_t<Args>...> format, const Args&... args) {
  ZolmarenLogV(format.Site(), "Receive", FormatLogMessage<Args...>(format, args...));
}

// The log folder: <user application support>/Zolmaren Screen/Logs, or none
// when the machine reports no such folder. Creates nothing.
std::optional<std::filesystem::path> ZolmarenLogDirectoryURL();

// Removes day files dated more than keepDays - 1 days before the reference
// date's local day. Files with other names or impossible dates stay.
void ZolmarenPruneExpiredLogFiles(const std::optional<std::filesystem::path>& folder,
                                  std::optional<Platform::WallTime> referenceDate, unsigned keepDays);

namespace LogDetail {

// The pieces of a line, exposed for tests.
std::string TimeStamp(time_t seconds);                 // "15/12 01:52:01" or "--/-- --:--:--"
std::optional<std::string> DayText(time_t seconds);    // "2026-12-15"
std::string DayFileName(std::string_view dayText);     // "ZolmarenScreen-2026-12-15.log"
std::string BuildLine(std::string_view stamp, std::string_view tag, std::string_view message);

// Replaces the limits of this process's day files (LogLimiter.h).
void SetLogLimitsForTesting(const LogLimits& limits);

}  // namespace LogDetail

}  // namespace ZolmarenScreen
