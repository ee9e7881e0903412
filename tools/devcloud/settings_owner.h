// The stand-in for a desktop service that owns one settings module (the dock, the network, ...):
// it keeps the module's settings as one JSON document in a file and serves it to the sync
// service through com.korvel.sync.Config at an object path on the session bus, owning no bus
// name. It registers that object with com.korvel.sync.Daemon, and again whenever that name gets
// a new owner, since the sync service keeps registrations only in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "dbus/connection.h"
#include "dbus/object_export.h"
#include "dbus/signal_queue.h"

namespace korvel::devcloud {

struct SettingsOwnerOptions {
  // The module name sent with Register ("dock", "network", ...).
  std::string module;
  // The document: Get answers its bytes, Set replaces it.
  std::filesystem::path file;
  // Where the object is exported; empty means DefaultSettingsOwnerPath(module).
  std::string path;
};

// "/com/korvel/devcloud/SettingsOwner/" followed by `module`.
std::string DefaultSettingsOwnerPath(const std::string& module);

class SettingsOwner {
 public:
  static constexpr const char* kInterface = "com.korvel.sync.Config";
  static constexpr const char* kSyncName = "com.korvel.sync.Daemon";
  static constexpr const char* kSyncPath = "/com/korvel/sync/Daemon";

  // Nothing happens on the bus before Start. `onBusLost` runs on the watcher thread when the
  // connection closes while the owner is started.
  SettingsOwner(dbus::Connection conn, SettingsOwnerOptions options,
                std::function<void()> onBusLost = {});
  // Stops watching the sync service, then unexports and waits for running calls.
  ~SettingsOwner();
  SettingsOwner(const SettingsOwner&) = delete;
  SettingsOwner& operator=(const SettingsOwner&) = delete;

  // Exports the object, registers it (a sync service that is not running yet is only logged:
  // the registration follows when the service appears) and starts watching the owner of
  // com.korvel.sync.Daemon. Fails when the module or the path is not usable or the path is
  // already exported on this connection.
  Status Start();

  // The path the object is exported at.
  const std::string& Path() const { return path_; }

  // The document's bytes; empty when the file is missing or empty. Fails when it exists but
  // cannot be read.
  Result<std::vector<std::uint8_t>> Get() const;
  // Replaces the file with `document`, atomically (mode 0600: a network document holds Wi-Fi
  // passwords). Fails when the file's directory cannot be written.
  Status Set(const std::vector<std::uint8_t>& document);
  // Calls Register(module, path) on com.korvel.sync.Daemon and waits for the answer.
  Status Register() const;

 private:
  void WatchSyncService(std::shared_ptr<dbus::SignalChannel> signals, std::stop_token stopping);

  dbus::Connection conn_;
  SettingsOwnerOptions options_;
  std::string path_;
  std::function<void()> onBusLost_;
  std::vector<std::unique_ptr<dbus::InterfaceExport>> exports_;
  std::shared_ptr<dbus::SignalChannel> ownerChanges_;
  std::jthread watcher_;
};

// The settings-owner mode of korvel-devcloud: serves on DBUS_SESSION_BUS_ADDRESS until SIGINT or
// SIGTERM (or until the bus goes away). Its exit status.
int RunSettingsOwner(const SettingsOwnerOptions& options);

}  // namespace korvel::devcloud
