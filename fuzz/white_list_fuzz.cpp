// The white-list server's answer (the data of GET /access/list): an accepted list survives its
// keyring form unchanged, and every application's callback is read without crashing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "axcloud/message_calls.h"
#include "axcloud/white_list.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto items =
      korvel::axcloud::ParseWhiteItems(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!items) return 0;
  const auto list = korvel::axcloud::WhiteListData::FromItems(*items);
  const auto back = korvel::axcloud::WhiteListData::FromText(list.ToText());
  if (!back || !(*back == list)) __builtin_trap();
  for (const auto& [appId, binPath] : list.Path) {
    (void)korvel::axcloud::GetAppidCallBackInfo(list, appId);
  }
  return 0;
}
