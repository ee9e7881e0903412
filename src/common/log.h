// The process logger: one logger per process writing the same tab-separated lines to standard
// output and to a size-rotated file. Use the KLOG_* macros so the caller's source location is
// recorded. Format texts use {} placeholders.
#pragma once

#include <spdlog/spdlog.h>
#include <sys/types.h>

#include <string>
#include <string_view>

namespace korvel::log {

// Sets up the process logger for the program started as `argv0`, with the file-name prefix
// ("daemon-" or "helper-"): log directory, rotating file, level from the settings file, and the
// signal watcher. Called once, first thing in main(), before any other thread is started: it
// blocks SIGINT, SIGQUIT and SIGUSR1 so that only the watcher receives them, and the watcher
// ends the process with status 0 after flushing the log.
void Init(std::string_view prefix, std::string_view argv0);

// The process logger; before Init, a logger on standard output at info level.
spdlog::logger* Logger();

// Writes out everything logged so far, to the disk for the log file. Failures are ignored.
void Flush();

// Adds `sink` to what the process logger writes to, until RemoveSink; the sink formats the
// entries itself. Either may be called while other threads log, unlike a change to the logger's
// own sinks(). For whatever captures the log for a while, such as a test.
void AddSink(spdlog::sink_ptr sink);
void RemoveSink(const spdlog::sink_ptr& sink);

// Flushes and ends the process with status 1; what a fatal entry does after writing.
[[noreturn]] void FatalExit();

// The log directory for the user `uid` whose home directory is `home`, ending in "/": under
// /var/log (through SysPath) for root, under the home's .cache otherwise. Empty when a non-root
// user has no home, in which case the log goes to standard output only.
std::string LogDirFor(uid_t uid, std::string_view home);

// LogDirFor the real user id of the process and that user's home from the user database
// (falling back to HOME when the database has no entry).
std::string LogDir();

// `dir`, `prefix`, the base name of `argv0`, and "_6.0.log".
std::string LogFileName(std::string_view dir, std::string_view prefix, std::string_view argv0);

// The level for the setting text, compared without regard to case: "debug", "warn" and "error"
// name their levels, anything else gives info.
spdlog::level::level_enum LevelFromText(std::string_view text);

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
