/*
 * Derives the machine identifier by rendering hardware facts as JSON and hashing the text.
 * DeriveMachineID tries its sources in a fixed order and returns the first identifier it gets;
 * GenMachineID keeps that in keptID, so later calls skip the probes. The firmware, disk and
 * network forms share the DMI fields as their first members, while the file form holds only the
 * file's content. Changing a key, the member order or the source order would give machines a
 * different identifier.
 */
#include "hardware/machine_id.h"

#include <algorithm>
#include <vector>

#include "common/crypto.h"
#include "common/log.h"
#include "common/sysroot.h"
#include "hardware/cpu.h"
#include "hardware/disk.h"
#include "hardware/dmi.h"
#include "hardware/file_text.h"
#include "hardware/hash_json.h"
#include "hardware/kept.h"
#include "hardware/network.h"

namespace korvel::hardware {

namespace {

Kept<std::string> keptID;

// A BIOS update must not change the machine's identity.
DMI WithoutBios(DMI dmi) {
  // The keys remain in the hashed text with empty values; only the contents are dropped.
  dmi.BiosVendor.clear();
  dmi.BiosVersion.clear();
  dmi.BiosDate.clear();
  return dmi;
}

JsonObjectWriter DMIForm(const DMI& dmi) {
  // The writer is returned unfinished so that callers can append their own members before hashing.
  JsonObjectWriter writer;
  for (const auto& field : kDMIFields) writer.String(field.key, dmi.*field.member);
  return writer;
}

std::string DoGenMachineID(const JsonObjectWriter& form) { return SHA256Sum(form.Finish()); }

std::string GenMachineIDWithDMI(const DMI& dmi) { return DoGenMachineID(DMIForm(dmi)); }

std::string GenMachineIDWithDisk(const DMI& dmi, const std::string& diskSerial) {
  return DoGenMachineID(DMIForm(dmi).String("DiskSerial", diskSerial));
}

std::string GenMachineIDWithNet(const DMI& dmi, const std::string& cpuName,
                                const std::vector<Network>& cards) {
  std::vector<std::string> products, vendors, addresses;
  for (const auto& card : cards) {
    products.push_back(card.Product);
    vendors.push_back(card.Vendor);
    addresses.push_back(card.Address);
  }
  // Sorting keeps the hash independent of the order in which the cards are listed. Each list is
  // sorted by itself, so equal positions need not belong to the same card.
  std::ranges::sort(products);
  std::ranges::sort(vendors);
  std::ranges::sort(addresses);
  return DoGenMachineID(DMIForm(dmi)
                            .String("CPU", cpuName)
                            .StringList("ProductList", products)
                            .StringList("VendorList", vendors)
                            .StringList("AddressList", addresses));
}

std::string GenMachineIDWithFile(const std::string& content) {
  return DoGenMachineID(JsonObjectWriter().String("ID", content));
}

Result<std::string> DeriveMachineID() {
  const auto dmi = GetDMI();
  if (dmi && IsValid(*dmi)) {
    if (auto id = GenMachineIDWithDMI(WithoutBios(*dmi)); !id.empty()) return id;
  }
  // A record that failed IsValid still contributes the fields it has, and a failed read
  // contributes empty ones, so the text has the same keys either way.
  const DMI facts = WithoutBios(dmi.value_or(DMI{}));

  if (const auto disks = GetDiskList()) {
    const auto root = std::ranges::find_if(*disks, &Disk::RootMounted);
    // Only the first disk holding the root mount is considered; if it has no serial, the next
    // source is tried, not another disk.
    if (root != disks->end() && !root->Serial.empty()) {
      if (auto id = GenMachineIDWithDisk(facts, root->Serial); !id.empty()) return id;
    }
  } else {
    KLOG_DEBUG("machine id without disk serial: {}", disks.error().Text());
  }

  const auto cpu = NewCPU();
  const auto cards = GetNetworkList();
  // Both probes must succeed, but an empty card list is a success and is hashed as null lists.
  if (cpu && cards) {
    if (auto id = GenMachineIDWithNet(facts, cpu->Name, *cards); !id.empty()) return id;
  }

  // Without the file there is no identity at all; an identifier hashed from nothing would be
  // the same on every such machine, so none is made.
  const auto content = ReadFileContent(SysPath("/etc/machine-id"));
  if (!content) return Fail(content.error());
  // The content is hashed untrimmed, so a trailing line feed in the file is part of the identity.
  return GenMachineIDWithFile(*content);
}

}  // namespace

std::string SHA256Sum(std::string_view data) {
  return data.empty() ? std::string() : Sha256Hex(data);
}

Result<std::string> GenMachineID() {
  if (auto kept = keptID.Get()) return *kept;
  auto id = DeriveMachineID();
  if (id && !id->empty()) keptID.Keep(*id);
  return id;
}

}  // namespace korvel::hardware
