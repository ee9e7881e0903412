/*
 * Feeds lsblk JSON to ParseDiskList and checks the disks that come out, then runs GetDiskList
 * against a scripted lsblk. Only top-level devices become disks; their children matter for two
 * derived values, whether the root file system is mounted and the serial used when the device has
 * none. The last test needs its FakeMachine before the first call, since that puts the scripted
 * lsblk into PATH.
 */
#include "hardware/disk.h"

#include <gtest/gtest.h>

#include "fake_machine.h"

namespace korvel::hardware {
namespace {

// Sizes are read leniently: the string "1073741312" and the number 4.5e3 count as 1073741312 and
// 4500, while "big" and true give 0 without failing the parse. Absent or null texts become empty,
// and the padding of the vendor is kept. vda has no children, so its own mountpoint decides.
TEST(DiskTest, TopLevelDevicesBecomeDisks) {
  const auto disks = ParseDiskList(R"({"blockdevices":[
    {"name":"sda","serial":"S1","type":"disk","size":500107862016,"vendor":"ATA     ",
     "model":"Fast SSD","mountpoint":null,"uuid":null,"children":[
       {"name":"sda1","serial":null,"type":"part","size":536870912,"vendor":null,"model":null,
        "mountpoint":"/boot/efi","uuid":"AB-CD"},
       {"name":"sda2","serial":null,"type":"part","size":499570991104,"vendor":null,
        "model":null,"mountpoint":"/","uuid":"1111"}]},
    {"name":"sr0","serial":"S2","type":"rom","size":"1073741312","vendor":"V","model":"DVD",
     "mountpoint":null,"uuid":null},
    {"name":"loop0","type":"loop","size":4.5e3,"mountpoint":"/snap/x"},
    {"name":"zram0","type":"disk","size":"big","mountpoint":"[SWAP]"},
    {"name":"vda","type":"disk","size":true,"mountpoint":"/","extra":{"ignored":1}}
  ]})");
  ASSERT_TRUE(disks) << disks.error().Text();
  const std::vector<Disk> want{
      {"sda", "Fast SSD", "S1", "ATA     ", 500107862016, true},
      {"sr0", "DVD", "S2", "V", 1073741312, false},
      {"loop0", "", "", "", 4500, false},
      {"zram0", "", "", "", 0, false},
      {"vda", "", "", "", 0, true},
  };
  EXPECT_EQ(*disks, want);
  EXPECT_EQ(DiskListJson({want[0], want[3]}),
            R"([{"Name":"sda","Model":"Fast SSD","Serial":"S1","Vendor":"ATA     ",)"
            R"("Size":500107862016,"RootMounted":true},)"
            R"({"Name":"zram0","Model":"","Serial":"","Vendor":"","Size":0,"RootMounted":false}])");
  // An empty list is rendered as null, not as [].
  EXPECT_EQ(DiskListJson({}), "null");
}

// The children are searched in order, and the first one that has children of its own ends the
// search with whatever its subtree yields. A "/" found before that point still counts, and an
// empty children array does not end the search. The mountpoint must be exactly "/".
TEST(DiskTest, RootSearchStopsAtTheFirstChildWithChildren) {
  const struct {
    const char* children;
    bool rootMounted;
  } cases[] = {
      {R"([{"mountpoint":"/"}])", true},
      {R"([{"mountpoint":"/boot"},{"mountpoint":"/"}])", true},
      {R"([{"mountpoint":"/boot"},{"children":[{"mountpoint":"/home"},{"mountpoint":"/"}]}])",
       true},
      // The first partition holds a volume without the root file system; the second partition,
      // mounted at "/", is never looked at.
      {R"([{"children":[{"mountpoint":"/home"}]},{"mountpoint":"/"}])", false},
      {R"([{"mountpoint":"/"},{"children":[{"mountpoint":"/home"}]}])", true},
      {R"([{"children":[]},{"mountpoint":"/"}])", true},
      {R"([{"children":[{"children":[{"mountpoint":"/"}]}]}])", true},
      {R"([{"mountpoint":"/root"},{"mountpoint":" /"}])", false},
      {R"([])", false},
  };
  for (const auto& c : cases) {
    const std::string output =
        std::string(R"({"blockdevices":[{"name":"sda","serial":"S","children":)") + c.children +
        "}]}";
    const auto disks = ParseDiskList(output);
    ASSERT_TRUE(disks) << c.children;
    ASSERT_EQ(disks->size(), 1u);
    EXPECT_EQ(disks->front().RootMounted, c.rootMounted) << c.children;
  }
}

