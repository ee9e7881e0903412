/*
 * Maps the Appearance record to and from its JSON document, compares two records and merges three.
 * Reading, writing and merging list the members by hand while comparison uses the defaulted ==, so
 * a new setting needs its own line in ReadRecord, WriteRecord, MergeRecord and Describe.
 */
#include "sync/modules/appearance.h"

#include <fmt/format.h>

#include "common/log.h"

namespace korvel::sync::modules {

namespace {

std::string Describe(const Appearance& r) {
  return fmt::format(
      "{{FontSize:{} Gtk:{} Icon:{} Cursor:{} FontStandard:{} FontMonospace:{} Version:{}}}",
      r.FontSize, r.Gtk, r.Icon, r.Cursor, r.FontStandard, r.FontMonospace, r.Version);
}

}  // namespace

void ReadRecord(MemberReader& in, Appearance& record) {
  in.Read("font_size", record.FontSize);
  in.Read("gtk", record.Gtk);
  in.Read("icon", record.Icon);
  in.Read("cursor", record.Cursor);
  in.Read("font_standard", record.FontStandard);
  in.Read("font_monospace", record.FontMonospace);
  in.Read("version", record.Version);
}

nlohmann::ordered_json WriteRecord(const Appearance& record) {
  return {
      {"font_size", record.FontSize},
      {"gtk", record.Gtk},
      {"icon", record.Icon},
      {"cursor", record.Cursor},
      {"font_standard", record.FontStandard},
      {"font_monospace", record.FontMonospace},
      {"version", record.Version},
  };
}

bool SameSettings(const Appearance& a, const Appearance& b) {
  // Testing the level first spares building both Describe strings when debug logging is off.
  if (log::Logger()->should_log(spdlog::level::debug)) {
    KLOG_DEBUG("[Appearance] equal: {} and {}", Describe(a), Describe(b));
  }
  // Version takes part too, so records with the same fonts and themes but different versions are
  // unequal.
  return a == b;
}

// The result is left in cloud, and members are settled one at a time, so a change to Gtk does not
// decide what happens to Icon.
void MergeRecord(Appearance& cloud, const Appearance& local, const Appearance& cache) {
  TakeIfChanged(cloud.FontSize, local.FontSize, cache.FontSize);
  TakeIfChanged(cloud.Gtk, local.Gtk, cache.Gtk);
  TakeIfChanged(cloud.Icon, local.Icon, cache.Icon);
  TakeIfChanged(cloud.Cursor, local.Cursor, cache.Cursor);
  TakeIfChanged(cloud.FontStandard, local.FontStandard, cache.FontStandard);
  TakeIfChanged(cloud.FontMonospace, local.FontMonospace, cache.FontMonospace);
}

}  // namespace korvel::sync::modules
