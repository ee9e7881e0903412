// An UpYun directory listing as the store's driver reads it: whatever the body, reading it never
// crashes, and every kept record lies under the listed directory and passes the name filter.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_input.h"
#include "sync/storage/upyun_bucket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto objects = korvel::sync::storage::ParseUpyunListing(body, "u/42/", "do");
  if (objects) {
    for (const auto& object : *objects) {
      if (!object.key.starts_with("u/42/do")) std::abort();
    }
  }
  return 0;
}
