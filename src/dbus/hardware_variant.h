// The Hardware record on the bus: the structure (sssssbxxss(ssssssssssss)), members in record
// order. The helper sends it and the daemon reads it with this one codec.
#pragma once

#include "common/hardware_record.h"
#include "dbus/variant.h"

namespace korvel::dbus {

template <>
struct VariantCodec<DMI> {
  static std::string Signature();
  static GVariant* To(const DMI& dmi);
  static DMI From(GVariant* value);
};

template <>
struct VariantCodec<Hardware> {
  static std::string Signature();
  static GVariant* To(const Hardware& hw);
  static Hardware From(GVariant* value);
};

}  // namespace korvel::dbus
