// The machine description the helper makes and the daemon receives over the bus as the
// structure (sssssbxxss(ssssssssssss)), members in that order.
#pragma once

#include <cstdint>
#include <string>

namespace korvel {

// Firmware identity, read from /sys/class/dmi/id/<json key>.
struct DMI {
  std::string BiosVendor;
  std::string BiosVersion;
  std::string BiosDate;
  std::string BoardName;
  std::string BoardSerial;
  std::string BoardVendor;
  std::string BoardVersion;
  std::string ProductName;
  std::string ProductFamily;
  std::string ProductSerial;
  std::string ProductUUID;
  std::string ProductVersion;

  bool operator==(const DMI&) const = default;
};

struct Hardware {
  std::string ID;  // 64 lower-case hex digits: the machine's identity toward the servers
  std::string Hostname;
  std::string Username;
  std::string OS;
  std::string CPU;
  bool Laptop = false;
  std::int64_t Memory = 0;     // KiB
  std::int64_t DiskTotal = 0;  // KiB
  std::string NetworkCardList = "null";
  std::string DiskList = "null";
  struct DMI DMI;

  bool operator==(const Hardware&) const = default;
};

}  // namespace korvel
