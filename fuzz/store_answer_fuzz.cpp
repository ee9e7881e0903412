// The sync servers' answers about the store (backend description, object-store credentials,
// request signature): whatever they hold, decoding never crashes, and an accepted signature never
// carries a line break into a request header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_input.h"
#include "sync/storage/store_server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvel::sync::storage;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)DecodeBackendResp(body);
  (void)DecodeCredentials(body);
  if (const auto auth = DecodeAuthResponse(body)) {
    for (const auto& value : {auth->auth, auth->date}) {
      if (value.find_first_of("\r\n") != std::string::npos) std::abort();
    }
  }
  return 0;
}
