// Appearance: fonts, themes and cursor.
#pragma once

#include <string>
#include <string_view>

#include "sync/modules/record_module.h"

namespace korvel::sync::modules {

struct Appearance {
  static constexpr std::string_view kName = "appearance";

  double FontSize = 0;          // font_size
  std::string Gtk{};            // gtk
  std::string Icon{};           // icon
  std::string Cursor{};         // cursor
  std::string FontStandard{};   // font_standard
  std::string FontMonospace{};  // font_monospace
  std::string Version{};        // version: last in this document, unlike the others

  bool operator==(const Appearance&) const = default;
};

void ReadRecord(MemberReader& in, Appearance& record);
nlohmann::ordered_json WriteRecord(const Appearance& record);
// Deep equality; both records are logged at debug level first.
bool SameSettings(const Appearance& a, const Appearance& b);
// Every member but the version.
void MergeRecord(Appearance& cloud, const Appearance& local, const Appearance& cache);

using AppearanceModule = RecordModule<Appearance>;

}  // namespace korvel::sync::modules
