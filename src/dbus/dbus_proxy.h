// The export frame every service embeds. A service implements DBusCore (its names and its
// declaration table) and inherits DBusProxy for the frame operations:
//
//   class SyncDaemon : public dbus::DBusCore, public dbus::DBusProxy { ... };
//   auto conn = dbus::SessionBus();
//   if (auto st = daemon.SetupDBus(*conn, daemon); !st) ...
//
// Incoming method calls each run on a worker of their own and are answered from there;
// Properties and Introspect are answered on the bus thread, since they only read.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/dbus_error.h"
#include "common/error.h"
#include "dbus/connection.h"
#include "dbus/service_spec.h"
#include "dbus/variant.h"

namespace korvel::dbus {

class CallMonitor;

class DBusCore {
 public:
  virtual ~DBusCore() = default;
  virtual std::string GetDBusInterface() const = 0;
  virtual std::string GetDBusName() const = 0;
  virtual std::string GetDBusPath() const = 0;
  // The service's methods, properties and signals.
  virtual ServiceSpec MakeDBusSpec() = 0;
};

// One D-Bus error, or nothing.
class WrapError {
 public:
  WrapError() = default;
  explicit WrapError(DBusError error) : error_(std::move(error)) {}
  explicit operator bool() const { return error_.has_value(); }
  const std::optional<DBusError>& Get() const { return error_; }

 private:
  std::optional<DBusError> error_;
};

class DBusProxy {
 public:
  DBusProxy();
  // Unexports; a service that can be destroyed while calls are running calls Unexport() first
  // in its own destructor, before its members go.
  virtual ~DBusProxy();
  DBusProxy(const DBusProxy&) = delete;
  DBusProxy& operator=(const DBusProxy&) = delete;

  // Exports `core` on `conn` and claims its bus name. On success the frame is bound to both.
  Status SetupDBus(const Connection& conn, DBusCore& core);

  // Announces that property `name` now has `value` (nothing before a successful export).
  void Emit(const std::string& name, const Variant& value);

  // Store `value` in the live `field` and announce it, unless it is equal to the current value.
  void SetBoolProp(bool& field, const std::string& name, bool value);
  void SetInt64Prop(std::int64_t& field, const std::string& name, std::int64_t value);
  void SetStrProp(std::string& field, const std::string& name, const std::string& value);
  void SetMapProp(VariantMap& field, const std::string& name, const VariantMap& value);

  // Stores `value` in the live `field` and announces it even when it did not change, as one step
  // under the property lock: announcements come in the order the values were stored.
  template <typename T>
  void Publish(T& field, const std::string& name, T value) {
    std::lock_guard lock(propMutex_);
    field = std::move(value);
    EmitLocked(name, ToVariant(field));
  }

  // Emits the signal interface.name with one argument: an array of variants holding `values`.
  Status SignalEmit(const std::string& name, const std::vector<Variant>& values);

  // The method-named error: interface "." method, with the error's text.
  WrapError NewError(std::string_view method, const Error& err) const;

  // Reads or silently writes a live property field under the property lock.
  template <typename T>
  T Load(const T& field) const {
    std::lock_guard lock(propMutex_);
    return field;
  }
  template <typename T>
  void Store(T& field, T value) {
    std::lock_guard lock(propMutex_);
    field = std::move(value);
  }

  bool Exported() const;
  // The connection the service is exported on; empty before a successful export.
  Connection Conn() const;

  // Removes the object from the bus, waits for running calls, gives the name back.
  void Unexport();

  struct Registration;  // the exported object as GDBus sees it

 private:
  template <typename T>
  void SetProp(T& field, const std::string& name, T value);
  void EmitLocked(const std::string& name, const Variant& value);

  friend struct Registration;
  void CallStarted();
  void CallEnded();

  mutable std::mutex propMutex_;  // the live property fields; held while announcing them
  mutable std::mutex stateMutex_;
  std::string interface_;
  std::map<std::string, std::string> propertyInterfaces_;  // property name -> its interface
  std::string path_;
  std::string busName_;
  Connection conn_;           // set once exported
  DBusCore* core_ = nullptr;  // set once exported
  Connection registeredOn_;
  std::vector<unsigned> registrationIds_;
  std::shared_ptr<Registration> registration_;
  unsigned filterId_ = 0;
  std::shared_ptr<CallMonitor> monitor_;

  std::mutex callsMutex_;
  std::condition_variable callsDone_;
  int runningCalls_ = 0;
};

}  // namespace korvel::dbus
