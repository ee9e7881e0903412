// Firmware identity, CPU, memory and batteries.
#include <gtest/gtest.h>

#include "fake_machine.h"
#include "hardware/battery.h"
#include "hardware/cpu.h"
#include "hardware/dmi.h"
#include "hardware/memory.h"

namespace korvel::hardware {
namespace {

TEST(DmiTest, ReadsEachMemberFromItsTrimmedFile) {
  test::FakeMachine machine;
  machine.Dmi("Box 5", "Boxes", "SN42", "4c4c4544-0031");
  // Trimming removes the line feeds at the end but keeps the spaces, so the value is " padded "
  // with both of them.
  machine.File("/sys/class/dmi/id/board_serial", " padded \n\n");
  // One unreadable file empties its member without failing the whole read.
  machine.Remove("/sys/class/dmi/id/product_version");
  const auto dmi = GetDMI();
  ASSERT_TRUE(dmi);
  EXPECT_EQ(dmi->BiosVendor, "Firmware Works");
  EXPECT_EQ(dmi->BiosVersion, "1.0.7");
  EXPECT_EQ(dmi->BiosDate, "03/14/2022");
  EXPECT_EQ(dmi->BoardName, "MB-100");
  EXPECT_EQ(dmi->BoardSerial, " padded ");
  EXPECT_EQ(dmi->BoardVendor, "Boards & Co");
  EXPECT_EQ(dmi->BoardVersion, "rev 2");
  EXPECT_EQ(dmi->ProductName, "Box 5");
  EXPECT_EQ(dmi->ProductFamily, "Boxes");
  EXPECT_EQ(dmi->ProductSerial, "SN42");
  EXPECT_EQ(dmi->ProductUUID, "4c4c4544-0031");
  EXPECT_EQ(dmi->ProductVersion, "");
}

TEST(DmiTest, KeptOnceReadAndReadAgainAfterAFailure) {
  test::FakeMachine machine;
  const auto none = GetDMI();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "get dmi failure");

  // A single readable file is enough for success. That success is then kept, so the other members
  // stay empty even if their files appeared later.
  machine.File("/sys/class/dmi/id/product_name", "First\n");
  ASSERT_TRUE(GetDMI());
  EXPECT_EQ(GetDMI()->ProductName, "First");
  machine.File("/sys/class/dmi/id/product_name", "Second\n");
  EXPECT_EQ(GetDMI()->ProductName, "First");
}

// The rejected words are compared whole and without regard to case: UnKnown is refused, but
// unknown-1 is a valid serial.
TEST(DmiTest, ValidityRejectsOnlyEmptyAndNullWords) {
  DMI good;
  good.ProductName = "Box";
  good.ProductFamily = "Boxes";
  good.ProductSerial = "SN1";
  good.ProductUUID = "uuid";
  EXPECT_TRUE(IsValid(good));
  const struct {
    // A pointer to member lets each row name the field it changes.
    std::string DMI::*member;
    const char* value;
    bool valid;
  } cases[] = {
      {&DMI::ProductSerial, "To be filled by O.E.M.", true},
      {&DMI::ProductSerial, "Default string", true},
      {&DMI::ProductSerial, "unknown-1", true},
      {&DMI::ProductSerial, "", false},
      {&DMI::ProductSerial, "UnKnown", false},
      {&DMI::ProductUUID, "NONE", false},
      {&DMI::ProductFamily, "null", false},
      {&DMI::ProductName, "Null", false},
      {&DMI::ProductName, "", false},
      // Only the four product members count.
      {&DMI::BoardSerial, "", true},
      {&DMI::ProductVersion, "none", true},
      {&DMI::BiosVendor, "unknown", true},
  };
  for (const auto& c : cases) {
    // Every case starts from a fresh copy of the valid record, so just one member decides the
    // result.
    DMI dmi = good;
    dmi.*c.member = c.value;
    EXPECT_EQ(IsValid(dmi), c.valid) << c.value;
  }
}

// The layouts are tried in turn: model name with cpu cores, cpu model with cpus detected, cpu
// model with processor numbers, and Processor with processor numbers. Where processors are
// numbered, the count is the last number plus one, not the number of lines: the final case has a
// single line with 5 and gives 6.
TEST(CpuTest, EachCpuinfoLayout) {
  const struct {
    const char* cpuinfo;
    CPU want;
  } cases[] = {
      {"processor\t: 0\nmodel name\t: Fast Chip 9\ncpu cores\t: 8\n\nprocessor\t: 1\n"
       "model name\t: Fast Chip 9\ncpu cores\t: 8\n",
       {"Fast Chip 9", 8}},
      {"system type\t\t: Loongson\nprocessor\t\t: 0\ncpu model\t\t: Loong-3A4000 V0.1\n"
       "cpus detected\t: 4\n",
       {"Loong-3A4000 V0.1", 4}},
      {"processor\t: 0\ncpu model\t: Mips 74K\nprocessor\t: 1\nprocessor\t: 2\n", {"Mips 74K", 3}},
      {"Processor\t: ARMv7 rev 4\nprocessor\t: 0\nprocessor\t: 1\nprocessor\t: 2\n"
       "processor\t: 3\nHardware\t: Board\n",
       {"ARMv7 rev 4", 4}},
      // A count that is not a number fails its attempt; the next layout is tried.
      {"model name\t: Odd\ncpu cores\t: many\ncpu model\t: Odd Too\nprocessor\t: 5\n",
       {"Odd Too", 6}},
  };
  for (const auto& c : cases) {
    // NewCPU keeps its first success, so each case needs its own FakeMachine to begin without a
    // kept value.
    test::FakeMachine machine;
    machine.File("/proc/cpuinfo", c.cpuinfo);
    const auto cpu = NewCPU();
    ASSERT_TRUE(cpu) << c.cpuinfo;
    EXPECT_EQ(*cpu, c.want) << c.cpuinfo;
  }
}

TEST(CpuTest, FailsWhenNoLayoutFitsAndKeepsASuccess) {
  test::FakeMachine machine;
  // A processor number is present, but no key that gives a name, so no layout is complete.
  machine.File("/proc/cpuinfo", "vendor_id\t: x\nprocessor\t: 0\n");
  const auto none = NewCPU();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "not found all keys");