// The UUIDs of the direct children are joined with "+" and hashed; p2 has none and is skipped, and
// the nested "deep" is not used. With no UUID to join the serial stays empty, instead of becoming
// the hash of an empty text.
TEST(DiskTest, DiskWithoutSerialHashesItsPartitionsUuids) {
  const auto disks = ParseDiskList(R"({"blockdevices":[
    {"name":"nvme0n1","serial":"","children":[
      {"name":"p1","uuid":"7A1B-22C3"},{"name":"p2","uuid":null},
      {"name":"p3","uuid":"0f3c9e2a-1d2b","children":[{"name":"lv","uuid":"deep"}]}]},
    {"name":"sdb","serial":null,"children":[{"name":"sdb1","uuid":""}]},
    {"name":"sdc"}
  ]})");
  ASSERT_TRUE(disks);
  ASSERT_EQ(disks->size(), 3u);
  EXPECT_EQ((*disks)[0].Serial, test::Sha256("7A1B-22C3+0f3c9e2a-1d2b"));
  EXPECT_EQ((*disks)[1].Serial, "");
  EXPECT_EQ((*disks)[2].Serial, "");
}

// A member of the wrong type fails the whole list, even deep in a child. A missing or null
// blockdevices is different: it means a machine without disks.
TEST(DiskTest, UnusableOutputFails) {
  for (const char* output :
       {"", "lsblk: not found", "[]", R"({"blockdevices":{}})", R"({"blockdevices":[{"name":5}]})",
        R"({"blockdevices":[{"name":"a","children":[{"uuid":1}]}]})",
        R"({"blockdevices":[{"name":"a","children":"none"}]})"}) {
    EXPECT_FALSE(ParseDiskList(output)) << output;
  }
  for (const char* output : {"{}", R"({"blockdevices":null})", R"({"blockdevices":[]})"}) {
    const auto disks = ParseDiskList(output);
    ASSERT_TRUE(disks) << output;
    EXPECT_TRUE(disks->empty());
  }
}

TEST(DiskTest, RunsLsblkWithItsColumns) {
  test::FakeMachine machine;
  // No answer has been added yet, so lsblk exits 127.
  EXPECT_FALSE(GetDiskList());

  // The script answers only this exact argument string, so a changed column or order in
  // GetDiskList makes the test fail.
  machine.Command("lsblk", "-J -bno NAME,SERIAL,TYPE,SIZE,VENDOR,MODEL,MOUNTPOINT,UUID",
                  R"({"blockdevices":[{"name":"sda","serial":"S","mountpoint":"/"}]})");
  const auto disks = GetDiskList();
  ASSERT_TRUE(disks) << disks.error().Text();
  EXPECT_EQ(*disks, (std::vector<Disk>{{"sda", "", "S", "", 0, true}}));

  // Replaces the earlier answer. The output is valid JSON, so only exit status 1 can cause the
  // failure.
  machine.Command("lsblk", "-J -bno NAME,SERIAL,TYPE,SIZE,VENDOR,MODEL,MOUNTPOINT,UUID",
                  R"({"blockdevices":[]})", 1);
  EXPECT_FALSE(GetDiskList());
}

}  // namespace
}  // namespace korvel::hardware
