// The application cloud's login monitor: reacts to the account service's LoginState signal and,
// every few seconds without a signal, logs out a session about to expire and renews the session
// once a day.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "axcloud/daemon.h"
#include "dbus/connection.h"
#include "dbus/signal_queue.h"

namespace korvel::axcloud {

struct MonitorOptions {
  // How long the monitor waits for a signal before its timer pass.
  std::chrono::milliseconds period{5000};
  // The wall clock of the expiry and renewal checks.
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
};

class LoginMonitor {
 public:
  LoginMonitor(Daemon& daemon, dbus::Connection conn, std::shared_ptr<dbus::SignalChannel> signals,
               MonitorOptions options);
  // Stops the monitor task and waits for it.
  ~LoginMonitor();
  LoginMonitor(const LoginMonitor&) = delete;
  LoginMonitor& operator=(const LoginMonitor&) = delete;

  // One pass of each branch; the task runs them, tests may too.
  void TimerPass();
  void SignalPass(const dbus::SignalMessage& signal);

 private:
  void Run(std::stop_token stop);
  bool FromAccountService(const std::string& sender) const;

  Daemon& daemon_;
  dbus::Connection conn_;
  std::shared_ptr<dbus::SignalChannel> signals_;
  MonitorOptions options_;
  std::jthread task_;
};

// Subscribes to LoginState on `conn`, renews the session once and starts the monitor task. Null
// when the match rule cannot be added: the service then runs without expiry checks and renewal.
std::unique_ptr<LoginMonitor> MonitorLogin(Daemon& daemon, dbus::Connection conn,
                                           MonitorOptions options = {});

// Local midnight at the start of the day of `now`.
std::chrono::system_clock::time_point LocalMidnight(std::chrono::system_clock::time_point now);

}  // namespace korvel::axcloud
