// A directory under TMPDIR (or /tmp) removed with everything in it when the object goes away.
#pragma once

#include <filesystem>
#include <string>

namespace korvel::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // Writes `content` to the relative path `name`, creating parent directories.
  std::filesystem::path Write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// The build directory of the running test (for build/bin/ programs).
std::filesystem::path BuildDir();

}  // namespace korvel::test
