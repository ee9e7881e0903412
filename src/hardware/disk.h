// Top-level block devices, as lsblk lists them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace korvel::hardware {

struct Disk {
  std::string Name;
  std::string Model;
  std::string Serial;
  std::string Vendor;
  std::int64_t Size = 0;  // bytes
  bool RootMounted = false;

  bool operator==(const Disk&) const = default;
};

// The disks in the JSON output of `lsblk -J -bno
// NAME,SERIAL,TYPE,SIZE,VENDOR,MODEL,MOUNTPOINT,UUID`. A disk without a serial gets the SHA-256 of
// its partitions' UUIDs joined with "+".
Result<std::vector<Disk>> ParseDiskList(std::string_view lsblkOutput);

// Runs lsblk and parses its output.
Result<std::vector<Disk>> GetDiskList();

// The list as JSON text; "null" without disks.
std::string DiskListJson(const std::vector<Disk>& disks);

}  // namespace korvel::hardware
