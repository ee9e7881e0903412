// A settings module's document as an owner or the cloud hands it over: the first byte picks the
// module ('0' the first of kModuleNames but the wallpapers, which have a target of their own,
// '1' the next, and so on). Whatever the rest
// holds, decoding never crashes; an accepted document encodes to a text that decodes to the same
// settings and encodes to the same text again, and merging a document with itself never crashes
// and, with nothing changed locally, changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "sync/module.h"

namespace {

const std::vector<std::string_view>& RecordModuleNames() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> found;
    for (const std::string_view name : korvel::sync::kModuleNames) {
      if (name != "background") found.push_back(name);
    }
    return found;
  }();
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& names = RecordModuleNames();
  const std::string_view name = names[static_cast<std::uint8_t>(data[0] - '0') % names.size()];
  const std::string_view document(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::unique_ptr<korvel::sync::Module> first = korvel::sync::NewModule(name);
  if (!first->Decode(document)) return 0;
  const std::string encoded = first->Encode();
  const std::unique_ptr<korvel::sync::Module> second = first->Model();
  if (!second->Decode(encoded)) abort();
  if (!second->Equal(*first) || !first->Equal(*second)) abort();
  if (second->Encode() != encoded) abort();

  const std::unique_ptr<korvel::sync::Module> merged = first->Clone();
  merged->Merge(*first, *first);
  if (merged->Encode() != encoded) abort();
  merged->Merge(*first, *first->Model());
  merged->Merge(*first->Model(), *first);
  (void)merged->Encode();
  return 0;
}
