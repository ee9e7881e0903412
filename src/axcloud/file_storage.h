// Files of white-listed applications in the user's application cloud: the D-Bus methods Upload,
// Download, Delete, Metadata and Empty. The server keeps the metadata and hands out pre-signed
// addresses; the content moves between the local disk and the object store here, streamed.
// Downloads land in the per-user cache first and are then moved where the application asked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "axcloud/switcher.h"
#include "axcloud/white_list.h"
#include "common/error.h"
#include "dbus/connection.h"
#include "dbus/service_spec.h"
#include "session/session_data.h"

namespace korvel::axcloud {

// Where the methods reach the server and keep downloads. Empty fields are read from the settings
// (axcloud.Server, axcloud.CacheDir) when first needed.
struct FileStorageOptions {
  std::string server{};
  std::string cacheDirSetting{};
};

// The answer of Upload and Metadata: {"version":"1.0","data":...} as the bytes of its JSON text,
// empty when it cannot be built.
std::vector<std::uint8_t> RespDataModel(const nlohmann::ordered_json& data);

class FileStorage {
 public:
  FileStorage(session::SessionData& sess, const dbus::Connection& conn, const WhiteList& list,
              const Switcher& switcher, FileStorageOptions options = {});

  // Checks: region, caller, switch, space; then the transfer, the metadata note and
  // MsgSyncTime. Answers the server's metadata object.
  dbus::Reply<std::vector<std::uint8_t>> Upload(const dbus::Sender& caller,
                                                const std::string& path);
  // Checks: region, caller, switch. Answers where the file is: `destination` when it could be
  // placed there (inside it when it is a directory), else the cache path.
  dbus::Reply<std::string> Download(const dbus::Sender& caller, const std::string& key,
                                    const std::string& destination);
  // Checks: caller, switch. Removes the server's metadata; answers the server's string.
  dbus::Reply<std::string> Delete(const dbus::Sender& caller, const std::string& key);
  // Checks: caller, switch.
  dbus::Reply<std::vector<std::uint8_t>> Metadata(const dbus::Sender& caller,
                                                  const std::string& key);
  // Empties the user's store on the server; no caller checks. The service announces it.
  Status Empty();

  // The user's cache directory, looked up anew each time.
  std::string CacheDir() const;
  // The clean-up of the cache with axcloud.ClearCycle.
  void DoClear() const;

 private:
  std::string Server() const;
  // Region, caller and switch checks; `region` only where the method has it. `what` names the
  // method in the caller-check log line.
  dbus::Reply<WhiteItem> CheckCaller(const dbus::Sender& caller, const char* what, bool region);
  Status CheckSpace(const std::string& path);
  Status DoUpload(const std::string& binPath, const std::string& path);
  Result<std::string> DoDownload(const std::string& binPath, const std::string& key);

  session::SessionData& sess_;
  dbus::Connection conn_;
  const WhiteList& list_;
  const Switcher& switcher_;
  FileStorageOptions options_;
};

}  // namespace korvel::axcloud
