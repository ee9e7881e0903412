/*
 * Reads files and directories and cuts text into lines, pairs and numbers for the hardware probes.
 * ReadFileContent is the base: ReadTrimmedContent shortens its result, and ProcGetByKey passes it
 * through SplitLines and SplitFirst. The splitting helpers return views into the caller's text,
 * which must therefore outlive them.
 */
#include "hardware/file_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>

#include "common/sys_error.h"

namespace korvel::hardware {

Result<std::string> ReadFileContent(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  std::string content;
  char buffer[4096];
  // Reads to the end of the file instead of asking for its size, which procfs commonly reports as
  // 0.
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the call before any data arrived, so it is repeated.
      if (errno == EINTR) continue;
      // close may overwrite errno, so the cause is saved first.
      const int readErrno = errno;
      ::close(fd);
      return Fail(SysError("read", path, readErrno));
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

Result<std::string> ReadTrimmedContent(const std::string& path) {
  auto content = ReadFileContent(path);
  if (!content) return content;
  // The trimmed view is a prefix of the content, so cutting to its length is enough.
  content->resize(TrimLineFeeds(*content).size());
  return content;
}

Result<std::vector<std::string>> ListDirectory(const std::string& path) {
  std::error_code ec;
  std::filesystem::directory_iterator it(path, ec);
  if (ec) return Fail(SysError("open", path, ec.value()));
  std::vector<std::string> names;
  // A failed increment makes the iterator equal to the end, so the loop stops and the error is
  // picked up after it.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return Fail(SysError("read", path, ec.value()));
  std::ranges::sort(names);
  return names;
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  // "a\n\nb" gives "a", an empty line and "b", while "a\n" gives only "a".
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

std::string_view TrimLineFeeds(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

std::optional<std::pair<std::string_view, std::string_view>> SplitFirst(
    std::string_view text, std::string_view separator) {
  const auto at = text.find(separator);
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{text.substr(0, at), text.substr(at + separator.size())};
}

std::optional<std::int64_t> ParseDecimal(std::string_view text) {
  // from_chars takes a minus sign but not a plus sign.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow, empty text and leftover characters all give nullopt: "-5" parses, "12 kB" does not.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

Status ProcGetByKey(const std::string& path, std::string_view separator,
                    std::map<std::string, std::string>& keys, bool readToEnd) {
  const auto content = ReadFileContent(path);
  if (!content) return Fail(content.error());
  const auto allFound = [&keys] {
    for (const auto& [key, value] : keys) {
      if (value.empty()) return false;
    }
    return true;
  };
  for (const std::string_view line : SplitLines(*content)) {
    if (line.empty()) continue;
    // Only the first separator splits the line, so a value may contain it again.
    const auto parts = SplitFirst(line, separator);
    if (!parts) continue;
    const auto entry = keys.find(std::string(TrimSpace(parts->first)));
    if (entry == keys.end()) continue;
    // A repeated key overwrites the earlier value until the loop ends, so even without readToEnd a
    // value can change while another key is still missing.
    entry->second = TrimSpace(parts->second);
    if (!readToEnd && allFound()) return {};
  }
  if (!allFound()) return Fail("not found all keys");
  return {};
}

}  // namespace korvel::hardware
