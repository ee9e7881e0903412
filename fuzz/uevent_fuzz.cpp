// Network cards' uevent files and lsusb's answer, as the hardware probe reads them: keys never
// span lines, trimmed values carry no white space at their ends, USB IDs are at least four
// characters.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/text.h"
#include "fuzz_input.h"
#include "hardware/network.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& [key, value] : korvel::hardware::ParseKeyValueLines(text, "=", true)) {
    if (key.find('\n') != std::string::npos) __builtin_trap();
    if (korvel::TrimSpace(value) != value) __builtin_trap();
  }
  if (auto ids = korvel::hardware::UsbIds(text); ids) {
    if (ids->first.size() < 4 || ids->second.size() < 4) __builtin_trap();
  }
  (void)korvel::hardware::LsusbName(text);
  return 0;
}
