/*
 * Reads, writes, compares and merges the settings of the four screen corners for RecordModule,
 * each corner on its own.
 */
#include "sync/modules/screen_edge.h"

namespace korvel::sync::modules {

void ReadRecord(MemberReader& in, ScreenEdge& record) {
  in.Read("version", record.Version);
  in.Read("left_bottom", record.LeftBottom);
  in.Read("left_top", record.LeftTop);
  in.Read("right_bottom", record.RightBottom);
  in.Read("right_top", record.RightTop);
}

nlohmann::ordered_json WriteRecord(const ScreenEdge& record) {
  return {{"version", record.Version},
          {"left_bottom", record.LeftBottom},
          {"left_top", record.LeftTop},
          {"right_bottom", record.RightBottom},
          {"right_top", record.RightTop}};
}

// The version counts as well, so equal corners under different versions are not the same.
bool SameSettings(const ScreenEdge& a, const ScreenEdge& b) { return a == b; }

void MergeRecord(ScreenEdge& cloud, const ScreenEdge& local, const ScreenEdge& cache) {
  // Corners merge independently: if only left_top changed here, the cloud takes that one and keeps
  // its other three.
  TakeIfChanged(cloud.LeftBottom, local.LeftBottom, cache.LeftBottom);
  TakeIfChanged(cloud.LeftTop, local.LeftTop, cache.LeftTop);
  TakeIfChanged(cloud.RightBottom, local.RightBottom, cache.RightBottom);
  TakeIfChanged(cloud.RightTop, local.RightTop, cache.RightTop);
}

}  // namespace korvel::sync::modules
