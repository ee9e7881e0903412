// Peripherals: the scrolling direction of the mouse and of the touchpad.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sync/modules/record_module.h"

namespace korvel::sync::modules {

struct PointerDevice {
  bool NaturalScroll = false;  // natural_scroll

  bool operator==(const PointerDevice&) const = default;
};

struct Peripherals {
  static constexpr std::string_view kName = "peripherals";

  std::string Version{};                    // version
  std::optional<PointerDevice> Mouse{};     // mouse
  std::optional<PointerDevice> Touchpad{};  // touchpad

  bool operator==(const Peripherals&) const = default;
};

void ReadRecord(MemberReader& in, Peripherals& record);
nlohmann::ordered_json WriteRecord(const Peripherals& record);
bool SameSettings(const Peripherals& a, const Peripherals& b);
// The mouse's and the touchpad's natural_scroll, each into the cloud's own sub-record; a document
// without one of them is handled as MergeSubRecord says.
void MergeRecord(Peripherals& cloud, const Peripherals& local, const Peripherals& cache);

using PeripheralsModule = RecordModule<Peripherals>;

}  // namespace korvel::sync::modules
