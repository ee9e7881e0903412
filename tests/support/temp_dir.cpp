/*
 * Gives each test a uniquely named directory and locates the build tree; for both, an environment
 * variable that is set but empty counts as unset.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace korvel::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp replaces the six X characters in place, hence a writable string.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/korvel-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code, a failed removal cannot throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::Write(const std::string& name, const std::string& content) const {
  const auto file = path_ / name;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  return file;
}

std::filesystem::path BuildDir() {
  const char* dir = std::getenv("KORVEL_BUILD_DIR");
  return dir && *dir ? std::filesystem::path(dir)
                     : std::filesystem::path(KORVEL_SOURCE_DIR) / "build";
}

}  // namespace korvel::test
