/*
 * Reads the OS description and the host name from two small files under the system root.
 * GetOsAndHostname joins the two lookups and turns their errors into log warnings, while the
 * functions below it pass errors on. Nothing is cached, so each call reads the files again.
 */
#include "hardware/os_info.h"

#include "common/log.h"
#include "common/sysroot.h"
#include "hardware/file_text.h"

namespace korvel::hardware {

IniSections ParseIniText(std::string_view text) {
  IniSections sections;
  std::string name;
  std::map<std::string, std::string> section;
  bool inSection = false;
  for (std::string_view line : SplitLines(text)) {
    line = TrimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // A section is filed only once its end is known. One with an empty name, such as "[]", is
      // dropped together with its keys.
      if (!name.empty()) sections[name] = std::move(section);
      // The map may just have been moved from; clearing it puts it back into a known empty state
      // for the next section.
      section.clear();
      const auto start = line.find_first_not_of('[');
      line = start == std::string_view::npos ? std::string_view() : line.substr(start);
      while (!line.empty() && line.back() == ']') line.remove_suffix(1);
      name = line;
      inSection = true;
      continue;
    }
    if (!inSection) continue;
    if (const auto parts = SplitFirst(line, "=")) {
      section[std::string(parts->first)] = parts->second;
    }
  }
  // No further header follows to file the last section. "[A]" followed by "[B]" with no keys
  // leaves only A, with an empty map.
  if (!name.empty() && !section.empty()) sections[name] = std::move(section);
  return sections;
}

Result<IniSections> LoadIniFile(const std::string& path) {
  const auto content = ReadFileContent(path);
  if (!content) return Fail(content.error());
  return ParseIniText(*content);
}

Result<std::string> GetOSFromKorvel() {
  const auto sections = LoadIniFile(SysPath("/etc/korvel-version"));
  if (!sections) return Fail(sections.error());
  std::string version, type;
  if (const auto release = sections->find("Release"); release != sections->end()) {
    if (const auto it = release->second.find("Version"); it != release->second.end()) {
      version = it->second;
    }
    if (const auto it = release->second.find("Type"); it != release->second.end()) {
      type = it->second;
    }
  }
  std::string os = "Korvel";
  // Type "Server" with version "20" gives "Korvel Server 20"; type "Desktop" gives "Korvel 20".
  if (!type.empty() && type != "Desktop") os += " " + type;
  return os + " " + version;
}

Result<std::string> GetHostname() {
  auto content = ReadFileContent(SysPath("/etc/hostname"));
  if (content && !content->empty() && content->back() == '\n') content->pop_back();
  return content;
}

std::pair<std::string, std::string> GetOsAndHostname() {
  std::pair<std::string, std::string> result;
  if (auto os = GetOSFromKorvel()) {
    result.first = std::move(*os);
  } else {
    KLOG_WARN("failed to get os version: {}", os.error().Text());
  }
  if (auto hostname = GetHostname()) {
    result.second = std::move(*hostname);
  } else {
    KLOG_WARN("faled to get hostname: {}", hostname.error().Text());
  }
  return result;
}

}  // namespace korvel::hardware
