// Physical network cards: PCI cards described by lspci, USB cards by lsusb, with their hardware
// and IPv4 addresses.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace korvel::hardware {

struct Network {
  std::string Name;
  std::string Vendor;
  std::string Product;
  std::string Slot;  // "pci" or "usb"
  std::string Address;
  std::string IP;

  bool operator==(const Network&) const = default;
};

// "KEY<separator>VALUE" lines split at the first separator; lines without one are skipped. Values
// are trimmed of white space when `trimValue`.
std::map<std::string, std::string> ParseKeyValueLines(std::string_view text,
                                                      std::string_view separator, bool trimValue);

// Vendor and product IDs, each left-padded with "0" to four characters, from a USB uevent PRODUCT
// value "vendor/product/revision" (with four parts the first is skipped).
Result<std::pair<std::string, std::string>> UsbIds(std::string_view product);

// The device name from `lsusb -d vendor:product` output: what follows the ID.
Result<std::string> LsusbName(std::string_view output);

// The interface's IPv4 address in dotted form; 0.0.0.0 without one, empty when no socket opens.
std::string InterfaceIPv4(std::string_view interfaceName);

// The non-virtual interfaces of /sys/class/net, sorted by name. A card that cannot be described
// fails the whole list; an unreadable /sys/class/net gives an empty one.
Result<std::vector<Network>> GetNetworkList();

// The list as JSON text; "null" without cards.
std::string NetworkListJson(const std::vector<Network>& cards);

}  // namespace korvel::hardware
