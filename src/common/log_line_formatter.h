// The one line format of the process log, shared by standard output and the log file:
// local time (ISO 8601, milliseconds, zone offset), level, caller "dir/file:line", message,
// separated by tabs.
#pragma once

#include <spdlog/formatter.h>

#include <ctime>
#include <memory>
#include <string_view>

namespace korvel::log {

// "DEBUG", "INFO", "WARN", "ERROR" or "FATAL" (spdlog's critical).
std::string_view LevelName(spdlog::level::level_enum level);

class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;

 private:
  // localtime_r takes the time-zone lock; entries within one second share the rendered prefix.
  std::time_t cachedSecond_ = -1;
  char cachedPrefix_[32] = {};  // "2006-01-02T15:04:05"
  char cachedZone_[8] = {};     // "+07:00"
};

}  // namespace korvel::log
