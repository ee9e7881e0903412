/*
 * Builds the list of physical network cards and turns it into JSON. GetNetworkList walks the
 * interface directories, passes over the virtual ones and has each remaining card described from
 * its uevent text, whose keys decide whether lspci or lsusb supplies the name. The text parsers
 * touch no device, so they can be exercised with plain strings. No state is kept between calls,
 * and the first card that fails ends the walk with an error wrapped with its interface name.
 */
#include "hardware/network.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "common/sysroot.h"
#include "hardware/command.h"
#include "hardware/file_text.h"
#include "hardware/hash_json.h"

namespace korvel::hardware {

namespace {

// USB IDs in a uevent come without leading zeros, so "bda" becomes "0bda". The size is tested
// first because 4 - size() would wrap for a longer ID, which is returned unchanged.
std::string PadId(std::string_view id) {
  return std::string(id.size() < 4 ? 4 - id.size() : 0, '0') + std::string(id);
}

std::string Lookup(const std::map<std::string, std::string>& map, const std::string& key) {
  const auto it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

Status DescribePciCard(const std::map<std::string, std::string>& uevent, Network& card) {
  // at() cannot throw here, since DescribeCard picks this function only when the key is present.
  const auto lspci = RunCommand({"lspci", "-vmm", "-s", uevent.at("PCI_SLOT_NAME")});
  if (!lspci) return Fail(lspci.error());
  // Splitting at the first colon keeps later ones in the value: a "Slot" line for "00:1f.6" still
  // yields "00:1f.6" whole.
  const auto info = ParseKeyValueLines(*lspci, ":", /*trimValue=*/true);
  // A missing PCI_ID reads as empty, has no colon and so ends in the format error below.
  const std::string pciId = Lookup(uevent, "PCI_ID");
  const auto ids = SplitFirst(pciId, ":");
  if (!ids) return Fail("invalid PCI_ID format: " + pciId);
  // The subsystem IDs describe the card's maker, not the chip; they are checked but not kept.
  const std::string subsystemId = Lookup(uevent, "PCI_SUBSYS_ID");
  if (!SplitFirst(subsystemId, ":")) return Fail("invalid PCI_SUBSYS_ID format: " + subsystemId);
  card.Vendor = ids->first;
  card.Product = ids->second;
  card.Name = Lookup(info, "Vendor") + " " + Lookup(info, "Device");
  card.Slot = "pci";
  return {};
}

Status DescribeUsbCard(const std::map<std::string, std::string>& uevent, Network& card) {
  const auto ids = UsbIds(Lookup(uevent, "PRODUCT"));
  if (!ids) return Fail(ids.error());
  const auto lsusb = RunCommand({"lsusb", "-d", ids->first + ":" + ids->second});
  if (!lsusb) return Fail(lsusb.error());
  auto name = LsusbName(*lsusb);
  if (!name) return Fail(name.error());
  card.Vendor = ids->first;
  card.Product = ids->second;
  card.Name = std::move(*name);
  card.Slot = "usb";
  return {};
}

Result<Network> DescribeCard(const std::string& name) {
  const std::string dir = SysPath("/sys/class/net/" + name);
  const auto ueventText = ReadFileContent(dir + "/device/uevent");
  if (!ueventText) return Fail(ueventText.error());
  const auto uevent = ParseKeyValueLines(*ueventText, "=", /*trimValue=*/false);
  Network card;
  // Whatever has no PCI slot is taken as USB. If it has no PRODUCT key either, UsbIds gets an
  // empty value and the card fails.
  const Status described = uevent.contains("PCI_SLOT_NAME") ? DescribePciCard(uevent, card)
                                                            : DescribeUsbCard(uevent, card);
  if (!described) return Fail(described.error());
  // The hardware address is optional: if it cannot be read, the field stays empty and the card is
  // kept.
  card.Address = ReadTrimmedContent(dir + "/address").value_or("");
  card.IP = InterfaceIPv4(name);
  return card;
}

}  // namespace

std::map<std::string, std::string> ParseKeyValueLines(std::string_view text,
                                                      std::string_view separator, bool trimValue) {
  std::map<std::string, std::string> map;
  for (const auto line : SplitLines(text)) {
    const auto parts = SplitFirst(line, separator);
    if (!parts) continue;
    // A repeated key keeps its last value.
    map[std::string(parts->first)] = trimValue ? TrimSpace(parts->second) : parts->second;
  }
  return map;
}

Result<std::pair<std::string, std::string>> UsbIds(std::string_view product) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = product.find('/');
    // The last part is stored before the loop ends, so even an empty value yields one (empty) part
    // and then fails the count below.
    parts.push_back(product.substr(0, at));
    if (at == std::string_view::npos) break;
    product.remove_prefix(at + 1);
  }
  if (parts.size() < 3) return Fail("invalid uevent format, items < 3");
  // "bda/8153/3000" has three parts and starts at index 0; "3/bda/8153/3000" has four and starts
  // at 1. Both give "0bda" and "8153".
  const std::size_t first = parts.size() == 4 ? 1 : 0;
  return std::pair{PadId(parts[first]), PadId(parts[first + 1])};
}

