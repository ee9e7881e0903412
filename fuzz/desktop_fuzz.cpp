// Desktop files of white-listed applications, as the switches read their localized names: any
// file gives only the name keys, each with its language.
#include <cstddef>
#include <cstdint>

#include "axcloud/desktop_lang.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto names = korvel::axcloud::DecodeDeskTop(korvel::fuzz::InputFile(data, size));
  for (const auto& [key, value] : names) {
    if (!key.starts_with("Name[") && !key.starts_with("GenericName[")) __builtin_trap();
  }
  return 0;
}
