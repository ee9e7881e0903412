// What the targets share: a quiet logger (the program's LLVMFuzzerInitialize), and a file holding
// the input for readers that take a path. Included by one file per target program.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "common/log.h"

namespace korvel::fuzz {

// A file of this process holding `data`, rewritten on every call.
inline const std::string& InputFile(const std::uint8_t* data, std::size_t size) {
  static const std::string path = "/tmp/korvel-fuzz-input-" + std::to_string(getpid());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return path;
}

}  // namespace korvel::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  korvel::log::Logger()->set_level(spdlog::level::off);
  return 0;
}
