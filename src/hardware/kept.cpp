/*
 * Holds one process-wide list of reset callbacks, added to by RegisterKept and run by
 * ForgetKeptValues, both under its mutex.
 */
#include "hardware/kept.h"

#include <vector>

namespace korvel::hardware {

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<std::function<void()>> forgetters;
};

Registry& TheRegistry() {
  // Built on first use, so global Kept objects in any source file can register during static
  // initialization.
  static Registry registry;
  return registry;
}

}  // namespace

void internal::RegisterKept(std::function<void()> forget) {
  std::lock_guard lock(TheRegistry().mutex);
  TheRegistry().forgetters.push_back(std::move(forget));
}

void ForgetKeptValues() {
  std::lock_guard lock(TheRegistry().mutex);
  for (const auto& forget : TheRegistry().forgetters) forget();
}

}  // namespace korvel::hardware
