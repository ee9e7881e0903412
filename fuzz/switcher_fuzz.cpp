// The per-account switcher file: whatever it holds, loading never crashes, and what was loaded
// is written out as a file that loads back to the same switches.
#include <cstddef>
#include <cstdint>
#include <fstream>

#include "axcloud/switcher.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  korvel::axcloud::Switcher first;
  (void)first.Load(korvel::fuzz::InputFile(data, size));
  const std::string text = first.Text();
  korvel::axcloud::Switcher second;
  if (!second.Load(korvel::fuzz::InputFile(reinterpret_cast<const std::uint8_t*>(text.data()),
                                           text.size()))) {
    __builtin_trap();
  }
  if (second.Text() != text) __builtin_trap();
  return 0;
}
