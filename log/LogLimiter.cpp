#include "log/LogLimiter.h"

#include <algorithm>
#include <functional>

namespace ZolmarenScreen {

namespace {
constexpr auto kSecond = std::chrono::seconds(1);
// How often a site's count may go out once the day file is full.
constexpr auto kFullDayNoteInterval = std::chrono::hours(1);
}

size_t LogLimiter::KeyHash::operator()(const Key& key) const {
  return std::hash<std::string_view>()(key.file) * 31 + key.line;
}

std::string LogLimiter::SiteName(const LogSite& site) {
  // The file's folder and name: enough to find it, whatever the build's paths.
  std::string_view file = site.file != nullptr ? site.file : "";
  const size_t last = file.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    const size_t folder = file.rfind('/', last - 1);
    if (folder != std::string_view::npos) file.remove_prefix(folder + 1);
  }
  return std::string(file) + ':' + std::to_string(site.line);
}

bool LogLimiter::Admit(const LogSite& site, Platform::MonotonicTime now, time_t wallSeconds, bool dayFull) {
  const Key key{site.file != nullptr ? site.file : "", site.line};
  auto [entry, isNew] = sites_.try_emplace(key);
  Site& state = entry->second;
  if (isNew) {
    state.where = site;
    state.secondStart = now;
    state.written = 1;
    return true;  // the first line of a site is always written
  }
  // A second begins with the first line after the last one ended (and when
  // the clock went back).
  if (now - state.secondStart >= kSecond || now < state.secondStart) {
    state.secondStart = now;
    state.written = 0;
  }
  const bool overRate = limits_.linesPerSecond > 0 && state.written >= limits_.linesPerSecond;
  if (!dayFull && !overRate) {
    ++state.written;
    return true;
  }
  if (state.leftOut++ == 0) {
    state.since = wallSeconds;
    leaving_.push_back(&state);
  }
  return false;
}

std::vector<LogLimiter::LeftOut> LogLimiter::TakeEndedSeconds(Platform::MonotonicTime now, bool dayFull) {
  std::vector<LeftOut> ended;
  std::erase_if(leaving_, [&](Site* state) {
    if (now - state->secondStart < kSecond && now >= state->secondStart) return false;
    if (dayFull) {
      if (state->fullNoteAt && now - *state->fullNoteAt < kFullDayNoteInterval && now >= *state->fullNoteAt) {
        return false;
      }
      state->fullNoteAt = now;
    }
    ended.push_back({SiteName(state->where), state->where.format, state->leftOut, state->since});
    state->leftOut = 0;
    return true;
  });
  return ended;
}

void LogLimiter::StartDay() {
  for (Site* state : leaving_) state->leftOut = 0;
  leaving_.clear();
  for (auto& [key, state] : sites_) state.fullNoteAt.reset();
}

}  // namespace ZolmarenScreen
