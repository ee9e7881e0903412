// The hardware identifier from each of its four sources. Expected values are the SHA-256 of JSON
// texts written out by hand here.
#include "hardware/machine_id.h"

#include <gtest/gtest.h>

#include "fake_machine.h"

namespace korvel::hardware {
namespace {

// This has to equal the argument text the disk probe passes to lsblk, or the answer registered
// under it is not the one the probe gets.
constexpr const char* kLsblkColumns = "-J -bno NAME,SERIAL,TYPE,SIZE,VENDOR,MODEL,MOUNTPOINT,UUID";

// The object is left open so that a test can append the members of the source it expects, then the
// closing brace. Member order is part of the hashed text.
constexpr const char* kEmptyDmiJson =
    R"({"bios_vendor":"","bios_version":"","bios_date":"","board_name":"","board_serial":"",)"
    R"("board_vendor":"","board_version":"","product_name":"","product_family":"",)"
    R"("product_serial":"","product_uuid":"","product_version":"")";

// One PCI and one USB card, listed in the opposite order of their sorted IDs and addresses.
void TwoCards(test::FakeMachine& machine) {
  // The IDs are expected later in the case they have here, so 10EC stays in upper case.
  machine.File("/sys/class/net/enp3s0/device/uevent",
               "PCI_ID=10EC:8168\nPCI_SUBSYS_ID=1043:8677\nPCI_SLOT_NAME=0000:03:00.0\n");
  machine.File("/sys/class/net/enp3s0/address", "aa:bb:cc:dd:ee:01\n");
  machine.Command("lspci", "-vmm -s 0000:03:00.0", "Vendor:\tRealtek\nDevice:\tRTL8168\n");
  // The vendor bda is padded to four digits, so the lsusb answer below must be registered for
  // 0bda:8153.
  machine.File("/sys/class/net/enx00e04c/device/uevent", "PRODUCT=bda/8153/3000\n");
  machine.File("/sys/class/net/enx00e04c/address", "00:e0:4c:68:00:02\n");
  machine.Command("lsusb", "-d 0bda:8153", "Bus 002 Device 003: ID 0bda:8153 Realtek USB\n");
}

TEST(MachineIdTest, ValidDmiIgnoresBiosDisksAndCards) {
  // DmiJson receives the product name already in its escaped form, while the fake machine below
  // gets the plain characters.
  const std::string want = test::Sha256(test::DmiJson(R"(Box \u003c5\u003e \"Pro\")", "Boxes",
                                                      "To be filled by O.E.M.", "4c4c4544-0031") +
                                        "}");
  {
    test::FakeMachine machine;
    // A vendor's placeholder serial still counts as valid firmware identity.
    machine.Dmi("Box <5> \"Pro\"", "Boxes", "To be filled by O.E.M.", "4c4c4544-0031");
    EXPECT_EQ(GenMachineID().value_or("<error>"), want);
  }
  {
    test::FakeMachine machine;
    machine.Dmi("Box <5> \"Pro\"", "Boxes", "To be filled by O.E.M.", "4c4c4544-0031");
    // Different BIOS values and every later source are present on this machine, yet the hash must
    // equal that of the bare one. An identifier that took in any of them would change after a
    // firmware update or a swapped disk.
    machine.File("/sys/class/dmi/id/bios_version", "2.0.0\n");
    machine.File("/sys/class/dmi/id/bios_date", "01/01/2024\n");
    machine.Remove("/sys/class/dmi/id/bios_vendor");
    machine.Command("lsblk", kLsblkColumns,
                    R"({"blockdevices":[{"name":"sda","serial":"S1","mountpoint":"/"}]})");
    TwoCards(machine);
    machine.File("/proc/cpuinfo", "model name\t: Chip\ncpu cores\t: 2\n");
    machine.File("/etc/machine-id", "0123\n");
    EXPECT_EQ(GenMachineID().value_or("<error>"), want);
  }
}

TEST(MachineIdTest, KeptForTheLifeOfTheProcess) {
  test::FakeMachine machine;
  machine.Dmi("Box", "Boxes", "SN1", "uuid-1");
  const auto first = GenMachineID();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, test::Sha256(test::DmiJson("Box", "Boxes", "SN1", "uuid-1") + "}"));
  // Both the serial and the UUID change, so computing the identifier afresh from these files would
  // give another hash.
  machine.Dmi("Box", "Boxes", "SN2", "uuid-2");
  EXPECT_EQ(GenMachineID().value_or("<error>"), *first);
}

TEST(MachineIdTest, InvalidDmiFallsToTheRootDisksSerial) {
  test::FakeMachine machine;
  // The UUID None makes the firmware identity invalid, but its members still open the hashed text,
  // with the disk serial added behind them.
  machine.Dmi("Box", "Boxes", "SN1", "None");
  // The root disk is the one with a partition mounted at "/". sda holds only /data and is passed
  // over, nvme0n1 matches through its second child, and sdb comes too late although it is mounted
  // at "/" itself.
  machine.Command("lsblk", kLsblkColumns, R"({"blockdevices":[
      {"name":"sda","serial":"DATA-1","children":[{"name":"sda1","mountpoint":"/data"}]},
      {"name":"nvme0n1","serial":"NVME-\"7\"","children":[
        {"name":"p1","mountpoint":"/boot/efi"},{"name":"p2","mountpoint":"/"}]},
      {"name":"sdb","serial":"LATER","mountpoint":"/"}]})");
  EXPECT_EQ(GenMachineID().value_or("<error>"),
            test::Sha256(test::DmiJson("Box", "Boxes", "SN1", "None") +
                         R"(,"DiskSerial":"NVME-\"7\""})"));
}

