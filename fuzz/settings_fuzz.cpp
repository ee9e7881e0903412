// The settings-file reader on arbitrary text: it must not crash, and what it accepts must be a
// record the rest of the program can use as it is.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto conf = korvel::config::ParseAXCloudConfText(text);
  if (!conf) {
    if (conf.error().Text().empty()) __builtin_trap();
    return 0;
  }
  constexpr std::string_view kWhiteSpace = " \t\n\r\v\f";
  for (const std::string& scope : conf->AXCloudScope) {
    if (scope.empty() || scope.find_first_of(kWhiteSpace) != std::string::npos) __builtin_trap();
  }
  for (const std::string* value : {&conf->AXCloudServerAddr, &conf->AXCloudClientID,
                                   &conf->AXCloudState, &conf->AXCloudCacheDir}) {
    if (!value->empty() && (kWhiteSpace.find(value->front()) != std::string_view::npos ||
                            kWhiteSpace.find(value->back()) != std::string_view::npos)) {
      __builtin_trap();
    }
  }
  return 0;
}
