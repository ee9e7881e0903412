/*
 * Finds an application's display name by scanning its desktop file for keys with a language in
 * brackets. Lang asks a process-wide cache first; on a miss DecodeDeskTop builds a table of the
 * file's localized keys, and the first non-empty candidate is stored and returned. A mutex guards
 * the cache and is not held while a file is read.
 */
#include "axcloud/desktop_lang.h"

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/log.h"
#include "common/sys_error.h"
#include "common/text.h"

namespace korvel::axcloud {

namespace {

// Empty parts are kept: "Name[de]=" gives "Name[de]" and "", and text without `sep` gives one
// part. The parts point into `s` and live no longer than its text does.
std::vector<std::string_view> SplitAll(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t pos; (pos = s.find(sep, start)) != std::string_view::npos; start = pos + 1) {
    parts.push_back(s.substr(start, pos - start));
  }
  parts.push_back(s.substr(start));
  return parts;
}

// Names stay valid while the process runs: the files come with installed packages.
struct NameCache {
  std::mutex mutex;
  std::unordered_map<std::string, std::string> names;
};

NameCache& Cache() {
  // Never deleted, so the cache stays usable while static objects are destroyed at exit.
  static NameCache* cache = new NameCache();
  return *cache;
}

std::string Value(const std::map<std::string, std::string>& table, const std::string& key) {
  const auto it = table.find(key);
  return it == table.end() ? std::string() : it->second;
}

}  // namespace

std::map<std::string, std::string> DecodeDeskTop(const std::string& path) {
  std::map<std::string, std::string> table;
  std::ifstream in(path);
  if (!in) {
    KLOG_ERROR("os.Open fail err={}", SysError("open", path, errno).Text());
    return table;
  }
  std::string line;
  while (std::getline(in, line)) {
    const std::string_view trimmed = TrimSpace(line);
    if (!trimmed.starts_with("GenericName[") && !trimmed.starts_with("Name[")) continue;
    const auto parts = SplitAll(trimmed, '=');
    if (parts.size() != 2) continue;
    table[std::string(parts[0])] = std::string(parts[1]);
  }
  // Reaching the end of the file does not set badbit, so only a real read error gets here; the
  // entries read so far are still returned.
  if (in.bad()) {
    KLOG_ERROR("buf.ReadString fail err={},fileName={}", SysError("read", path, errno).Text(),
               path);
  }
  return table;
}

std::string Lang(const std::string& desktopPath, const std::string& lang) {
  const std::string key = fmt::format("{}-{}", desktopPath, lang);
  NameCache& cache = Cache();
  {
    std::lock_guard lock(cache.mutex);
    if (const auto it = cache.names.find(key); it != cache.names.end()) return it->second;
  }
  const auto table = DecodeDeskTop(desktopPath);
  std::string name = Value(table, fmt::format("GenericName[{}]", lang));
  if (name.empty()) name = Value(table, fmt::format("Name[{}]", lang));
  // An empty result is not cached, so the next call reads the file again. Two threads may both
  // miss and parse the file; emplace then keeps the first entry.
  if (!name.empty()) {
    std::lock_guard lock(cache.mutex);
    cache.names.emplace(key, name);
  }
  return name;
}

}  // namespace korvel::axcloud
