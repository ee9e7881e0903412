/*
 * Reads the firmware identity by walking kDMIFields, which pairs each sysfs file name with the DMI
 * member it fills. GetDMI keeps the first successful read in keptDMI and answers from it
 * afterwards. IsValid tests four of the members against a set of placeholder words.
 */
#include "hardware/dmi.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "common/sysroot.h"
#include "hardware/file_text.h"
#include "hardware/kept.h"

namespace korvel::hardware {

// This order is also the member order of the text hashed into the machine identifier, so moving or
// renaming an entry changes that identifier.
const DMIField kDMIFields[12] = {
    {"bios_vendor", &DMI::BiosVendor},       {"bios_version", &DMI::BiosVersion},
    {"bios_date", &DMI::BiosDate},           {"board_name", &DMI::BoardName},
    {"board_serial", &DMI::BoardSerial},     {"board_vendor", &DMI::BoardVendor},
    {"board_version", &DMI::BoardVersion},   {"product_name", &DMI::ProductName},
    {"product_family", &DMI::ProductFamily}, {"product_serial", &DMI::ProductSerial},
    {"product_uuid", &DMI::ProductUUID},     {"product_version", &DMI::ProductVersion},
};

namespace {

Kept<DMI> keptDMI;

Result<DMI> ReadDMI() {
  DMI dmi;
  bool anyRead = false;
  for (const auto& field : kDMIFields) {
    auto value = ReadTrimmedContent(SysPath("/sys/class/dmi/id/" + std::string(field.key)));
    // One readable file is enough for success; the fields skipped here stay empty.
    if (!value) continue;
    dmi.*field.member = std::move(*value);
    anyRead = true;
  }
  if (!anyRead) return Fail("get dmi failure");
  return dmi;
}

bool IsPlaceholder(std::string value) {
  // Lower-cases the function's own copy. Taking the byte as unsigned keeps tolower defined for
  // values above 0x7F.
  std::ranges::transform(value, value.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return value.empty() || value == "unknown" || value == "none" || value == "null";
}

}  // namespace

Result<DMI> GetDMI() {
  if (auto kept = keptDMI.Get()) return *kept;
  auto dmi = ReadDMI();
  if (dmi) keptDMI.Keep(*dmi);
  return dmi;
}

bool IsValid(const DMI& dmi) {
  return !IsPlaceholder(dmi.ProductUUID) && !IsPlaceholder(dmi.ProductSerial) &&
         !IsPlaceholder(dmi.ProductFamily) && !IsPlaceholder(dmi.ProductName);
}

}  // namespace korvel::hardware
