// The process logger: one logger per process writing the same tab-separated lines to standard
// output and to a size-rotated file. Use the KLOG_* macros so the caller's source location is
// recorded. Format texts use {} placeholders.
#pragma once

#include <spdlog/spdlog.h>

#include <string_view>

namespace korvel::log {

// Sets up the process logger for the program started as `argv0`, with the file-name prefix
// ("daemon-" or "helper-"): log directory, rotating file, level from the settings file, and the
// signal watcher. Called once, first thing in main().
void Init(std::string_view prefix, std::string_view argv0);

// The process logger; before Init, a logger on standard output at info level.
spdlog::logger* Logger();

void Flush();

// Flushes and ends the process with status 1; what a fatal entry does after writing.
[[noreturn]] void FatalExit();

}  // namespace korvel::log

#define KLOG_AT(level, ...)                                                                    \
  (::korvel::log::Logger())                                                                    \
      ->log(spdlog::source_loc{__FILE__, __LINE__, static_cast<const char*>(__func__)}, level, \
            __VA_ARGS__)
#define KLOG_DEBUG(...) KLOG_AT(spdlog::level::debug, __VA_ARGS__)
#define KLOG_INFO(...) KLOG_AT(spdlog::level::info, __VA_ARGS__)
#define KLOG_WARN(...) KLOG_AT(spdlog::level::warn, __VA_ARGS__)
#define KLOG_ERROR(...) KLOG_AT(spdlog::level::err, __VA_ARGS__)
#define KLOG_FATAL(...)                            \
  do {                                             \
    KLOG_AT(spdlog::level::critical, __VA_ARGS__); \
    ::korvel::log::FatalExit();                    \
  } while (0)
