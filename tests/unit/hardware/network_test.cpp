/*
 * Describes network interfaces to a FakeMachine through their uevent and address files and the
 * answers of lspci and lsusb, then checks the list GetNetworkList builds from them. A PCI card is
 * named through its slot and a USB card through its PRODUCT value, which UsbIds splits and
 * LsusbName turns into a name. The IP is the exception to the fake: it comes from the running
 * kernel, which is why the loopback interface is used. The last two tests check those helpers
 * directly.
 */
#include "hardware/network.h"

#include <gtest/gtest.h>

#include "fake_machine.h"

namespace korvel::hardware {
namespace {

// SVendor and SDevice end in the same words as the wanted keys, so keys must be compared whole. A
// looser match could name the card after Boards Inc or Onboard LAN.
constexpr const char* kLspciOutput =
    "Slot:\t03:00.0\nClass:\tEthernet controller\nVendor:\tRealtek Semiconductor Co., Ltd.\n"
    "Device:\tRTL8111/8168 PCI Express Gigabit Ethernet controller\nSVendor:\tBoards Inc\n"
    "SDevice:\tOnboard LAN\nRev:\t0c\n";

// A PCI card, a USB card, the loopback interface described as a USB card (so that its address
// request really answers), and a virtual bridge.
void DescribeCards(test::FakeMachine& machine) {
  machine.File("/sys/class/net/enp3s0/device/uevent",
               "DRIVER=r8169\nPCI_CLASS=20000\nPCI_ID=10EC:8168\nPCI_SUBSYS_ID=1043:8677\n"
               "PCI_SLOT_NAME=0000:03:00.0\nMODALIAS=pci:v000010ECd00008168\n");
  machine.File("/sys/class/net/enp3s0/address", "aa:bb:cc:dd:ee:01\n");
  machine.Command("lspci", "-vmm -s 0000:03:00.0", kLspciOutput);

  machine.File("/sys/class/net/enx00e04c/device/uevent",
               "DEVTYPE=usb_interface\nDRIVER=r8152\nPRODUCT=bda/8153/3000\nTYPE=0/0/0\n");
  machine.File("/sys/class/net/enx00e04c/address", "00:e0:4c:68:00:02\n");
  machine.Command("lsusb", "-d 0bda:8153",
                  "Bus 002 Device 003: ID 0bda:8153 Realtek Semiconductor Corp. RTL8153 Gigabit "
                  "Ethernet Adapter\n");

  // PRODUCT has four parts, so the first is skipped and the IDs become 0002 and 0003, the pair
  // registered for lsusb below. No address file is written, which leaves the address empty without
  // failing the card.
  machine.File("/sys/class/net/lo/device/uevent", "PRODUCT=1d6b/2/3/4\n");
  machine.Command("lsusb", "-d 0002:0003", "Bus 001 Device 001: ID 0002:0003 Loop Device\n\n");

  machine.File("/sys/class/net/br0/address", "02:42:00:00:00:03\n");
  // br0 has no uevent file; being listed as virtual is what keeps it from failing the list.
  machine.Directory("/sys/devices/virtual/net/br0");
}

TEST(NetworkTest, DescribesPciAndUsbCardsAndSkipsVirtualOnes) {
  test::FakeMachine machine;
  DescribeCards(machine);
  const auto cards = GetNetworkList();
  ASSERT_TRUE(cards) << cards.error().Text();
  // The cards are expected in the order of their interface names: enp3s0, enx00e04c, lo.
  const std::vector<Network> want{
      {"Realtek Semiconductor Co., Ltd. RTL8111/8168 PCI Express Gigabit Ethernet controller",
       "10EC", "8168", "pci", "aa:bb:cc:dd:ee:01", "0.0.0.0"},
      {"Realtek Semiconductor Corp. RTL8153 Gigabit Ethernet Adapter", "0bda", "8153", "usb",
       "00:e0:4c:68:00:02", "0.0.0.0"},
      // Unreadable address: empty. The kernel's loopback interface answers its address request.
      {"Loop Device", "0002", "0003", "usb", "", "127.0.0.1"},
  };
  EXPECT_EQ(*cards, want);
  EXPECT_EQ(NetworkListJson({want[2]}),
            R"([{"Name":"Loop Device","Vendor":"0002","Product":"0003","Slot":"usb",)"
            R"("Address":"","IP":"127.0.0.1"}])");
  EXPECT_EQ(NetworkListJson({}), "null");
}

TEST(NetworkTest, ACardThatCannotBeDescribedFailsTheList) {
  const struct {
    const char* what;
    const char* uevent;
  } cases[] = {
      {"built-in device without PCI slot or USB product", "DRIVER=stmmac\nOF_NAME=ethernet\n"},
      {"USB product with two parts", "PRODUCT=bda/8153\n"},
      {"PCI_ID without its product",
       "PCI_ID=10EC\nPCI_SUBSYS_ID=1043:8677\nPCI_SLOT_NAME=0000:03:00.0\n"},
      {"no PCI_SUBSYS_ID", "PCI_ID=10EC:8168\nPCI_SLOT_NAME=0000:03:00.0\n"},
      {"lspci fails for the slot",
       "PCI_ID=10EC:8168\nPCI_SUBSYS_ID=1043:8677\nPCI_SLOT_NAME=0000:04:00.0\n"},
      {"lsusb has no such device", "PRODUCT=dead/beef/1\n"},
      {"lsusb output without an ID", "PRODUCT=1/1/1\n"},
  };
  for (const auto& c : cases) {
    test::FakeMachine machine;
    DescribeCards(machine);
    // The two lsusb cases differ: this one exits with status 1, while the next succeeds but prints
    // no ID. The product 1/1/1 is looked up as 0001:0001 after padding.
    machine.Command("lsusb", "-d dead:beef", "", 1);
    machine.Command("lsusb", "-d 0001:0001", "Bus 001 Device 001:\n");
    // The bad interface is added beside cards that can be described, so a list that merely dropped
    // it would still succeed and fail this check.
    machine.File("/sys/class/net/eth9/device/uevent", c.uevent);
    EXPECT_FALSE(GetNetworkList()) << c.what;
  }

  test::FakeMachine machine;
  DescribeCards(machine);
  // Like br0 it has only an address, but no virtual directory excuses it, so the missing uevent
  // fails the list.
  machine.File("/sys/class/net/eth9/address", "aa:bb:cc:dd:ee:09\n");  // no uevent
  EXPECT_FALSE(GetNetworkList());
}

TEST(NetworkTest, NoInterfaceDirectoryGivesAnEmptyList) {
  test::FakeMachine machine;
  // A missing interface directory means no cards, not an error.
  const auto cards = GetNetworkList();
  ASSERT_TRUE(cards);
  EXPECT_TRUE(cards->empty());
}

// Vendor and product are the first two parts, except that exactly four parts shift them by one:
// 1d6b/2/3/4 gives 2 and 3, while a/b/c/d/e gives a and b. Short IDs are padded with zeros to four
// digits, and longer ones such as 12345 are not cut.
TEST(NetworkTest, UsbIdsFromProduct) {
  const struct {
    const char* product;
    const char* vendor;
    const char* id;
  } cases[] = {
      {"bda/8153/3000", "0bda", "8153"},
      // Four parts: the first is skipped.
      {"1d6b/2/3/4", "0002", "0003"},
      {"a/b/c/d/e", "000a", "000b"},
      {"12345/1/0", "12345", "0001"},
      {"//", "0000", "0000"},
  };
  for (const auto& c : cases) {
    const auto ids = UsbIds(c.product);
    ASSERT_TRUE(ids) << c.product;
    EXPECT_EQ(*ids, (std::pair<std::string, std::string>(c.vendor, c.id))) << c.product;
  }
  // Two slashes are the minimum: "//" above has three empty parts and passes, while "bda/8153" has
  // two parts and is refused.
  for (const char* bad : {"", "bda", "bda/8153"}) {
    const auto ids = UsbIds(bad);
    ASSERT_FALSE(ids) << bad;
    EXPECT_EQ(ids.error().Text(), "invalid uevent format, items < 3");
  }
}

// The name is what follows the vendor and product pair. An ID without a name succeeds with an
// empty name, whereas output without an ID is a failure. Two identical devices give the name once.
TEST(NetworkTest, NameFromLsusbOutput) {
  const struct {
    const char* output;
    const char* name;
  } cases[] = {
      {"Bus 002 Device 003: ID 0bda:8153 Realtek RTL8153\n\n", "Realtek RTL8153"},
      {"Bus 002 Device 003: ID 0bda:8153\n", ""},
      {"Bus 002 Device 003: ID 0bda:8153 \n", ""},
      {"Bus 001 Device 002: ID 0b95:1790 AX88179\nBus 001 Device 005: ID 0b95:1790 AX88179\n",
       "AX88179"},
  };
  for (const auto& c : cases) {
    const auto name = LsusbName(c.output);
    ASSERT_TRUE(name) << c.output;
    EXPECT_EQ(*name, c.name);
  }
  EXPECT_FALSE(LsusbName("Bus 002 Device 003:\n"));
}

}  // namespace
}  // namespace korvel::hardware
