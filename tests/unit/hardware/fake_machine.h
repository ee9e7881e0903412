// A machine described by files under a temporary KORVEL_SYSROOT and by stand-ins for lsblk, lspci
// and lsusb placed first in PATH. Kept probe values are forgotten on entry and on exit, so each
// test sees only its own machine.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace korvel::hardware::test {

// Sets an environment variable for the life of the object, then restores the earlier value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

class FakeMachine {
 public:
  FakeMachine();
  ~FakeMachine();

  // Writes `content` at the absolute path `path` of the fake machine.
  void File(const std::string& path, const std::string& content) const;
  void Directory(const std::string& path) const;
  void Remove(const std::string& path) const;

  // Adds an answer of the command `name`: called with exactly the arguments `arguments` (joined
  // with spaces) it prints `output` and exits with `exitStatus`; a later answer for the same
  // arguments replaces an earlier one. Called otherwise it complains and exits 2. Without answers,
  // each of lsblk, lspci and lsusb exits 127.
  void Command(const std::string& name, const std::string& arguments, const std::string& output,
               int exitStatus = 0);

  // The twelve DMI files; product members given, the BIOS members and the board fixed.
  void Dmi(const std::string& productName, const std::string& productFamily,
           const std::string& productSerial, const std::string& productUUID) const;

 private:
  struct Answer {
    std::string outputFile;
    int exitStatus;
  };

  korvel::test::TempDir dir_;
  std::map<std::string, std::map<std::string, Answer>> answers_;
  int outputFiles_ = 0;
  ScopedEnv sysroot_;
  ScopedEnv path_;
};

// The members written by FakeMachine::Dmi, BIOS members emptied, rendered the way the identifier
// hashes them, without the closing brace. The arguments are given already escaped.
std::string DmiJson(const std::string& name, const std::string& family, const std::string& serial,
                    const std::string& uuid);

// SHA-256 of `text` in lower-case hexadecimal, computed here independently of the library.
std::string Sha256(const std::string& text);

}  // namespace korvel::hardware::test
