// The device identifier QOVID: registered with the account server once, then kept in a
// root-owned file and handed to anyone who asks.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "helper/bind_requests.h"

namespace korvel::helper {

// The device-identifier file (through SysPath).
std::string QOVIDFilePath();

// 2021-01-01 00:00:00 at UTC+8, the epoch of the registration's time stamp.
inline constexpr std::int64_t kQOVIDEpoch = 1609430400;

// The registration's 86-byte plain text: the 16 bytes of `uuid`, '@', the seconds since
// kQOVIDEpoch as 4 big-endian bytes, '@', the 64-character hardware identifier. Fails when the
// identifier does not have 64 characters or the time is before the epoch.
Result<std::string> QOVIDPlainText(const std::array<std::uint8_t, 16>& uuid,
                                   std::chrono::system_clock::time_point now,
                                   std::string_view hardwareId);

// The plain text for a fresh random UUID and the time now, encrypted with `publicKey` (PEM).
Result<std::string> encryptQOVID(std::string_view hardwareId, std::string_view publicKey);

class QOVIDStore {
 public:
  QOVIDStore(BindRequests server, std::string filePath)
      : server_(std::move(server)), filePath_(std::move(filePath)) {}

  // The identifier file's whole content when it can be read (an empty file gives an empty
  // identifier); otherwise a new registration, written to the file before it is returned.
  // Requests that find no file wait for each other, so one registration serves them all.
  Result<std::string> LoadQOVId();
  // Whether the identifier file can be read: the device is registered. Never registers.
  bool Registered() const;

 private:
  // Registers the machine and writes the identifier file.
  Result<std::string> genQOVId();

  BindRequests server_;
  std::string filePath_;
  std::mutex registerMutex_;
};

}  // namespace korvel::helper
