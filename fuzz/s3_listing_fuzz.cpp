// An S3 list answer as the store's driver reads it: whatever the XML, reading it never crashes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_input.h"
#include "sync/storage/s3_bucket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)korvel::sync::storage::ParseS3Listing(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
