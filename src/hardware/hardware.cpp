/*
 * Builds the machine description by calling the probes in turn and collecting their results in one
 * Hardware record. A failed CPU, memory, DMI, network, disk or battery probe is logged and leaves
 * its member at the default or its list empty, so the others still count. The identifier is
 * derived last, and only its failure fails the call.
 */
#include "hardware/hardware.h"

#include <tuple>
#include <vector>

#include "common/log.h"
#include "hardware/battery.h"
#include "hardware/cpu.h"
#include "hardware/disk.h"
#include "hardware/dmi.h"
#include "hardware/machine_id.h"
#include "hardware/memory.h"
#include "hardware/network.h"
#include "hardware/os_info.h"

namespace korvel::hardware {

Result<Hardware> GetHardware() {
  Hardware hardware;
  std::tie(hardware.OS, hardware.Hostname) = GetOsAndHostname();

  if (const auto cpu = NewCPU()) {
    hardware.CPU = cpu->Name;
  } else {
    KLOG_WARN("failed to get cpu: {}", cpu.error().Text());
  }
  if (const auto memory = GetMemoryList(); memory && !memory->empty()) {
    hardware.Memory = memory->front().Capacity;
  } else if (!memory) {
    KLOG_WARN("failed to get memory: {}", memory.error().Text());
  }
  if (const auto dmi = GetDMI()) {
    hardware.DMI = *dmi;
  } else {
    KLOG_WARN("failed to get dmi: {}", dmi.error().Text());
  }
  auto cards = GetNetworkList();
  if (!cards) {
    KLOG_WARN("failed to get network cards: {}", cards.error().Text());
    cards = std::vector<Network>{};
  }
  auto disks = GetDiskList();
  if (!disks) {
    KLOG_WARN("failed to get disks: {}", disks.error().Text());
    // An empty list replaces the error so that the sum and the rendering below can use it
    // unchecked; the total is then 0 and the text "null".
    disks = std::vector<Disk>{};
  }
  auto batteries = GetBatteryList();
  if (!batteries) {
    KLOG_WARN("failed to get batteries: {}", batteries.error().Text());
    batteries = std::vector<Battery>{};
  }

  std::int64_t diskBytes = 0;
  for (const auto& disk : *disks) diskBytes += disk.Size;
  // Bytes become units of 1024, rounded down: 1000000 gives 976.
  hardware.DiskTotal = diskBytes / 1024;
  hardware.NetworkCardList = NetworkListJson(*cards);
  hardware.DiskList = DiskListJson(*disks);
  // One battery is enough to count as a laptop; a failed battery probe reads as none.
  hardware.Laptop = !batteries->empty();

  auto id = GenMachineID();
  if (!id) return Fail(id.error());
  hardware.ID = std::move(*id);
  return hardware;
}

}  // namespace korvel::hardware
