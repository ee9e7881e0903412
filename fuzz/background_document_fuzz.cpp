// The wallpaper document as an owner or the cloud hands it over. Whatever it holds, decoding
// never crashes; an accepted document encodes to a text that decodes to the same record; comparing,
// merging and aligning its URIs never crash; and no URI in it can place a downloaded picture
// outside the custom-wallpaper directory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sync/modules/background.h"
#include "sync/modules/wallpaper_files.h"

namespace {

using korvel::sync::modules::BackgroundModule;
using korvel::sync::modules::File;

const std::string kCustomDir = "/home/u/.config/custom";

void CheckTarget(const std::string& uri) {
  auto target = korvel::sync::modules::DownloadTargetOf(uri, kCustomDir);
  if (!target) return;
  const std::string& path = target->path;
  if (!path.starts_with(kCustomDir + "/")) abort();
  const std::string inside = path.substr(kCustomDir.size());
  if (inside.find("/../") != std::string::npos || inside.ends_with("/..") ||
      inside.find("/./") != std::string::npos || inside.ends_with("/.") ||
      inside.find("//") != std::string::npos || inside.ends_with("/")) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  BackgroundModule first;
  if (!first.Decode(document)) return 0;
  const std::string encoded = first.Encode();
  BackgroundModule second;
  if (!second.Decode(encoded)) abort();
  if (!(second.record == first.record)) abort();
  if (!first.Equal(second) || !second.Equal(first)) abort();

  BackgroundModule merged = first;
  merged.Merge(first, first);
  merged.Merge(first, BackgroundModule());
  merged.Merge(BackgroundModule(), first);
  (void)merged.GenCache(first)->Encode();

  const auto& r = first.record;
  CheckTarget(r.GreeterBackground);
  if (r.BackgroundURIs) {
    for (const std::string& uri : *r.BackgroundURIs) CheckTarget(uri);
  }
  if (r.Workspace) {
    for (const File& file : *r.Workspace) CheckTarget(file.URI);
  }
  if (r.Wallpapers) {
    for (const auto& [key, file] : *r.Wallpapers) CheckTarget(file.URI);
  }
  return 0;
}
