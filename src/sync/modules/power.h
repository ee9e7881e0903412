// Power: whether the screen locks when it goes black and when the machine sleeps.
#pragma once

#include <string>
#include <string_view>

#include "sync/modules/record_module.h"

namespace korvel::sync::modules {

struct Power {
  static constexpr std::string_view kName = "power";

  std::string Version{};         // version
  bool ScreenBlackLock = false;  // screen_black_lock
  bool SleepLock = false;        // sleep_lock

  bool operator==(const Power&) const = default;
};

void ReadRecord(MemberReader& in, Power& record);
nlohmann::ordered_json WriteRecord(const Power& record);
bool SameSettings(const Power& a, const Power& b);
// Every member but the version.
void MergeRecord(Power& cloud, const Power& local, const Power& cache);

using PowerModule = RecordModule<Power>;

}  // namespace korvel::sync::modules
