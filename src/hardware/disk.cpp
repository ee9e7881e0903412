/*
 * Turns lsblk's JSON into Disk records and renders such records as JSON text. ParseDiskList
 * converts each top-level node into a BlockDevice tree and then flattens it: the children serve
 * only to find the root mount and to stand in for a missing serial. A malformed node at any depth
 * fails the whole list, whereas an unusable size only becomes 0. GetDiskList feeds the parser with
 * the output of the real command.
 */
#include "hardware/disk.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "hardware/command.h"
#include "hardware/file_text.h"
#include "hardware/hash_json.h"

namespace korvel::hardware {

namespace {

using nlohmann::json;

struct BlockDevice {
  std::string name, serial, type, vendor, model, uuid, mountpoint;
  std::int64_t size = 0;
  std::vector<BlockDevice> children;
};

// lsblk writes null for a column without a value.
Result<std::string> StringMember(const json& device, const char* key) {
  const auto it = device.find(key);
  // An absent column counts as empty too, so only a value of another type is an error.
  if (it == device.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(fmt::format("lsblk: \"{}\" is not a string", key));
  return it->get<std::string>();
}

// Older lsblk writes the size as a decimal text, newer as a number.
std::int64_t SizeMember(const json& device) {
  const auto it = device.find("size");
  if (it == device.end()) return 0;
  // Text that is not a whole decimal number gives 0 rather than an error.
  if (it->is_string()) return ParseDecimal(it->get<std::string>()).value_or(0);
  // is_number_integer is also true for unsigned numbers, so the second test leaves only signed
  // ones to this branch.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    // A value above the signed maximum becomes 0 instead of wrapping to a negative size.
    return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(value)
               : 0;
  }
  if (it->is_number_float()) {
    // The fraction is dropped toward zero, so 1.9 gives 1.
    const double value = std::trunc(it->get<double>());
    // Outside this range the conversion has no defined result.
    if (std::isfinite(value) && value >= -9.2e18 && value <= 9.2e18) {
      return static_cast<std::int64_t>(value);
    }
  }
  return 0;
}

Result<BlockDevice> ToBlockDevice(const json& node) {
  if (!node.is_object()) return Fail("lsblk: a device is not an object");
  BlockDevice device;
  // Pairs each column name with the member it fills, so that one loop treats null, absent and
  // wrongly typed values alike for all of them.
  const std::pair<const char*, std::string*> strings[] = {
      {"name", &device.name},
      {"serial", &device.serial},
      {"type", &device.type},
      {"vendor", &device.vendor},
      {"model", &device.model},
      {"uuid", &device.uuid},
      {"mountpoint", &device.mountpoint},
  };
  for (const auto& [key, member] : strings) {
    auto value = StringMember(node, key);
    if (!value) return Fail(value.error());
    *member = std::move(*value);
  }
  device.size = SizeMember(node);
  const auto children = node.find("children");
  if (children != node.end() && !children->is_null()) {
    if (!children->is_array()) return Fail("lsblk: \"children\" is not a list");
    for (const auto& child : *children) {
      // The recursion converts the whole subtree, and an error from any depth is passed up
      // unchanged.
      auto converted = ToBlockDevice(child);
      if (!converted) return Fail(converted.error());
      device.children.push_back(std::move(*converted));
    }
  }
  return device;
}

// A child mounted at "/" is found; the walk ends at the first child that has children of its own
// (a partition holding volumes), whose children decide.
bool ChildrenHoldRoot(const std::vector<BlockDevice>& children) {
  // Take a child mounted at /boot, then one holding a volume mounted at "/", then a third: the
  // first is passed over, the second's children give true, and the third is not looked at.
  for (const auto& child : children) {
    if (child.mountpoint == "/") return true;
    if (!child.children.empty()) return ChildrenHoldRoot(child.children);
  }
  return false;
}

std::string SerialFromChildren(const BlockDevice& device) {
  // Only direct children count, in lsblk's order: UUIDs A, none and B hash the text "A+B". Without
  // any UUID the serial stays empty instead of becoming the hash of an empty text.
  std::string joined;
  for (const auto& child : device.children) {
    if (child.uuid.empty()) continue;
    if (!joined.empty()) joined += '+';
    joined += child.uuid;
  }
  return joined.empty() ? std::string() : Sha256Hex(joined);
}

}  // namespace

Result<std::vector<Disk>> ParseDiskList(std::string_view lsblkOutput) {
  // With exceptions off, malformed text comes back as a discarded value, which the next line turns
  // into an error.
  const json root = json::parse(lsblkOutput, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded() || !root.is_object()) return Fail("lsblk: output is not a JSON object");
  std::vector<Disk> disks;
  const auto devices = root.find("blockdevices");
  if (devices == root.end() || devices->is_null()) return disks;
  if (!devices->is_array()) return Fail("lsblk: \"blockdevices\" is not a list");
  for (const auto& node : *devices) {
    const auto device = ToBlockDevice(node);
    if (!device) return Fail(device.error());
    // A serial from lsblk wins over the derived one. The disk's own mount point is tested as well,
    // since a file system may sit on it without partitions.
    disks.push_back(Disk{
        .Name = device->name,
        .Model = device->model,
        .Serial = device->serial.empty() ? SerialFromChildren(*device) : device->serial,
        .Vendor = device->vendor,
        .Size = device->size,
        .RootMounted = device->mountpoint == "/" || ChildrenHoldRoot(device->children),
    });
  }
  return disks;
}

Result<std::vector<Disk>> GetDiskList() {
  // The -b option makes lsblk print sizes in bytes, the unit of Disk::Size.
  const auto output =
      RunCommand({"lsblk", "-J", "-bno", "NAME,SERIAL,TYPE,SIZE,VENDOR,MODEL,MOUNTPOINT,UUID"});
  if (!output) return Fail(output.error());
  return ParseDiskList(*output);
}

std::string DiskListJson(const std::vector<Disk>& disks) {
  std::vector<std::string> objects;
  for (const auto& disk : disks) {
    // The order of these calls is the member order in the text, so moving one changes the rendered
    // list.
    objects.push_back(JsonObjectWriter()
                          .String("Name", disk.Name)
                          .String("Model", disk.Model)
                          .String("Serial", disk.Serial)
                          .String("Vendor", disk.Vendor)
                          .Int("Size", disk.Size)
                          .Bool("RootMounted", disk.RootMounted)
                          .Finish());
  }
  return JsonArrayOrNull(objects);
}

}  // namespace korvel::hardware
