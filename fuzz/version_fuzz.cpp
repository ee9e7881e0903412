// The version files: /etc/korvel-version (the helper's reader of its own) and /etc/os-version
// (the INI reader shared with the settings file). Neither crashes; the INI reader hands out only
// trimmed keys and values of one line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/ini_file.h"
#include "common/text.h"
#include "fuzz_input.h"
#include "hardware/os_info.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)korvel::hardware::ParseIniText(text);
  (void)korvel::ParseIni(text, [](const korvel::IniEntry& entry) {
    for (const std::string_view part : {entry.key, entry.value, entry.section}) {
      if (part.find('\n') != std::string_view::npos) __builtin_trap();
      if (korvel::TrimSpace(part) != part) __builtin_trap();
    }
  });
  return 0;
}
