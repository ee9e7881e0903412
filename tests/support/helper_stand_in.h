// A stand-in for the system helper's object, for tests that need com.korvel.sync.Helper before
// the helper program exists: built with the service frame, it answers GetHardware,
// HasConfirmPrivacy and ConfirmPrivacy on the bus it is exported on.
#pragma once

#include <mutex>
#include <set>
#include <string>

#include "common/hardware_record.h"
#include "dbus/dbus_proxy.h"

namespace korvel::test {

class HelperStandIn : public dbus::DBusCore, public dbus::DBusProxy {
 public:
  explicit HelperStandIn(Hardware hardware) : hardware_(std::move(hardware)) {}
  ~HelperStandIn() override { Unexport(); }

  // A record with every member set, so that a decoding slip shows.
  static Hardware SampleHardware();

  std::string GetDBusInterface() const override { return "com.korvel.sync.Helper"; }
  std::string GetDBusName() const override { return "com.korvel.sync.Helper"; }
  std::string GetDBusPath() const override { return "/com/korvel/sync/Helper"; }
  dbus::ServiceSpec MakeDBusSpec() override;

 private:
  const Hardware hardware_;
  std::mutex mutex_;
  std::set<std::string> confirmed_;
};

}  // namespace korvel::test
