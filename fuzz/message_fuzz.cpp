// The message server's answer (the data of GET /msg/client): the messages it yields are read by
// their content type without crashing, and what an application would receive is JSON.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "axcloud/message_pull.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto msgs =
      korvel::axcloud::ParseClientMsgs(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!msgs) return 0;
  for (const auto& msg : *msgs) {
    (void)korvel::axcloud::UserContent(msg.ContentData);
    if (auto cloud = korvel::axcloud::CloudContent(msg.ContentData); cloud) {
      const std::string text =
          korvel::axcloud::AppMsgJson(cloud->OptType, cloud->FileName, cloud->FileSign);
      if (!nlohmann::json::accept(text)) __builtin_trap();
    }
  }
  return 0;
}
