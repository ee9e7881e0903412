// korvel-helper-stand-in: owns com.korvel.sync.Helper on the system bus and answers the calls the
// daemon makes at start-up and for privacy confirmations, from a fixed hardware record and an
// in-memory set of confirmed keys. For private buses in tests and the demo only.
//
//   korvel-helper-stand-in [--id HEX64]
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "common/crypto.h"
#include "common/log.h"
#include "dbus/dbus_proxy.h"
#include "dbus/hardware_variant.h"
#include "dbus/object_export.h"
#include "dbus/shared_bus.h"

namespace {

using korvel::dbus::Reply;

// Serves as both arguments of SetupDBus in main: the getters give the bus name, path and
// interface, and MakeDBusSpec supplies the handlers that answer from the members below.
class HelperStandIn : public korvel::dbus::DBusCore, public korvel::dbus::DBusProxy {
 public:
  explicit HelperStandIn(korvel::Hardware hardware) : hardware_(std::move(hardware)) {}
  // The handlers capture `this`, so the export is withdrawn here, before the members they use are
  // destroyed.
  ~HelperStandIn() override { Unexport(); }

  std::string GetDBusInterface() const override { return "com.korvel.sync.Helper"; }
  std::string GetDBusName() const override { return "com.korvel.sync.Helper"; }
  std::string GetDBusPath() const override { return "/com/korvel/sync/Helper"; }

  korvel::dbus::ServiceSpec MakeDBusSpec() override {
    using korvel::dbus::Method;
    return {
        .methods =
            {
                Method("GetHardware", [this]() -> Reply<korvel::Hardware> { return hardware_; }),
                Method("HasConfirmPrivacy",
                       [this](const std::string& key) -> Reply<bool> {
                         std::lock_guard lock(mutex_);
                         return confirmed_.contains(key);
                       }),
                Method("ConfirmPrivacy",
                       [this](const std::string& key) -> Reply<> {
                         std::lock_guard lock(mutex_);
                         // Confirming a key twice leaves one entry and still succeeds. No method
                         // removes a key, so a confirmation lasts until the process exits.
                         confirmed_.insert(key);
                         return {};
                       }),
            },
        .properties = {},
        .signals = {}};
  }

 private:
  korvel::Hardware hardware_;
  // Guards confirmed_ only; hardware_ is set in the constructor and just read afterwards, so
  // GetHardware takes no lock.
  std::mutex mutex_;
  std::set<std::string> confirmed_;
};

korvel::Hardware StandInHardware(const std::string& id) {
  char host[256] = {};
  // The last byte is never written, so even a truncated name stays null-terminated.
  gethostname(host, sizeof(host) - 1);
  korvel::Hardware hw;
  hw.ID = id.empty() ? korvel::Sha256Hex(std::string("korvel-helper-stand-in:") + host) : id;
  hw.Hostname = host;
  hw.OS = "stand-in";
  hw.CPU = "stand-in";
  hw.DMI.ProductName = "stand-in";
  return hw;
}

}  // namespace

int main(int argc, char** argv) {
  std::string id;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // A trailing "--id" without a value (argc 2, i 1) fails the second test and ends in the usage
    // message.
    if (arg == "--id" && i + 1 < argc) {
      id = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--id HEX64]\n", argv[0]);
      return 2;
    }
  }
  sigset_t stop;
  sigemptyset(&stop);
  for (int sig : {SIGINT, SIGTERM, SIGQUIT}) sigaddset(&stop, sig);
  // Blocked before the bus is opened, because threads started later inherit this mask; a thread
  // with these signals unblocked could take one and end the process before sigwait sees it.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto conn = korvel::dbus::SystemBus();
  if (!conn) {
    KLOG_ERROR("system bus: {}", conn.error().Text());
    return 1;
  }
  // Declared after conn, so it is destroyed first and Unexport runs while conn still exists.
  HelperStandIn helper(StandInHardware(id));
  if (auto st = helper.SetupDBus(*conn, helper); !st) {
    KLOG_ERROR("export: {}", st.error().Text());
    return 1;
  }
  // The helper's status object; the stand-in registers no device identifier.
  auto status = korvel::dbus::InterfaceExport::Export(
      *conn, "/com/korvel/sync/Helper/Status", "com.korvel.sync.Helper.Status",
      {korvel::dbus::Method("DeviceRegistered", []() -> Reply<bool> { return false; })});
  if (!status) {
    KLOG_ERROR("export: {}", status.error().Text());
    return 1;
  }
  KLOG_INFO("helper stand-in ready on the system bus");
  korvel::log::Flush();
  int sig = 0;
  // A stop signal that arrived during set-up is still pending and ends this wait at once.
  // Returning normally then runs the destructors.
  sigwait(&stop, &sig);
  return 0;
}
