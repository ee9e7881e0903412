// The UCloud file service's JSON answers (a listing page, an error document): whatever they hold,
// reading them never crashes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_input.h"
#include "sync/storage/ucloud_bucket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)korvel::sync::storage::ParseUcloudListing(body);
  (void)korvel::sync::storage::ParseUcloudError(body);
  return 0;
}
