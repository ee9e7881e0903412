/*
 * Checks atomic writes, directory creation, whole-file reads and moves by what they leave on disk:
 * content, permission bits and directory listings, where a leftover temporary file would show up.
 * The tests work in a temporary directory under a umask of 077, so a mode that was merely passed
 * to the creating call would come out reduced. The cross-file-system tests add a directory under
 * /dev/shm, where a rename cannot do the move and the content has to be copied.
 */
#include "common/file_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using test::ReadFile;

// The mask drops the file type and keeps the permission, set-id and sticky bits, so results
// compare with plain octal modes. If stat fails, the test is marked failed and the zeroed st gives
// 0.
mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sorted because directory_iterator promises no order. Hidden names are listed too, so a temporary
// file with a leading dot would be seen.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Sets a restrictive umask for the test's duration: the requested modes must come out exactly.
class FileUtilTest : public ::testing::Test {
 protected:
  // umask sets the new mask and returns the old one. It belongs to the whole process, so the
  // destructor has to put it back. dir_ is declared before oldMask_ and is therefore created
  // before the mask changes.
  FileUtilTest() : oldMask_(umask(077)) {}
  ~FileUtilTest() override { umask(oldMask_); }

  test::TempDir dir_;

 private:
  mode_t oldMask_;
};

TEST_F(FileUtilTest, WriteFileAtomicCreatesAndReplacesWithExactMode) {
  const fs::path path = dir_.Path() / "settings";
  struct Step {
    std::string content;
    mode_t mode;
  };
  // A shorter second content must not leave a tail of the first.
  for (const Step& step : {Step{"first, longer content\n", 0644}, Step{"second", 0600},
                           Step{std::string("\0bin\xff", 5), 0755}, Step{"", 0640}}) {
    // Each round after the first replaces the file of the round before. Since the modes differ, a
    // mode kept from the old file would show; under this umask 0644 would otherwise come out as
    // 0600.
    ASSERT_TRUE(WriteFileAtomic(path.string(), step.content, step.mode).has_value());
    EXPECT_EQ(ReadFile(path), step.content);
    EXPECT_EQ(ModeOf(path), step.mode);
  }
  EXPECT_EQ(Entries(dir_.Path()), std::vector<std::string>{"settings"});
}

TEST_F(FileUtilTest, WriteFileAtomicFailureLeavesNothingBehind) {
  const std::string missing = (dir_.Path() / "no-dir" / "file").string();
  const auto status = WriteFileAtomic(missing, "x", 0600);
  ASSERT_FALSE(status.has_value());
  EXPECT_THAT(status.error().Text(), HasSubstr(missing));
  EXPECT_THAT(status.error().Text(), HasSubstr("no such file or directory"));

  // The rename fails (the target is a directory): the temporary file must go and the target
  // stay as it was.
  const fs::path target = dir_.Path() / "occupied";
  fs::create_directory(target);
  dir_.Write("occupied/keep", "kept");
  EXPECT_FALSE(WriteFileAtomic(target.string(), "x", 0600).has_value());
  EXPECT_EQ(Entries(dir_.Path()), std::vector<std::string>{"occupied"});
  EXPECT_EQ(ReadFile(target / "keep"), "kept");
}

TEST_F(FileUtilTest, MakeDirsGivesEachNewDirectoryTheModeAndLeavesOldOnes) {
  fs::create_directories(dir_.Path() / "old");
  fs::permissions(dir_.Path() / "old", fs::perms(0700));
  const fs::path deep = dir_.Path() / "old" / "a" / "b";
  // The new directories get 0644 while the existing one has 0700, so a change to the wrong one
  // would be noticed. The second call asks for 0755 and must leave 0644 in place.
  ASSERT_TRUE(MakeDirs(deep.string(), 0644).has_value());
  EXPECT_EQ(ModeOf(deep), 0644u);
  EXPECT_EQ(ModeOf(deep.parent_path()), 0644u);
  EXPECT_EQ(ModeOf(dir_.Path() / "old"), 0700u);
  EXPECT_TRUE(MakeDirs(deep.string(), 0755).has_value()) << "an existing directory is fine";
  EXPECT_EQ(ModeOf(deep), 0644u);

  dir_.Write("file", "x");
  // A regular file in the middle of the path cannot be entered.
  auto blocked = MakeDirs((dir_.Path() / "file" / "sub").string(), 0755);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_THAT(blocked.error().Text(), HasSubstr("not a directory"));
}