  // A failure is not kept, so this call reads the new file. The one after it must still return two
  // cores although the file then says four.
  machine.File("/proc/cpuinfo", "model name\t: Chip\ncpu cores\t: 2\n");
  EXPECT_EQ(NewCPU().value_or(CPU{}), (CPU{"Chip", 2}));
  machine.File("/proc/cpuinfo", "model name\t: Other\ncpu cores\t: 4\n");
  EXPECT_EQ(NewCPU().value_or(CPU{}), (CPU{"Chip", 2}));
}

// An empty want means that the call must fail. The unit may be missing, but the number must parse
// and the MemTotal line must exist.
TEST(MemoryTest, MemTotalInKiB) {
  const struct {
    const char* meminfo;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"MemTotal:       16318480 kB\nMemFree:         1000 kB\n", 16318480},
      {"MemFree: 1 kB\nMemTotal: 2048\n", 2048},
      {"MemTotal:       lots kB\n", std::nullopt},
      {"MemFree:         1000 kB\n", std::nullopt},
  };
  for (const auto& c : cases) {
    test::FakeMachine machine;
    machine.File("/proc/meminfo", c.meminfo);
    const auto list = GetMemoryList();
    ASSERT_EQ(list.has_value(), c.want.has_value()) << c.meminfo;
    // For the failing cases both sides are empty by now, and there is no list to look into.
    if (!list) continue;
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front().Capacity, *c.want);
  }
}

TEST(BatteryTest, OnlyBatterySuppliesInNameOrder) {
  test::FakeMachine machine;
  machine.File("/sys/class/power_supply/BAT1/type", "Battery\n");
  // BAT1 is written before BAT0, yet the result is expected in name order. Its model name holds a
  // second "=" and is dropped, and its design charge is not a number.
  machine.File("/sys/class/power_supply/BAT1/uevent",
               "POWER_SUPPLY_NAME=BAT1\nPOWER_SUPPLY_MODEL_NAME=Cell=X\n"
               "POWER_SUPPLY_CHARGE_FULL_DESIGN=oops\nPOWER_SUPPLY_CHARGE_NOW=12\n");
  machine.File("/sys/class/power_supply/BAT0/type", "Battery\n");
  // The serial keeps its leading space, because values are not trimmed. The last line has no "="
  // and is skipped.
  machine.File("/sys/class/power_supply/BAT0/uevent",
               "POWER_SUPPLY_NAME=BAT0\nPOWER_SUPPLY_MODEL_NAME=5B10\n"
               "POWER_SUPPLY_MANUFACTURER=Cells Inc\nPOWER_SUPPLY_SERIAL_NUMBER= 123\n"
               "POWER_SUPPLY_TECHNOLOGY=Li-poly\nPOWER_SUPPLY_CHARGE_FULL_DESIGN=4400000\n"
               "POWER_SUPPLY_CHARGE_NOW=3000000\nnot a pair\n");
  machine.File("/sys/class/power_supply/AC/type", "Mains\n");
  machine.File("/sys/class/power_supply/AC/uevent", "POWER_SUPPLY_NAME=AC\n");
  // The trailing space keeps this from equalling Battery. It has no uevent file either, so taking
  // it for a battery would fail the whole list.
  machine.File("/sys/class/power_supply/hid-mouse/type", "Battery \n");

  const auto batteries = GetBatteryList();
  ASSERT_TRUE(batteries);
  const std::vector<Battery> want{
      {"BAT0", "5B10", "Cells Inc", " 123", "Li-poly", 4400000, 3000000},
      // A line with a second "=" is skipped; a count that does not parse is 0.
      {"BAT1", "", "", "", "", 0, 12},
  };
  EXPECT_EQ(*batteries, want);

  // Once the type file says Battery, a missing uevent fails the list instead of leaving that
  // battery out.
  machine.Remove("/sys/class/power_supply/BAT1/uevent");
  EXPECT_FALSE(GetBatteryList());
  // Unlike the network interfaces, a missing power supply directory is a failure and not an empty
  // list.
  machine.Remove("/sys/class/power_supply");
  EXPECT_FALSE(GetBatteryList());
}

}  // namespace
}  // namespace korvel::hardware
