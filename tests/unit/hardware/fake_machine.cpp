/*
 * Builds the fake machine from a temporary directory: "root" holds its files and "bin" its
 * commands, and two environment variables direct the probes there. Command regenerates a shell
 * script from all answers given so far, so answers can be added at any time during a test. DmiJson
 * and Sha256 let tests work out expected identifiers from the same fixed values that Dmi writes.
 */
#include "fake_machine.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>

#include "hardware/kept.h"

namespace korvel::hardware::test {

namespace fs = std::filesystem;

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  // The old value is copied before setenv, which may invalidate the pointer from getenv. An unset
  // variable leaves saved_ empty, so the destructor removes the name instead of setting it to an
  // empty text.
  if (const char* old = std::getenv(name)) saved_ = old;
  ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (saved_) {
    ::setenv(name_, saved_->c_str(), 1);
  } else {
    ::unsetenv(name_);
  }
}

// dir_ is declared before both ScopedEnv members, so its path exists when they are built, and the
// environment is restored before dir_ is destroyed. The system directories stay in PATH because
// the scripts need cat.
FakeMachine::FakeMachine()
    : sysroot_("KORVEL_SYSROOT", (dir_.Path() / "root").string()),
      path_("PATH", (dir_.Path() / "bin").string() + ":/usr/bin:/bin") {
  fs::create_directories(dir_.Path() / "root");
  // These hide the real tools of the host. 127 is the status a shell gives for a command it cannot
  // find.
  for (const char* name : {"lsblk", "lspci", "lsusb"}) {
    const auto script = dir_.Write(std::string("bin/") + name,
                                   "#!/bin/sh\necho \"$0: not on this machine\" >&2\nexit 127\n");
    fs::permissions(script, fs::perms::owner_all);
  }
  ForgetKeptValues();
}

FakeMachine::~FakeMachine() { ForgetKeptValues(); }

void FakeMachine::File(const std::string& path, const std::string& content) const {
  // Plain text joining is needed because `path` is absolute: the path operator / would discard
  // "root" and leave the fake machine.
  dir_.Write("root" + path, content);
}

void FakeMachine::Directory(const std::string& path) const {
  fs::create_directories(dir_.Path() / ("root" + path));
}

void FakeMachine::Remove(const std::string& path) const {
  fs::remove_all(dir_.Path() / ("root" + path));
}

// Each output goes to its own numbered file, output0, output1 and so on, which the script prints
// with cat, so it may contain quotes or line breaks. The arguments stand in single quotes in the
// case pattern, which makes * and ? literal; they must not contain a single quote themselves.
void FakeMachine::Command(const std::string& name, const std::string& arguments,
                          const std::string& output, int exitStatus) {
  auto& answers = answers_[name];
  const std::string outputFile =
      dir_.Write("bin/output" + std::to_string(outputFiles_++), output).string();
  answers[arguments] = Answer{outputFile, exitStatus};
  std::string script = "#!/bin/sh\ncase \"$*\" in\n";
  for (const auto& [args, answer] : answers) {
    script += "'" + args + "') cat '" + answer.outputFile + "'; exit " +
              std::to_string(answer.exitStatus) + ";;\n";
  }
  script += "esac\necho \"unexpected arguments: $*\" >&2\nexit 2\n";
  fs::permissions(dir_.Write("bin/" + name, script), fs::perms::owner_all);
}

void FakeMachine::Dmi(const std::string& productName, const std::string& productFamily,
                      const std::string& productSerial, const std::string& productUUID) const {
  // Each value ends with a line feed, which the code that reads it has to remove.
  File("/sys/class/dmi/id/bios_vendor", "Firmware Works\n");
  File("/sys/class/dmi/id/bios_version", "1.0.7\n");
  File("/sys/class/dmi/id/bios_date", "03/14/2022\n");
  File("/sys/class/dmi/id/board_name", "MB-100\n");
  File("/sys/class/dmi/id/board_serial", "BS123\n");
  File("/sys/class/dmi/id/board_vendor", "Boards & Co\n");
  File("/sys/class/dmi/id/board_version", "rev 2\n");
  File("/sys/class/dmi/id/product_name", productName + "\n");
  File("/sys/class/dmi/id/product_family", productFamily + "\n");
  File("/sys/class/dmi/id/product_serial", productSerial + "\n");
  File("/sys/class/dmi/id/product_uuid", productUUID + "\n");
  File("/sys/class/dmi/id/product_version", "V1\n");
}

std::string DmiJson(const std::string& name, const std::string& family, const std::string& serial,
                    const std::string& uuid) {
  return R"({"bios_vendor":"","bios_version":"","bios_date":"","board_name":"MB-100",)"
         R"("board_serial":"BS123","board_vendor":"Boards \u0026 Co","board_version":"rev 2",)"
         R"("product_name":")" +
         name + R"(","product_family":")" + family + R"(","product_serial":")" + serial +
         R"(","product_uuid":")" + uuid + R"(","product_version":"V1")";
}

std::string Sha256(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    // The high four bits come first, so byte 0x0A becomes "0a" and the result has 64 characters.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

}  // namespace korvel::hardware::test