TEST_F(FileUtilTest, ReadFileAllNamesThePathAndTheReason) {
  const auto file = dir_.Write("content", std::string("a\0b\n", 4));
  EXPECT_EQ(*ReadFileAll(file.string()), std::string("a\0b\n", 4));
  const std::string missing = (dir_.Path() / "missing").string();
  EXPECT_EQ(ReadFileAll(missing).error().Text(), "open " + missing + ": no such file or directory");
  // Linux lets a directory be opened for reading and fails the read itself, so the text begins
  // with "read" where the missing file gave "open".
  EXPECT_EQ(ReadFileAll(dir_.Path().string()).error().Text(),
            "read " + dir_.Path().string() + ": is a directory");
}

TEST_F(FileUtilTest, MoveFileWithinAFileSystem) {
  const auto from = dir_.Write("a", "content a");
  dir_.Write("b", "old b");
  ASSERT_TRUE(MoveFile(from.string(), (dir_.Path() / "b").string()).has_value());
  // One entry is left: the old b was replaced and a is gone.
  EXPECT_EQ(Entries(dir_.Path()), std::vector<std::string>{"b"});
  EXPECT_EQ(ReadFile(dir_.Path() / "b"), "content a");

  const std::string missing = (dir_.Path() / "missing").string();
  const auto status = MoveFile(missing, (dir_.Path() / "c").string());
  ASSERT_FALSE(status.has_value());
  EXPECT_THAT(status.error().Text(), HasSubstr("no such file or directory"));
}

// A second file system: /dev/shm is a tmpfs on Linux machines and containers alike.
class CrossFileSystemTest : public FileUtilTest {
 protected:
  // Looks for a directory on another device and skips the test if there is none. mkdtemp writes
  // the final name into the string's own buffer. Equal st_dev values would mean that a plain
  // rename works, and the copying path would go untested.
  void SetUp() override {
    std::string pattern = "/dev/shm/korvel-test-XXXXXX";
    struct stat here {};
    struct stat there {};
    if (mkdtemp(pattern.data()) == nullptr || stat(dir_.Path().c_str(), &here) != 0 ||
        stat(pattern.c_str(), &there) != 0 || here.st_dev == there.st_dev) {
      GTEST_SKIP() << "no second file system to move across";
    }
    other_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // After a skip other_ is still empty and there is nothing to remove. The error_code overload
    // keeps a failed clean-up from throwing.
    if (!other_.empty()) fs::remove_all(other_, ignored);
  }

  fs::path other_;
};

TEST_F(CrossFileSystemTest, MoveFileCopiesContentAndModeThenRemovesTheSource) {
  std::string content;
  // 2097155 bytes. The pattern repeats after 251 bytes, which fits no power-of-two block, so a
  // block copied twice or out of order would change the content.
  for (std::size_t i = 0; i < (2u << 20) + 3; ++i) content += static_cast<char>(i % 251);
  const auto from = dir_.Write("big", content);
  // The copy has to be given this mode explicitly: under the fixture's umask a newly created file
  // would have no group bits.
  ASSERT_EQ(chmod(from.c_str(), 0640), 0);
  // The target exists already, so the move has to replace it, not just create it.
  std::ofstream(other_ / "big") << "old";

  ASSERT_TRUE(MoveFile(from.string(), (other_ / "big").string()).has_value());
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(ReadFile(other_ / "big"), content);
  EXPECT_EQ(ModeOf(other_ / "big"), 0640u);
  EXPECT_EQ(Entries(other_), std::vector<std::string>{"big"});
}

TEST_F(CrossFileSystemTest, MoveFileRefusesADirectoryAndKeepsTheSource) {
  fs::create_directory(dir_.Path() / "sub");
  const auto status = MoveFile((dir_.Path() / "sub").string(), (other_ / "sub").string());
  ASSERT_FALSE(status.has_value());
  EXPECT_THAT(status.error().Text(), HasSubstr("not a regular file"));
  EXPECT_TRUE(fs::is_directory(dir_.Path() / "sub"));
  // The refusal comes without a partly made copy at the target.
  EXPECT_TRUE(Entries(other_).empty());
}

}  // namespace
}  // namespace korvel
