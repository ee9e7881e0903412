// lsblk's JSON output as the helper reads it for the hardware identity: whatever it holds, reading
// it never crashes, and an accepted list turns into the identifier's JSON text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_input.h"
#include "hardware/disk.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto disks =
      korvel::hardware::ParseDiskList(std::string_view(reinterpret_cast<const char*>(data), size));
  if (disks) (void)korvel::hardware::DiskListJson(*disks);
  return 0;
}
