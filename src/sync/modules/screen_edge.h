// Screen edges: the action bound to each corner of the screen.
#pragma once

#include <string>
#include <string_view>

#include "sync/modules/record_module.h"

namespace korvel::sync::modules {

struct ScreenEdge {
  static constexpr std::string_view kName = "screen_edge";

  std::string Version{};      // version
  std::string LeftBottom{};   // left_bottom
  std::string LeftTop{};      // left_top
  std::string RightBottom{};  // right_bottom
  std::string RightTop{};     // right_top

  bool operator==(const ScreenEdge&) const = default;
};

void ReadRecord(MemberReader& in, ScreenEdge& record);
nlohmann::ordered_json WriteRecord(const ScreenEdge& record);
bool SameSettings(const ScreenEdge& a, const ScreenEdge& b);
// Every member but the version.
void MergeRecord(ScreenEdge& cloud, const ScreenEdge& local, const ScreenEdge& cache);

using ScreenEdgeModule = RecordModule<ScreenEdge>;

}  // namespace korvel::sync::modules
