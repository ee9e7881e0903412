/*
 * Renders a log entry as one line, appended to the caller's buffer. The time is split into whole
 * seconds and milliseconds; the text for the second and the zone offset is kept in the formatter
 * and rendered again only when the second changes. That cache is changed without a lock, so calls
 * to format on one object must not overlap.
 */
#include "common/log_line_formatter.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <string_view>

namespace korvel::log {

namespace {

// The last directory and the file name of a source path: "common/log.cpp".
std::string_view ShortCaller(const char* file) {
  std::string_view path(file);
  const auto last = path.rfind('/');
  // A slash at index 0 has nothing before it, and last - 1 would wrap round to npos.
  if (last == std::string_view::npos || last == 0) return path;
  const auto parent = path.rfind('/', last - 1);
  // "/src/common/log.cpp" gives "common/log.cpp"; "common/log.cpp" has no earlier slash and is
  // returned whole. The view points into the caller's text.
  return parent == std::string_view::npos ? path : path.substr(parent + 1);
}

}  // namespace

std::string_view LevelName(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARN";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "FATAL";
    default:
      return "INFO";
  }
}

void LineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  using std::chrono::duration_cast;
  const auto sinceEpoch = msg.time.time_since_epoch();
  auto seconds = duration_cast<std::chrono::seconds>(sinceEpoch);
  auto millis = duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds).count();
  if (millis < 0) {  // before 1970: keep the fraction positive
    // A time of -250 ms is cut to 0 s and -250 ms, and becomes -1 s and 750 ms.
    seconds -= std::chrono::seconds(1);
    millis += 1000;
  }
  const std::time_t second = static_cast<std::time_t>(seconds.count());
  if (second != cachedSecond_) {
    std::tm local{};
    localtime_r(&second, &local);
    std::strftime(cachedPrefix_, sizeof cachedPrefix_, "%Y-%m-%dT%H:%M:%S", &local);
    const long offsetMinutes = local.tm_gmtoff / 60;
    // The sign is written apart, so hours and minutes come from the absolute value: -210 minutes
    // gives "-03:30".
    const long absMinutes = std::labs(offsetMinutes);
    // format_to_n writes no terminator; one byte is held back for it.
    const auto end =
        fmt::format_to_n(cachedZone_, sizeof cachedZone_ - 1, "{}{:02}:{:02}",
                         offsetMinutes < 0 ? '-' : '+', absMinutes / 60, absMinutes % 60);
    *end.out = '\0';
    cachedSecond_ = second;
  }

  auto out = std::back_inserter(dest);
  fmt::format_to(out, "{}.{:03}{}\t{}\t", cachedPrefix_, millis, cachedZone_, LevelName(msg.level));
  if (msg.source.empty() || msg.source.filename == nullptr) {
    fmt::format_to(out, "-");
  } else {
    fmt::format_to(out, "{}:{}", ShortCaller(msg.source.filename), msg.source.line);
  }
  dest.push_back('\t');
  dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
  dest.push_back('\n');
}

std::unique_ptr<spdlog::formatter> LineFormatter::clone() const {
  // The copy starts with an empty cache of its own, so the two formatters share no state.
  return std::make_unique<LineFormatter>();
}

}  // namespace korvel::log
