// A diagnostic view of the calls made to one exported service: a private session-bus connection
// eavesdrops on the service's interface and logs who called what, never the arguments.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "common/channel.h"
#include "dbus/connection.h"
#include "dbus/dbus_proxy.h"
#include "dbus/gobject_ptr.h"

namespace korvel::dbus {

class CallMonitor {
 public:
  using Queue = Channel<GObjectPtr<GDBusMessage>>;

  CallMonitor(Connection shared, Connection own, std::string interface);
  ~CallMonitor();
  // Starts the task that reads the eavesdropped messages.
  void Start();
  // Ends the monitor and closes its connection.
  void Stop();

 private:
  void Run();

  Connection shared_;
  Connection own_;
  std::string interface_;
  std::shared_ptr<Queue> queue_;
  unsigned filterId_ = 0;
  std::thread thread_;
};

// Starts the monitor of `core`, whose lookups use `conn`, when the process logs at debug level;
// null otherwise. A monitor that cannot connect or add its match rules ends the process (status 1).
std::shared_ptr<CallMonitor> DbusCallMonitor(const Connection& conn, const DBusCore& core);

}  // namespace korvel::dbus
