/*
 * Reads the total memory from /proc/meminfo into a list with a single entry. The list goes into
 * keptMemory only once the value has parsed, so a failed call leaves the next one to read the file
 * again.
 */
#include "hardware/memory.h"

#include <map>

#include "common/sysroot.h"
#include "hardware/file_text.h"
#include "hardware/kept.h"

namespace korvel::hardware {

namespace {
Kept<std::vector<Memory>> keptMemory;
}  // namespace

Result<std::vector<Memory>> GetMemoryList() {
  if (auto kept = keptMemory.Get()) return *kept;
  std::map<std::string, std::string> keys{{"MemTotal", ""}};
  if (auto found = ProcGetByKey(SysPath("/proc/meminfo"), ":", keys); !found) {
    return Fail(found.error());
  }
  // "16318480 kB"
  const std::string& value = keys["MemTotal"];
  // Cuts off the unit, leaving "16318480", so the capacity stays in kB. Without a space, find
  // gives npos and the whole value is taken.
  const auto number = std::string_view(value).substr(0, value.find(' '));
  const auto capacity = ParseDecimal(number);
  if (!capacity) return Fail("invalid MemTotal value: " + value);
  Memory memory;
  memory.Capacity = *capacity;
  std::vector<Memory> list{memory};
  keptMemory.Keep(list);
  return list;
}

}  // namespace korvel::hardware
