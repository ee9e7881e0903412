/*
 * Provides the device identifier: returns the stored one, or registers the machine with the
 * account server and stores the answer. Registration gathers the hardware identifier, serial
 * number and host name, fetches a public key, encrypts the hardware identifier together with a
 * random UUID and the time, and posts the result. The file is the lasting state; a mutex admits
 * one registration at a time, and callers that waited read the file again first.
 */
#include "helper/qovid.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/data_record.h"
#include "common/file_util.h"
#include "common/http_call.h"
#include "common/log.h"
#include "common/rsa_key.h"
#include "common/rsa_key_request.h"
#include "common/sysroot.h"
#include "common/uuid.h"
#include "hardware/machine_id.h"
#include "helper/system_serial.h"

namespace korvel::helper {

namespace {

constexpr std::size_t kHardwareIdLength = 64;

std::string DirectoryOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

Result<std::array<std::uint8_t, 16>> NewUUIDBytes() {
  std::string text = NewUUID();
  std::erase(text, '-');
  auto bytes = HexDecode(text);
  // The usual 36-character form loses four hyphens, leaving 32 hex digits and so 16 bytes. The
  // size check also protects the copy into the fixed array.
  if (!bytes || bytes->size() != 16) return Fail("random UUID: unexpected form");
  std::array<std::uint8_t, 16> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace

std::string QOVIDFilePath() { return SysPath("/etc/korvel-korvelid-daemon/qovid"); }

Result<std::string> QOVIDPlainText(const std::array<std::uint8_t, 16>& uuid,
                                   std::chrono::system_clock::time_point now,
                                   std::string_view hardwareId) {
  if (hardwareId.size() != kHardwareIdLength) {
    return Fail("invalid hardware identifier: " + std::to_string(hardwareId.size()) +
                " characters");
  }
  const std::int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() -
      kQOVIDEpoch;
  // The difference must fit the four-byte stamp: the largest accepted value is 4294967295 seconds,
  // about 136 years after kQOVIDEpoch, and a clock set before that epoch is refused.
  if (seconds < 0 || seconds > 0xffffffffLL) return Fail("system time out of range");
  const auto stamp = static_cast<std::uint32_t>(seconds);

  std::string plain(uuid.begin(), uuid.end());
  plain += '@';
  // Writes the stamp most significant byte first: 0x01020304 becomes 01 02 03 04. The result is 16
  // + 1 + 4 + 1 + 64 = 86 bytes; UUID and stamp are raw and may themselves contain '@' or zero
  // bytes, so fields are told apart by position.
  for (int shift = 24; shift >= 0; shift -= 8) plain += static_cast<char>((stamp >> shift) & 0xff);
  plain += '@';
  plain += hardwareId;
  return plain;
}

Result<std::string> encryptQOVID(std::string_view hardwareId, std::string_view publicKey) {
  auto uuid = NewUUIDBytes();
  if (!uuid) return Fail(uuid.error());
  auto plain = QOVIDPlainText(*uuid, std::chrono::system_clock::now(), hardwareId);
  if (!plain) return plain;
  return RsaEncrypt(publicKey, *plain);
}

Result<std::string> QOVIDStore::LoadQOVId() {
  // Takes no lock once the file exists. Any read failure, not just a missing file, leads on to
  // registration.
  if (auto kept = ReadFileAll(filePath_)) return kept;
  std::lock_guard lock(registerMutex_);
  // A request that waited here finds the identifier the one before it registered.
  if (auto kept = ReadFileAll(filePath_)) return kept;
  return genQOVId();
}

bool QOVIDStore::Registered() const { return ReadFileAll(filePath_).has_value(); }

// Expects registerMutex_ to be held, as LoadQOVId does. The local values are gathered first, so a
// failure there ends the attempt before the account server is asked for a key.
Result<std::string> QOVIDStore::genQOVId() {
  auto hardwareId = hardware::GenMachineID();
  if (!hardwareId) return Fail(hardwareId.error());
  auto serial = SystemSerial();
  if (!serial) return Fail(serial.error());
  auto hostname = KernelHostname();
  if (!hostname) return Fail(hostname.error());
  auto key = DoGetRSAKeyAt(server_.AccountServer());
  if (!key) return Fail(key.error());
  auto cipher = encryptQOVID(*hardwareId, *key);
  if (!cipher) {
    KLOG_ERROR("encrypt qovid error:[{}]", cipher.error().Text());
    return Fail(cipher.error());
  }

  const nlohmann::json body{
      {"MachineID", Base64Encode(*cipher)}, {"SerialNumber", *serial}, {"Name", *hostname}};
  auto data = HTTPCall("POST", server_.AccountServer() + "/api/localbind/qovid", {}, {}, body, {});
  if (!data) {
    KLOG_ERROR("get qovid error:[{}]", data.error().Text());
    return Fail(data.error());
  }
  auto qovid = DataRecord::StringIn(*data, "QOVID");
  // An empty identifier would be kept and handed out for good; it is no registration.
  if (qovid && qovid->empty()) qovid = Fail("the server returned no QOVID");
  if (!qovid) {
    KLOG_ERROR("qovid host response error:[{}]", qovid.error().Text());
    return qovid;
  }

  if (auto made = MakeDirs(DirectoryOf(filePath_), 0755); !made) return Fail(made.error());
  // On failure the new identifier is not returned, and the next LoadQOVId that finds no readable
  // file registers again with a fresh UUID.
  if (auto written = WriteFileAtomic(filePath_, *qovid, 0600); !written) {
    KLOG_ERROR("write qovid file error:[{}]", written.error().Text());
    return Fail(written.error());
  }
  KLOG_INFO("registered the device identifier");
  return qovid;
}

}  // namespace korvel::helper
