// The sync switches' per-account file: whatever it holds, loading never crashes, and the switches
// that were loaded are written as a text that loads back to the same switches without a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "sync/switcher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const korvel::sync::LoadedSwitcher first =
      korvel::sync::NewSwitcher(korvel::fuzz::InputFile(data, size));
  const auto text = first.switcher->Bytes();
  if (!text) abort();
  const korvel::sync::LoadedSwitcher second = korvel::sync::NewSwitcher(
      korvel::fuzz::InputFile(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
  if (second.decodeError) abort();
  if (second.switcher->States() != first.switcher->States()) abort();
  return 0;
}
