// A settings owner for benchmarks: answers the sync engine's Get from memory and keeps what Set
// brings, on the bus connection it is exported on.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dbus/dbus_proxy.h"
#include "sync/manager.h"

namespace korvel::bench {

// Keeps one module's document in memory and serves it on D-Bus as a byte array. The Get and Set
// handlers and the in-process accessors SetDocument and Document share that one string, and each
// holds the mutex while touching it. SetupDBus must run before calls can arrive; after that a
// benchmark may swap the document between passes, and the next Get returns the new bytes.
class MemoryOwner : public dbus::DBusCore, public dbus::DBusProxy {
 public:
  MemoryOwner(std::string module, std::string document)
      : module_(std::move(module)), document_(std::move(document)) {}
  // Runs before the members are destroyed, which matters because the exported handlers capture
  // this and use mutex_ and document_.
  ~MemoryOwner() override { Unexport(); }
  std::string GetDBusInterface() const override { return std::string(sync::kConfigInterface); }
  std::string GetDBusName() const override { return "com.korvel.bench.Owner." + module_; }
  std::string GetDBusPath() const override { return "/owner/" + module_; }
  dbus::ServiceSpec MakeDBusSpec() override {
    return {
        .methods = {dbus::Method("Get",
                                 [this]() -> dbus::Reply<std::vector<std::uint8_t>> {
                                   std::lock_guard lock(mutex_);
                                   return std::vector<std::uint8_t>(document_.begin(),
                                                                    document_.end());
                                 }),
                    dbus::Method("Set",
                                 [this](const std::vector<std::uint8_t>& bytes) -> dbus::Reply<> {
                                   std::lock_guard lock(mutex_);
                                   // Replaces the whole document, so a Set with no bytes leaves it
                                   // empty.
                                   document_.assign(bytes.begin(), bytes.end());
                                   return {};
                                 })},
        .properties = {},
        .signals = {}};
  }
  void SetDocument(std::string document) {
    std::lock_guard lock(mutex_);
    document_ = std::move(document);
  }
  std::string Document() {
    std::lock_guard lock(mutex_);
    // The copy is made while the lock is held, so the caller's string is unaffected by later Sets.
    return document_;
  }

 private:
  std::string module_;
  std::mutex mutex_;
  std::string document_;
};

}  // namespace korvel::bench
