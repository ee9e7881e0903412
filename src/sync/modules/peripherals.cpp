/*
 * Reads, writes, compares and merges the mouse and touchpad records. Both devices share the same
 * three helpers, two of which are passed as callbacks to MemberReader::ReadRecord and
 * MergeSubRecord, which deal with absent devices.
 */
#include "sync/modules/peripherals.h"

namespace korvel::sync::modules {

namespace {

void ReadDevice(MemberReader& in, PointerDevice& device) {
  in.Read("natural_scroll", device.NaturalScroll);
}

nlohmann::ordered_json DeviceJson(const std::optional<PointerDevice>& device) {
  // Written as null, which reads back as absent and not as a device with natural_scroll false.
  if (!device) return nullptr;
  return {{"natural_scroll", device->NaturalScroll}};
}

// Called only when the cloud, local and cached documents all have the device.
void MergeDevice(PointerDevice& cloud, const PointerDevice& local, const PointerDevice& cache) {
  TakeIfChanged(cloud.NaturalScroll, local.NaturalScroll, cache.NaturalScroll);
}

}  // namespace

void ReadRecord(MemberReader& in, Peripherals& record) {
  in.Read("version", record.Version);
  in.ReadRecord("mouse", record.Mouse, ReadDevice);
  in.ReadRecord("touchpad", record.Touchpad, ReadDevice);
}

nlohmann::ordered_json WriteRecord(const Peripherals& record) {
  return {{"version", record.Version},
          {"mouse", DeviceJson(record.Mouse)},
          {"touchpad", DeviceJson(record.Touchpad)}};
}

// An absent device differs from one whose natural_scroll is false.
bool SameSettings(const Peripherals& a, const Peripherals& b) { return a == b; }

void MergeRecord(Peripherals& cloud, const Peripherals& local, const Peripherals& cache) {
  MergeSubRecord(cloud.Mouse, local.Mouse, cache.Mouse, MergeDevice);
  MergeSubRecord(cloud.Touchpad, local.Touchpad, cache.Touchpad, MergeDevice);
}

}  // namespace korvel::sync::modules
