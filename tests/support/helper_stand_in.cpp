/*
 * Serves a fixed hardware record and an in-memory set of confirmed keys as D-Bus methods. The
 * record is const and is answered without a lock, while the set starts empty and is read and
 * extended under one mutex.
 */
#include "support/helper_stand_in.h"

#include "dbus/hardware_variant.h"

namespace korvel::test {

Hardware HelperStandIn::SampleHardware() {
  Hardware hw;
  hw.ID = std::string(64, 'a');
  hw.Hostname = "host-1";
  hw.Username = "helper-user";  // the helper leaves it empty; the client must replace it
  hw.OS = "Korvel 20";
  hw.CPU = "Some CPU";
  hw.Laptop = true;
  hw.Memory = 16384;
  // A negative value comes back changed if the sign is lost on the way.
  hw.DiskTotal = -7;
  hw.NetworkCardList = R"([{"Name":"eth"}])";
  hw.DiskList = "null";
  // Each text is different, so two swapped members show up in a comparison.
  hw.DMI = {"bios-vendor",    "bios-version",   "bios-date",     "board-name",
            "board-serial",   "board-vendor",   "board-version", "product-name",
            "product-family", "product-serial", "product-uuid",  "product-version"};
  return hw;
}

// The handlers capture `this`, so they must not run after the object is gone; the destructor
// unexports before the members are destroyed.
dbus::ServiceSpec HelperStandIn::MakeDBusSpec() {
  using dbus::Method;
  using dbus::Reply;
  return {
      .methods =
          {
              Method("GetHardware", [this]() -> Reply<Hardware> { return hardware_; }),
              Method("HasConfirmPrivacy",
                     [this](const std::string& key) -> Reply<bool> {
                       std::lock_guard lock(mutex_);
                       return confirmed_.contains(key);
                     }),
              Method("ConfirmPrivacy",
                     [this](const std::string& key) -> Reply<> {
                       if (key.empty()) return Fail("empty key");
                       std::lock_guard lock(mutex_);
                       // Confirming a key twice succeeds and changes nothing.
                       confirmed_.insert(key);
                       return {};
                     }),
          },
  };
}

}  // namespace korvel::test
