/*
 * Fills a FakeMachine with the files and command outputs a probe would find, calls GetHardware,
 * and compares the assembled record with values worked out by hand. The fake has to be filled
 * before the call, because the probes read from it while the record is built. One test gives the
 * probes answers, one makes several of them fail, and one leaves the machine without an
 * identifier. The last test needs no machine: it builds a record directly and checks the text that
 * Bytes writes.
 */
#include "hardware/hardware.h"

#include <gtest/gtest.h>

#include "fake_machine.h"
#include "hardware/record_json.h"

namespace korvel::hardware {
namespace {

TEST(HardwareTest, AssemblesTheRecord) {
  test::FakeMachine machine;
  machine.File("/etc/korvel-version", "[Release]\nVersion=20\nType=Professional\n");
  machine.File("/etc/hostname", "desk-7\n");
  machine.File("/proc/cpuinfo", "model name\t: Chip 9\ncpu cores\t: 4\n");
  machine.File("/proc/meminfo", "MemTotal:       16318480 kB\n");
  machine.Dmi("Box", "Boxes", "SN1", "uuid-1");
  machine.File("/sys/class/net/enp3s0/device/uevent",
               "PCI_ID=10EC:8168\nPCI_SUBSYS_ID=1043:8677\nPCI_SLOT_NAME=0000:03:00.0\n");
  machine.File("/sys/class/net/enp3s0/address", "aa:bb:cc:dd:ee:01\n");
  machine.Command("lspci", "-vmm -s 0000:03:00.0", "Vendor:\tRealtek\nDevice:\tRTL8168\n");
  // One size is a JSON number and the other is quoted text, so the disk probe has to accept both
  // forms.
  machine.Command("lsblk", "-J -bno NAME,SERIAL,TYPE,SIZE,VENDOR,MODEL,MOUNTPOINT,UUID",
                  R"({"blockdevices":[{"name":"sda","serial":"S1","size":1000000,
                      "model":"SSD","vendor":"ATA","mountpoint":"/"},
                     {"name":"sdb","serial":"S2","size":"2047"}]})");
  machine.File("/sys/class/power_supply/BAT0/type", "Battery\n");
  // Without this uevent file the battery list fails, and Laptop would stay false although the type
  // file names a battery.
  machine.File("/sys/class/power_supply/BAT0/uevent", "POWER_SUPPLY_NAME=BAT0\n");

  const auto hardware = GetHardware();
  ASSERT_TRUE(hardware) << hardware.error().Text();
  EXPECT_EQ(hardware->OS, "Korvel Professional 20");
  EXPECT_EQ(hardware->Hostname, "desk-7");
  EXPECT_EQ(hardware->Username, "");
  EXPECT_EQ(hardware->CPU, "Chip 9");
  EXPECT_EQ(hardware->Memory, 16318480);
  // Sizes are summed in bytes before the division: 1002047 / 1024 gives 978, whereas dividing each
  // disk first would give 976 + 1 = 977.
  EXPECT_EQ(hardware->DiskTotal, (1000000 + 2047) / 1024);
  EXPECT_TRUE(hardware->Laptop);
  EXPECT_EQ(hardware->NetworkCardList,
            R"([{"Name":"Realtek RTL8168","Vendor":"10EC","Product":"8168","Slot":"pci",)"
            R"("Address":"aa:bb:cc:dd:ee:01","IP":"0.0.0.0"}])");
  EXPECT_EQ(hardware->DiskList,
            R"([{"Name":"sda","Model":"SSD","Serial":"S1","Vendor":"ATA","Size":1000000,)"
            R"("RootMounted":true},{"Name":"sdb","Model":"","Serial":"S2","Vendor":"",)"
            R"("Size":2047,"RootMounted":false}])");
  EXPECT_EQ(hardware->DMI.BiosVendor, "Firmware Works");
  EXPECT_EQ(hardware->DMI.ProductUUID, "uuid-1");
  // DmiJson leaves its object open so that further members can follow. Valid firmware identity
  // adds none, so only the closing brace is appended.
  EXPECT_EQ(hardware->ID, test::Sha256(test::DmiJson("Box", "Boxes", "SN1", "uuid-1") + "}"));
}

TEST(HardwareTest, FailedProbesOnlyEmptyTheirParts) {
  test::FakeMachine machine;
  machine.File("/proc/meminfo", "MemTotal: many kB\n");
  // A device with neither a PCI slot nor a USB product fails the whole card list, not just its own
  // entry.
  machine.File("/sys/class/net/eth0/device/uevent", "DRIVER=stmmac\n");
  machine.File("/sys/class/power_supply/BAT0/type", "Battery\n");  // without uevent
  machine.File("/etc/machine-id", "4f1c\n");

  const auto hardware = GetHardware();
  ASSERT_TRUE(hardware) << hardware.error().Text();
  Hardware want;
  // In the raw string, \n is a backslash and a letter: the JSON escape of the line feed that is
  // kept from the machine-id file.
  want.ID = test::Sha256(R"({"ID":"4f1c\n"})");
  EXPECT_EQ(*hardware, want);
  // The comparison with a default record would pass whatever the defaults were, so the literal
  // text is pinned here.
  EXPECT_EQ(hardware->NetworkCardList, "null");
  EXPECT_EQ(hardware->DiskList, "null");
}

TEST(HardwareTest, FailsWithoutAnIdentifier) {
  test::FakeMachine machine;
  // A hostname alone does not identify a machine, so the whole call fails instead of returning a
  // record with an empty ID.
  machine.File("/etc/hostname", "desk-7\n");
  const auto hardware = GetHardware();
  ASSERT_FALSE(hardware);
  EXPECT_NE(hardware.error().Text().find("machine-id"), std::string::npos);
}

TEST(HardwareTest, BytesWritesTheRecordAsJson) {
  Hardware hardware;
  hardware.ID = "ab12";
  hardware.Hostname = "desk-7";
  hardware.Username = "ann";
  hardware.OS = "Korvel 20";
  hardware.CPU = "Chip <9>";
  hardware.Laptop = true;
  hardware.Memory = 16318480;
  hardware.DiskTotal = -1;
  // The card list is held as finished JSON text, and Bytes writes it as a string with escaped
  // quotes, not as a nested array.
  hardware.NetworkCardList = R"([{"Name":"x"}])";
  hardware.DMI.BiosVendor = "FW";
  hardware.DMI.ProductVersion = "V1";
  EXPECT_EQ(Bytes(hardware),
            R"({"id":"ab12","hostname":"desk-7","username":"ann","os":"Korvel 20",)"
            R"("cpu":"Chip \u003c9\u003e","laptop":true,"memory":16318480,"disk_total":-1,)"
            R"("network_cards":"[{\"Name\":\"x\"}]","disk_list":"null","dmi":{"bios_vendor":"FW",)"
            R"("bios_version":"","bios_date":"","board_name":"","board_serial":"",)"
            R"("board_vendor":"","board_version":"","product_name":"","product_family":"",)"
            R"("product_serial":"","product_uuid":"","product_version":"V1"}})");
}

}  // namespace
}  // namespace korvel::hardware
