// A module's local cache as the keyring returns it: whatever the text, reading it never crashes,
// and an accepted cache written again reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_input.h"
#include "sync/local_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvel::sync;
  const auto cache = DecodeLocalCache(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!cache) return 0;
  const auto again = DecodeLocalCache(EncodeLocalCache(*cache));
  if (!again || again->version != cache->version || again->data != cache->data) std::abort();
  return 0;
}
