/*
 * Finds the CPU name and processor count by trying each row of a key table against /proc/cpuinfo
 * until one yields both values. Each attempt reads the file anew through ProcGetByKey and parses
 * the count with ParseDecimal. The first success goes into keptCPU, which answers later calls; a
 * failure is not kept.
 */
#include "hardware/cpu.h"

#include <map>

#include "common/sysroot.h"
#include "hardware/file_text.h"
#include "hardware/kept.h"

namespace korvel::hardware {

namespace {

Kept<CPU> keptCPU;

struct Attempt {
  const char* nameKey;
  const char* countKey;
  // The count key is a processor index, read to the last processor: the count is one more.
  bool countIsLastIndex;
};

// The first row that fits wins, so a file with both "cpu cores" and "processor" lines gives the
// cores value.
constexpr Attempt kAttempts[] = {
    {"model name", "cpu cores", false},
    {"cpu model", "cpus detected", false},
    {"cpu model", "processor", true},
    {"Processor", "processor", true},
};

Result<CPU> TryAttempt(const std::string& path, const Attempt& attempt) {
  std::map<std::string, std::string> keys{{attempt.nameKey, ""}, {attempt.countKey, ""}};
  if (auto found = ProcGetByKey(path, ":", keys, attempt.countIsLastIndex); !found) {
    return Fail(found.error());
  }
  const std::string& countText = keys[attempt.countKey];
  const auto count = ParseDecimal(countText);
  if (!count) return Fail("invalid " + std::string(attempt.countKey) + " value: " + countText);
  // A last index of 7 gives 8 processors; a plain count is taken as it is.
  return CPU{keys[attempt.nameKey], attempt.countIsLastIndex ? *count + 1 : *count};
}

}  // namespace

Result<CPU> NewCPU() {
  if (auto kept = keptCPU.Get()) return *kept;
  const std::string path = SysPath("/proc/cpuinfo");
  Result<CPU> cpu = Fail("no attempt");
  for (const auto& attempt : kAttempts) {
    cpu = TryAttempt(path, attempt);
    if (cpu) {
      keptCPU.Keep(*cpu);
      break;
    }
  }
  return cpu;
}

}  // namespace korvel::hardware
