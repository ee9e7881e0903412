// Privacy-policy confirmations: one machine-wide file recording, per caller-chosen key, when it
// was last confirmed.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "common/error.h"

namespace korvel::helper {

struct confirmLog {
  std::string Time;  // RFC 3339, local time, nanoseconds without trailing zeros
};

struct privacyConfirmLogs {
  std::map<std::string, confirmLog> Logs;
};

// The confirmation file (through SysPath).
std::string PrivacyFilePath();

// "2006-01-02T15:04:05.123456789+08:00" in the machine's local time zone: the fraction has no
// trailing zeros and is left out when zero; the offset is "Z" for UTC.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point time);

// The file's JSON into the record; "Logs" and "Time" match without regard to letter case.
Result<privacyConfirmLogs> ParseConfirmLogs(std::string_view text);

class PrivacyStore {
 public:
  explicit PrivacyStore(std::string filePath) : filePath_(std::move(filePath)) {}

  // The file as a record. A missing, unreadable or malformed file is an error.
  Result<privacyConfirmLogs> GetConfirmLogs() const;
  // Fails like GetConfirmLogs, so before the first confirmation it fails rather than say false.
  Result<bool> HasConfirmPrivacy(const std::string& key) const;
  // Records `key` as confirmed now and replaces the file atomically. A file that cannot be read
  // or parsed counts as no confirmations. Confirmations wait for each other, so none is lost.
  Status ConfirmPrivacy(const std::string& key);

 private:
  std::string filePath_;
  std::mutex confirmMutex_;
};

}  // namespace korvel::helper
