/*
 * Appends formatted log entries to one file and prunes its rotated copies by count and age. An
 * entry passes through sink_it_, which opens the file on demand with EnsureOpen, calls Rotate when
 * the entry would not fit, and writes with WriteAll. The descriptor and size are guarded by the
 * base sink's mutex, already held when sink_it_ and its helpers run. RotatedFileName and
 * ParseStamp must agree on the stamp layout, because RemoveOldBackups recognises rotated files by
 * it.
 */
#include "common/rotating_file_sink.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <vector>

namespace korvel::log {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

// A '0' stands for any digit; the other characters must match as they are.
constexpr std::string_view kStampPattern = "0000-00-00T00-00-00.000";

// The time of a rotated file from the stamp in its name (local time), if it is one of ours.
std::optional<Clock::time_point> ParseStamp(std::string_view stamp) {
  if (stamp.size() != kStampPattern.size()) return std::nullopt;
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    const bool digit = stamp[i] >= '0' && stamp[i] <= '9';
    if (kStampPattern[i] == '0' ? !digit : stamp[i] != kStampPattern[i]) return std::nullopt;
  }
  // The pattern check has already proved these positions to be digits within the text.
  auto number = [&](std::size_t pos, std::size_t len) {
    int value = 0;
    for (std::size_t i = pos; i < pos + len; ++i) value = value * 10 + (stamp[i] - '0');
    return value;
  };
  std::tm local{};
  local.tm_year = number(0, 4) - 1900;
  local.tm_mon = number(5, 2) - 1;
  local.tm_mday = number(8, 2);
  local.tm_hour = number(11, 2);
  local.tm_min = number(14, 2);
  local.tm_sec = number(17, 2);
  // A negative value lets mktime work out whether daylight saving time applied at that local time.
  local.tm_isdst = -1;
  const std::time_t seconds = std::mktime(&local);
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  return Clock::from_time_t(seconds) + std::chrono::milliseconds(number(20, 3));
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // A write may take only part of the data, so the loop goes on from the first unwritten byte.
    // On failure errno is left for the caller's message.
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string RotatedFileName(const std::string& path, Clock::time_point when) {
  const fs::path file(path);
  const auto sinceEpoch = when.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds);
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &local);
  const std::string name = fmt::format("{}-{}.{:03}{}", file.stem().string(), stamp, millis.count(),
                                       file.extension().string());
  return (file.parent_path() / name).string();
}

RotatingFileSink::RotatingFileSink(std::string path, RotationLimits limits)
    : path_(std::move(path)), limits_(limits) {}

RotatingFileSink::~RotatingFileSink() {
  if (fd_ >= 0) ::close(fd_);
}

Status RotatingFileSink::Sync() {
  // The base sink holds this same non-recursive mutex around sink_it_, so calling Sync from there
  // would deadlock.
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return {};
  if (::fsync(fd_) != 0) return Fail(fmt::format("sync {}: {}", path_, std::strerror(errno)));
  return {};
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  if (!EnsureOpen()) return;
  // An entry larger than the limit is still written to an empty file, since rotating could not
  // make it fit. With a limit of 100 and 90 bytes in the file, 10 more bytes fit and 11 cause a
  // rotation.
  if (size_ > 0 && size_ + line.size() > limits_.maxBytes) {
    Rotate();
    // Rotate leaves no open descriptor. Reopening also reads the size again, so after a failed
    // rename the old file's size counts and the next entry tries to rotate again.
    if (!EnsureOpen()) return;
  }
  if (WriteAll(fd_, line.data(), line.size())) {
    size_ += line.size();
    return;
  }
  // Reopen on the next entry; the disk may have room again or the file may have been replaced.
  if (!reportedFailure_) {
    fmt::print(stderr, "log file {} write failed: {}\n", path_, std::strerror(errno));
    reportedFailure_ = true;
  }
  ::close(fd_);
  fd_ = -1;
}

bool RotatingFileSink::EnsureOpen() {
  if (fd_ >= 0) return true;
  std::error_code ec;
  const fs::path parent = fs::path(path_).parent_path();
  if (!parent.empty()) fs::create_directories(parent, ec);  // mode 0777 before the umask
  // O_APPEND continues an existing file instead of overwriting it, and O_CLOEXEC keeps the
  // descriptor out of programs the process starts. Mode 0600 applies only when the file is created
  // here.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    // Repeated failures to open print at most one message until an open succeeds and clears the
    // flag.
    if (!reportedFailure_) {
      fmt::print(stderr, "log file {} cannot be opened: {}\n", path_, std::strerror(errno));
      reportedFailure_ = true;
    }
    return false;
  }
  reportedFailure_ = false;
  struct stat st {};
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (!cleanedAtStart_) {
    // Prunes once per sink on the first successful open, which covers copies left by earlier runs;
    // after that, Rotate does it.
    cleanedAtStart_ = true;
    RemoveOldBackups();
  }
  return true;
}

void RotatingFileSink::Rotate() {
  ::close(fd_);
  fd_ = -1;
  // Rotations within one millisecond get increasing stamps: a name must neither overwrite a
  // rotated file nor reuse the free name of one just removed, which would sort as the oldest.
  auto when = std::chrono::time_point_cast<std::chrono::milliseconds>(Clock::now());
  // If the last stamp ended in .042 and the clock still reads .042 or was set back, this one ends
  // in .043.
  if (when <= lastRotation_) when = lastRotation_ + std::chrono::milliseconds(1);
  std::string rotated = RotatedFileName(path_, when);
  std::error_code ec;
  while (fs::exists(rotated, ec)) {
    when += std::chrono::milliseconds(1);
    rotated = RotatedFileName(path_, when);
  }
  lastRotation_ = when;
  // If the rename fails the entries keep going to the current file rather than being lost.
  fs::rename(path_, rotated, ec);
  RemoveOldBackups();
}

void RotatingFileSink::RemoveOldBackups() {
  const fs::path file(path_);
  const std::string prefix = file.stem().string() + "-";
  const std::string ext = file.extension().string();
  struct Backup {
    std::string name;
    Clock::time_point time;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  const fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    // The length test leaves at least one character for the stamp and keeps the subtraction below
    // from wrapping. The current file has no "-" after its stem, so it is not a candidate.
    if (name.size() <= prefix.size() + ext.size() || !name.starts_with(prefix) ||
        !name.ends_with(ext)) {
      continue;
    }
    const std::string_view stamp =
        std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - ext.size());
    if (const auto time = ParseStamp(stamp)) backups.push_back({name, *time});
  }
  // Newest first: the fixed-width stamp sorts like the time it names.
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.name > b.name; });
  const auto oldest = Clock::now() - limits_.maxAge;
  for (std::size_t i = 0; i < backups.size(); ++i) {
    // Either limit alone is enough to remove a file. With maxBackups at 5, indexes 0 to 4 are kept
    // unless too old, and index 5 onwards goes. A failed removal is ignored, and the file is
    // considered again at the next pruning.
    if (i >= limits_.maxBackups || backups[i].time < oldest) fs::remove(dir / backups[i].name, ec);
  }
}

}  // namespace korvel::log
