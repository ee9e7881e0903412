// The /etc/environment reader on arbitrary text: it must not crash, and a value it finds is one
// usable as an address: non-empty, trimmed, on one line, without "=".
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "common/env_config.h"

namespace {

void Check(const std::string& text, std::string_view key) {
  std::istringstream in(text);
  const auto value = korvel::config::EnvironmentFileValue(in, key);
  if (!value) return;
  constexpr std::string_view kWhiteSpace = " \t\n\r\v\f";
  if (value->empty() || value->find_first_of("=\n") != std::string::npos ||
      kWhiteSpace.find(value->front()) != std::string_view::npos ||
      kWhiteSpace.find(value->back()) != std::string_view::npos) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Check(text, "KORVELID_OAUTH_URI");
  // A key taken from the input itself reaches the matching paths the fixed key rarely hits.
  const std::string_view firstLine = std::string_view(text).substr(0, text.find('\n'));
  Check(text, firstLine.substr(0, 24));
  return 0;
}