Result<std::string> LsusbName(std::string_view output) {
  // "Bus 002 Device 003: ID 0bda:8153 Realtek Semiconductor Corp. RTL8153 Gigabit Ethernet"
  output = TrimLineFeeds(output);
  const auto idAt = output.find("ID ");
  if (idAt == std::string_view::npos) return Fail("invalid lsusb output, no \"ID \"");
  std::string_view piece = output.substr(idAt + 3);
  piece = piece.substr(0, piece.find("ID "));
  // Two adapters of the same kind give two lines; the name is on the first.
  piece = piece.substr(0, piece.find('\n'));
  // The ID ends at the first space, and the rest is the name. A line that stops after the ID gives
  // an empty name, not an error.
  const auto space = piece.find(' ');
  return space == std::string_view::npos ? std::string() : std::string(piece.substr(space + 1));
}

std::string InterfaceIPv4(std::string_view interfaceName) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::fprintf(stderr, "Failed to open socket: %s\n", std::strerror(errno));
    return {};
  }
  ifreq request{};
  request.ifr_addr.sa_family = AF_INET;
  std::memcpy(request.ifr_name, interfaceName.data(),
              std::min(interfaceName.size(), std::size_t{IFNAMSIZ} - 1));
  // An interface without an IPv4 address fails the request and leaves the zero address.
  ::ioctl(fd, SIOCGIFADDR, &request);
  ::close(fd);
  sockaddr_in address{};
  // Copied rather than cast, so the generic address is not read through a pointer to a different
  // type.
  std::memcpy(&address, &request.ifr_addr, sizeof address);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return text;
}

Result<std::vector<Network>> GetNetworkList() {
  std::vector<Network> cards;
  const auto names = ListDirectory(SysPath("/sys/class/net"));
  if (!names) return cards;
  for (const auto& name : *names) {
    std::error_code ec;
    // With the error code argument a failed check gives false instead of throwing, and the
    // interface is then treated as physical.
    if (std::filesystem::exists(SysPath("/sys/devices/virtual/net/" + name), ec)) continue;
    auto card = DescribeCard(name);
    if (!card) return Fail(card.error().Wrap(name));
    cards.push_back(std::move(*card));
  }
  return cards;
}

std::string NetworkListJson(const std::vector<Network>& cards) {
  std::vector<std::string> objects;
  for (const auto& card : cards) {
    objects.push_back(JsonObjectWriter()
                          .String("Name", card.Name)
                          .String("Vendor", card.Vendor)
                          .String("Product", card.Product)
                          .String("Slot", card.Slot)
                          .String("Address", card.Address)
                          .String("IP", card.IP)
                          .Finish());
  }
  return JsonArrayOrNull(objects);
}

}  // namespace korvel::hardware
