/*
 * Reads, writes, compares and merges the two lock settings for RecordModule, field by field.
 */
#include "sync/modules/power.h"

namespace korvel::sync::modules {

void ReadRecord(MemberReader& in, Power& record) {
  in.Read("version", record.Version);
  in.Read("screen_black_lock", record.ScreenBlackLock);
  in.Read("sleep_lock", record.SleepLock);
}

nlohmann::ordered_json WriteRecord(const Power& record) {
  return {{"version", record.Version},
          {"screen_black_lock", record.ScreenBlackLock},
          {"sleep_lock", record.SleepLock}};
}

bool SameSettings(const Power& a, const Power& b) { return a == b; }

void MergeRecord(Power& cloud, const Power& local, const Power& cache) {
  // With false in the cache and true here the cloud gets true; with false in both, a true in the
  // cloud stays.
  TakeIfChanged(cloud.ScreenBlackLock, local.ScreenBlackLock, cache.ScreenBlackLock);
  TakeIfChanged(cloud.SleepLock, local.SleepLock, cache.SleepLock);
}

}  // namespace korvel::sync::modules
