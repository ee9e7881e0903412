/*
 * Converts both records by way of tuples, so that the signature, the writing and the reading of a
 * record share one list of member types. To and From have to name the members in the same
 * sequence. The hardware tuple ends in a DMI, so that record travels as a nested structure.
 */
#include "dbus/hardware_variant.h"

namespace korvel::dbus {

namespace {

using DMITuple =
    std::tuple<std::string, std::string, std::string, std::string, std::string, std::string,
               std::string, std::string, std::string, std::string, std::string, std::string>;
using HardwareTuple = std::tuple<std::string, std::string, std::string, std::string, std::string,
                                 bool, std::int64_t, std::int64_t, std::string, std::string, DMI>;

}  // namespace

std::string VariantCodec<DMI>::Signature() { return SignatureOf<DMITuple>(); }

// All twelve members are strings, so two swapped names would still compile and keep the signature
// while the values land in the wrong fields.
GVariant* VariantCodec<DMI>::To(const DMI& d) {
  return VariantCodec<DMITuple>::To(DMITuple{d.BiosVendor, d.BiosVersion, d.BiosDate, d.BoardName,
                                             d.BoardSerial, d.BoardVendor, d.BoardVersion,
                                             d.ProductName, d.ProductFamily, d.ProductSerial,
                                             d.ProductUUID, d.ProductVersion});
}

DMI VariantCodec<DMI>::From(GVariant* value) {
  DMI d;
  // std::tie builds a tuple of references, so the assignment writes straight into the fields of d.
  std::tie(d.BiosVendor, d.BiosVersion, d.BiosDate, d.BoardName, d.BoardSerial, d.BoardVendor,
           d.BoardVersion, d.ProductName, d.ProductFamily, d.ProductSerial, d.ProductUUID,
           d.ProductVersion) = VariantCodec<DMITuple>::From(value);
  return d;
}

std::string VariantCodec<Hardware>::Signature() { return SignatureOf<HardwareTuple>(); }

GVariant* VariantCodec<Hardware>::To(const Hardware& h) {
  return VariantCodec<HardwareTuple>::To(HardwareTuple{h.ID, h.Hostname, h.Username, h.OS, h.CPU,
                                                       h.Laptop, h.Memory, h.DiskTotal,
                                                       h.NetworkCardList, h.DiskList, h.DMI});
}

Hardware VariantCodec<Hardware>::From(GVariant* value) {
  Hardware h;
  std::tie(h.ID, h.Hostname, h.Username, h.OS, h.CPU, h.Laptop, h.Memory, h.DiskTotal,
           h.NetworkCardList, h.DiskList, h.DMI) = VariantCodec<HardwareTuple>::From(value);
  return h;
}

}  // namespace korvel::dbus
