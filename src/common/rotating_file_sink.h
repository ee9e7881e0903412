// The log file writer: appends entries to one file and, when the next entry would make the file
// larger than the limit, renames it with a local-time stamp and starts a new one. Old rotated
// files beyond the count or age limits are removed. A file that cannot be opened is retried on
// every entry, so logging to the file resumes once the directory becomes usable.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/error.h"

namespace korvel::log {

struct RotationLimits {
  std::uint64_t maxBytes = 50ULL * 1024 * 1024;
  std::size_t maxBackups = 5;
  std::chrono::seconds maxAge = std::chrono::hours(24 * 30);
};

// "<dir>/<stem>-YYYY-MM-DDTHH-MM-SS.mmm<ext>" in local time, for example
// "daemon-korvel-korvelid-daemon_6.0-2024-03-09T14-05-59.042.log".
std::string RotatedFileName(const std::string& path, std::chrono::system_clock::time_point when);

class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RotatingFileSink(std::string path, RotationLimits limits = {});
  ~RotatingFileSink() override;

  const std::string& Path() const { return path_; }

  // Forces what was written to the disk.
  Status Sync();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  // Entries are handed to the kernel as they are written; nothing is buffered here.
  void flush_() override {}

 private:
  bool EnsureOpen();
  void Rotate();
  void RemoveOldBackups();

  const std::string path_;
  const RotationLimits limits_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  bool reportedFailure_ = false;
  bool cleanedAtStart_ = false;
  std::chrono::time_point<std::chrono::system_clock, std::chrono::milliseconds> lastRotation_{};
};

}  // namespace korvel::log
