// Feeds arbitrary answers (an HTTP status picked by the first byte, the rest as body) to the
// unwrapping of both server calls. Whatever comes in, the outcome must be data bytes that are
// JSON (or nothing), or an error that can be reported on the bus as JSON.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "common/axcloud_http_call.h"
#include "common/http_call.h"
#include "common/log.h"
#include "common/numbered_errors.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  korvel::log::Logger()->set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr long kStatuses[] = {200, 200, 200, 200, 401, 404, 500, 302};
  const long status = kStatuses[data[0] % (sizeof kStatuses / sizeof kStatuses[0])];
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  for (const auto& result : {korvel::UnwrapHTTPResponse(status, body, "http://fuzz/"),
                             korvel::axcloud::UnwrapHTTPResponse(status, body, "http://fuzz/")}) {
    if (result) {
      if (!result->empty() && !nlohmann::json::accept(*result)) __builtin_trap();
    } else {
      const korvel::DBusError error = korvel::GenErrorByErr(result.error());
      if (!nlohmann::json::accept(error.message)) __builtin_trap();
    }
  }
  return 0;
}