TEST(MachineIdTest, RootDiskWithoutSerialUsesItsPartitionsUuids) {
  test::FakeMachine machine;  // no firmware identity at all
  // The serial is null, so the partitions' UUIDs stand in for it. vda1 counts although it has no
  // mount point, and vda2 has no UUID to give.
  machine.Command("lsblk", kLsblkColumns, R"({"blockdevices":[{"name":"vda","serial":null,
      "children":[{"name":"vda1","uuid":"7A1B-22C3"},{"name":"vda2","uuid":null},
                  {"name":"vda3","uuid":"0f3c9e2a","mountpoint":"/"}]}]})");
  // The UUIDs are joined with "+" in listed order and then hashed. The null one leaves no empty
  // item, so there is a single "+" between the other two.
  const std::string diskSerial = test::Sha256("7A1B-22C3+0f3c9e2a");
  EXPECT_EQ(GenMachineID().value_or("<error>"),
            test::Sha256(std::string(kEmptyDmiJson) + R"(,"DiskSerial":")" + diskSerial + "\"}"));
}

TEST(MachineIdTest, CpuAndSortedCardLists) {
  test::FakeMachine machine;
  // The serial null is one of the words that make firmware identity invalid, so the disk is tried
  // next.
  machine.Dmi("Box", "Boxes", "null", "uuid-1");
  // A root disk without any serial does not identify the machine.
  machine.Command("lsblk", kLsblkColumns,
                  R"({"blockdevices":[{"name":"mmcblk0","serial":"","mountpoint":"/"}]})");
  machine.File("/proc/cpuinfo", "model name\t: Chip \"X\" 9\ncpu cores\t: 4\n");
  TwoCards(machine);
  // Each list is sorted by itself, which makes the result independent of the order in which
  // interfaces are found. The core count is not part of the text; only the CPU's name is.
  EXPECT_EQ(GenMachineID().value_or("<error>"),
            test::Sha256(test::DmiJson("Box", "Boxes", "null", "uuid-1") +
                         R"(,"CPU":"Chip \"X\" 9","ProductList":["8153","8168"],)"
                         R"("VendorList":["0bda","10EC"],)"
                         R"("AddressList":["00:e0:4c:68:00:02","aa:bb:cc:dd:ee:01"]})"));
}

TEST(MachineIdTest, NoCardsWritesNullLists) {
  test::FakeMachine machine;
  machine.File("/proc/cpuinfo", "model name\t: Chip\ncpu cores\t: 4\n");
  machine.File("/sys/class/net/br0/address", "02:42:00:00:00:03\n");
  // This directory marks br0 as virtual, so it is skipped. Without it, an interface that has no
  // uevent file would fail the card list, and this source with it.
  machine.Directory("/sys/devices/virtual/net/br0");
  EXPECT_EQ(GenMachineID().value_or("<error>"),
            test::Sha256(std::string(kEmptyDmiJson) +
                         R"(,"CPU":"Chip","ProductList":null,"VendorList":null,)"
                         R"("AddressList":null})"));
}

TEST(MachineIdTest, FallsToMachineIdFileWithItsLineFeed) {
  // The text holds the ID alone: firmware members are not carried into this last source, even
  // where some could be read.
  const std::string want = test::Sha256(R"({"ID":"4f1c0e2d9b8a\n"})");
  {
    // A built-in network device without PCI slot or USB product fails the card list.
    test::FakeMachine machine;
    // Each earlier source is closed in turn: an empty UUID here, a failing lsblk next, then a card
    // that cannot be described. The CPU is readable, so the card list alone rules out the third
    // source.
    machine.Dmi("Box", "Boxes", "SN1", "");
    machine.Command("lsblk", kLsblkColumns, "", 1);
    machine.File("/proc/cpuinfo", "model name\t: Chip\ncpu cores\t: 4\n");
    machine.File("/sys/class/net/eth0/device/uevent", "DRIVER=stmmac\nOF_NAME=ethernet\n");
    machine.File("/etc/machine-id", "4f1c0e2d9b8a\n");
    EXPECT_EQ(GenMachineID().value_or("<error>"), want);
  }
  {
    // No CPU description.
    test::FakeMachine machine;
    // With no cpuinfo the CPU source fails, although a machine without any cards would otherwise
    // be acceptable to it.
    machine.File("/etc/machine-id", "4f1c0e2d9b8a\n");
    EXPECT_EQ(GenMachineID().value_or("<error>"), want);
  }
}

TEST(MachineIdTest, NoSourceFailsAndKeepsNothing) {
  test::FakeMachine machine;
  const auto none = GenMachineID();
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Text().find("/etc/machine-id"), std::string::npos);

  // The earlier failure was not kept, so this call reads the sources again. The file has no final
  // line feed, and none is added to the hashed text.
  machine.File("/etc/machine-id", "abc");
  EXPECT_EQ(GenMachineID().value_or("<error>"), test::Sha256(R"({"ID":"abc"})"));
}

TEST(MachineIdTest, Sha256SumOfNothingIsEmpty) {
  // Empty input gives an empty string, not the SHA-256 digest of zero bytes.
  EXPECT_EQ(SHA256Sum(""), "");
  EXPECT_EQ(SHA256Sum("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace korvel::hardware
