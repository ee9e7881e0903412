/*
 * Renders a hardware record as one JSON object, building the firmware fields first as an object of
 * their own and then embedding it.
 */
#include "hardware/record_json.h"

#include "hardware/dmi.h"
#include "hardware/hash_json.h"

namespace korvel {

std::string Bytes(const Hardware& hardware) {
  hardware::JsonObjectWriter dmi;
  // The table pairs each key with a pointer to member, so a new table entry appears in the output
  // without a change here.
  for (const auto& field : hardware::kDMIFields) dmi.String(field.key, hardware.DMI.*field.member);
  return hardware::JsonObjectWriter()
      .String("id", hardware.ID)
      .String("hostname", hardware.Hostname)
      .String("username", hardware.Username)
      .String("os", hardware.OS)
      .String("cpu", hardware.CPU)
      .Bool("laptop", hardware.Laptop)
      .Int("memory", hardware.Memory)
      .Int("disk_total", hardware.DiskTotal)
      .String("network_cards", hardware.NetworkCardList)
      .String("disk_list", hardware.DiskList)
      .Raw("dmi", dmi.Finish())
      .Finish();
}

}  // namespace korvel
