#include "common/settings.h"

#include <fmt/format.h>
#include <ini.h>
#include <strings.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/sysroot.h"

namespace korvel::config {

namespace {

constexpr std::string_view kWhiteSpace = " \t\n\r\v\f";

std::string Trim(std::string_view s) {
  const auto begin = s.find_first_not_of(kWhiteSpace);
  if (begin == std::string_view::npos) return {};
  return std::string(s.substr(begin, s.find_last_not_of(kWhiteSpace) - begin + 1));
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> fields;
  std::size_t pos = 0;
  while ((pos = s.find_first_not_of(kWhiteSpace, pos)) != std::string_view::npos) {
    const auto end = s.find_first_of(kWhiteSpace, pos);
    fields.emplace_back(s.substr(pos, end - pos));
    if (end == std::string_view::npos) break;
    pos = end;
  }
  return fields;
}

std::int64_t Decimal(std::string_view s) {
  const std::string trimmed = Trim(s);
  std::int64_t value = 0;
  const char* end = trimmed.data() + trimmed.size();
  const auto [ptr, ec] = std::from_chars(trimmed.data(), end, value);
  return ec == std::errc() && ptr == end ? value : 0;
}

int OnEntry(void* user, const char* section, const char* name, const char* value) {
  if (strcasecmp(section, "axcloud") != 0) return 1;
  auto& conf = *static_cast<AXCloudConf*>(user);
  auto is = [name](const char* key) { return strcasecmp(name, key) == 0; };
  if (is("Server")) {
    conf.AXCloudServerAddr = Trim(value);
  } else if (is("ClientID")) {
    conf.AXCloudClientID = Trim(value);
  } else if (is("ClientSecret")) {
    conf.AXCloudClientSecret = Trim(value);
  } else if (is("Scope")) {
    conf.AXCloudScope = Fields(value);
  } else if (is("State")) {
    conf.AXCloudState = Trim(value);
  } else if (is("CacheDir")) {
    conf.AXCloudCacheDir = Trim(value);
  } else if (is("ClearCycle")) {
    conf.AXCloudClearCycle = Decimal(value);
  } else if (is("WhiteListCycle")) {
    conf.AXCloudWhiteCycle = Decimal(value);
  } else if (is("MsgPullCycle")) {
    conf.AXCloudMsgPullCycle = Decimal(value);
  } else if (is("LogLevel")) {
    conf.LogLevel = value;
  }
  return 1;
}

// Hands inih one line at a time. inih cuts a line longer than its buffer into pieces and parses
// each piece as a line of its own; such a line is reported instead of being misread.
struct LineReader {
  std::string_view text;
  std::size_t pos = 0;
  int line = 0;
  int tooLongLine = 0;
  int limit = 0;
};

char* ReadLine(char* out, int size, void* stream) {
  auto& reader = *static_cast<LineReader*>(stream);
  if (reader.pos >= reader.text.size() || size < 2) return nullptr;
  const auto newline = reader.text.find('\n', reader.pos);
  const std::size_t next = newline == std::string_view::npos ? reader.text.size() : newline + 1;
  const std::size_t length = next - reader.pos;
  ++reader.line;
  if (length > static_cast<std::size_t>(size - 1)) {
    if (reader.tooLongLine == 0) {
      reader.tooLongLine = reader.line;
      reader.limit = size - 1;
    }
    out[0] = '\0';
  } else {
    std::memcpy(out, reader.text.data() + reader.pos, length);
    out[length] = '\0';
  }
  reader.pos = next;
  return out;
}

}  // namespace

std::string AXCloudConfPath() {
  return SysPath("/usr/share/korvel-korvelid-daemon/settings/settings.ini");
}

Result<AXCloudConf> ParseAXCloudConfText(std::string_view text) {
  AXCloudConf conf;
  LineReader reader{text};
  const int rc = ini_parse_stream(ReadLine, &reader, OnEntry, &conf);
  if (reader.tooLongLine != 0) {
    return Fail(fmt::format("line {}: longer than the {} bytes the reader takes",
                            reader.tooLongLine, reader.limit));
  }
  if (rc > 0) return Fail(fmt::format("line {}: not a section, comment or key=value", rc));
  if (rc != 0) return Fail("cannot parse: out of memory");
  return conf;
}

Result<AXCloudConf> ParseAXCloudConf(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string text;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) text.append(buffer, n);
  if (std::ferror(file.get())) return Fail(fmt::format("read {}: {}", path, std::strerror(errno)));
  auto conf = ParseAXCloudConfText(text);
  if (!conf) return Fail(conf.error().Wrap(path));
  return conf;
}

const AXCloudConf& InitAXCloudConf() {
  static const AXCloudConf conf = [] {
    auto parsed = ParseAXCloudConf(AXCloudConfPath());
    if (!parsed) {
      fmt::print(stderr, "os info fetch error:[{}]\n", parsed.error().Text());
      std::fflush(stderr);
      std::_Exit(2);
    }
    return *std::move(parsed);
  }();
  return conf;
}

}  // namespace korvel::config
