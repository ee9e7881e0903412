/*
 * Splits INI text into lines and hands each key line to a callback together with the section in
 * force. ParseIniFile reads the whole file first and then runs ParseIni over it, so a read error
 * delivers no entries. The entries are views into the text being parsed: after ParseIniFile
 * returns they dangle, so a callback that keeps one must copy it.
 */
#include "common/ini_file.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "common/sys_error.h"
#include "common/text.h"

namespace korvel {

namespace {

// The value without a comment that starts with ";" after white space.
std::string_view WithoutInlineComment(std::string_view value) {
  // Starts at 1 because a ';' needs a character before it. The caller passes the value untrimmed,
  // so "key = ; note" yields an empty value while "key=;x" keeps ";x".
  for (std::size_t i = 1; i < value.size(); ++i) {
    if (value[i] == ';' && (value[i - 1] == ' ' || value[i - 1] == '\t')) {
      return value.substr(0, i);
    }
  }
  return value;
}

}  // namespace

Status ParseIni(std::string_view text, const std::function<void(const IniEntry&)>& onEntry) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::string_view section;
  int number = 0;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    const std::string_view raw = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    ++number;
    const std::string_view line = TrimSpace(raw);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      // Anything after the first ']' is ignored.
      const std::size_t close = line.find(']');
      if (close == std::string_view::npos) {
        return Fail("line " + std::to_string(number) + ": section without \"]\"");
      }
      section = TrimSpace(line.substr(1, close - 1));
      continue;
    }
    // Whichever separator comes first splits the line: "url: a=b" gives key "url" and value "a=b".
    // A line such as "=x" is delivered with an empty key.
    const std::size_t separator = line.find_first_of("=:");
    if (separator == std::string_view::npos) {
      return Fail("line " + std::to_string(number) + ": not a section, comment or key=value");
    }
    onEntry({.section = section,
             .key = TrimSpace(line.substr(0, separator)),
             .value = TrimSpace(WithoutInlineComment(line.substr(separator + 1)))});
  }
  return {};
}

Status ParseIniFile(const std::string& path, const std::function<void(const IniEntry&)>& onEntry) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rbe"),
                                                       &std::fclose);
  if (!file) return Fail(SysError("open", path, errno));
  std::string text;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) text.append(buffer, n);
  // fread returns 0 at the end of the file and on an error alike; only ferror tells them apart.
  if (std::ferror(file.get())) return Fail(SysError("read", path, errno));
  if (auto st = ParseIni(text, onEntry); !st) return Fail(st.error().Wrap(path));
  return {};
}

}  // namespace korvel
