/*
 * Keeps privacy confirmations in one JSON file and tells whether a key is among them. Query and
 * update both read the whole file and parse it into a map; the update then adds the key with a
 * formatted timestamp and writes the map back. Nothing is cached between calls, so the file itself
 * is the shared state. A mutex orders the updates, while queries take no lock and rely on the
 * atomic replacement to see a whole file.
 */
#include "helper/privacy.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "common/file_util.h"
#include "common/log.h"
#include "common/response_envelope.h"
#include "common/sys_error.h"
#include "common/sysroot.h"

namespace korvel::helper {

namespace {

// Directory and file modes as the confirmation store has always used them: the helper runs with
// system rights, and other users cannot look into the directory.
constexpr mode_t kDirMode = 0644;
constexpr mode_t kFileMode = 0755;

std::string DirectoryOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

Error WrongType(std::string_view what, const nlohmann::json& value) {
  return Error("cannot read " + std::string(value.type_name()) + " as " + std::string(what));
}

}  // namespace

std::string PrivacyFilePath() {
  return SysPath("/var/cache/korvel/korvel-sync-daemon/privacy.json");
}

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point time) {
  const auto sinceEpoch = time.time_since_epoch();
  // Rounds toward the past, so the remainder is never negative: 1.5 s before the epoch gives -2
  // seconds and 500000000 ns.
  auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - seconds);
  const time_t t = seconds.count();
  struct tm local {};
  localtime_r(&t, &local);

  char base[64];
  strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &local);
  std::string text = base;
  if (nanos.count() != 0) {
    // Padding to nine digits keeps the place value: 50000000 ns becomes 050000000 and is trimmed
    // to .05. The trim loop ends because the value is not zero.
    std::string digits = fmt::format("{:09d}", nanos.count());
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  const long offset = local.tm_gmtoff;
  if (offset == 0) return text + "Z";
  // The sign comes from `offset` itself, so hours and minutes use the absolute value: -12600
  // seconds is 210 minutes and prints as -03:30.
  const long minutes = std::labs(offset) / 60;
  return text + fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

Result<privacyConfirmLogs> ParseConfirmLogs(std::string_view text) {
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
  privacyConfirmLogs logs;
  if (document.is_null()) return logs;
  if (!document.is_object()) return Fail(WrongType("the confirmation record", document));
  const nlohmann::json* entries = MemberNoCase(document, "Logs");
  if (entries == nullptr || entries->is_null()) return logs;
  if (!entries->is_object()) return Fail(WrongType("\"Logs\"", *entries));
  for (const auto& [key, entry] : entries->items()) {
    confirmLog log;
    if (!entry.is_null()) {
      if (!entry.is_object()) return Fail(WrongType("a confirmation", entry));
      const nlohmann::json* time = MemberNoCase(entry, "Time");
      if (time != nullptr && !time->is_null()) {
        if (!time->is_string()) return Fail(WrongType("\"Time\"", *time));
        log.Time = time->get<std::string>();
      }
    }
    // An entry that is null or has no Time is still stored, with an empty Time; HasConfirmPrivacy
    // looks only at keys and counts it as confirmed.
    logs.Logs.insert_or_assign(key, std::move(log));
  }
  return logs;
}

Result<privacyConfirmLogs> PrivacyStore::GetConfirmLogs() const {
  auto content = ReadFileAll(filePath_);
  if (!content) return Fail(content.error());
  return ParseConfirmLogs(*content);
}

Result<bool> PrivacyStore::HasConfirmPrivacy(const std::string& key) const {
  auto logs = GetConfirmLogs();
  if (!logs) return Fail(logs.error());
  return logs->Logs.contains(key);
}

Status PrivacyStore::ConfirmPrivacy(const std::string& key) {
  std::lock_guard lock(confirmMutex_);
  if (auto made = MakeDirs(DirectoryOf(filePath_), kDirMode); !made) return made;
  auto logs = GetConfirmLogs();
  if (!logs) logs = privacyConfirmLogs{};
  logs->Logs.insert_or_assign(key, confirmLog{FormatRFC3339Nano(std::chrono::system_clock::now())});

  nlohmann::json entries = nlohmann::json::object();
  for (const auto& [name, log] : logs->Logs) entries[name] = {{"Time", log.Time}};
  const nlohmann::json document{{"Logs", std::move(entries)}};

  // An existing file keeps its permission bits; only a new one gets kFileMode.
  mode_t mode = kFileMode;
  struct stat st {};
  // The mask drops the file type bits that st_mode also carries.
  if (stat(filePath_.c_str(), &st) == 0) mode = st.st_mode & 07777;
  // With the replace handler, dump writes U+FFFD for invalid UTF-8 in a key instead of throwing.
  return WriteFileAtomic(
      filePath_, document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), mode);
}

}  // namespace korvel::helper
