// Shared pieces of the bus-backed tests: a suite on private session and system buses (exported
// into this process, so the shared connections reach them) and a recorder of signals.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/channel.h"
#include "dbus/bus_thread.h"
#include "dbus/connection.h"
#include "support/test_env.h"

namespace korvel::dbus {

template <typename Suite>
class BusSuite : public test::TestEnvSuite<Suite> {
 public:
  static test::TestEnvOptions EnvOptions() { return {.sessionBus = true, .systemBus = true}; }

 protected:
  void SetUp() override {
    test::TestEnvSuite<Suite>::SetUp();
    if (!HasFatalFailure()) this->Env().ExportEnvironment();
  }
  using ::testing::Test::HasFatalFailure;

  // A connection of its own to the session bus, like another program's.
  Connection Peer() {
    auto conn = Connection::Open(this->Env().SessionBusAddress());
    EXPECT_TRUE(conn.has_value()) << conn.error().Text();
    return conn ? *conn : Connection();
  }
};

// Every signal that reaches its own connection, except the bus daemon's, in order of arrival.
class SignalRecorder {
 public:
  struct Signal {
    std::string sender;
    std::string path;
    std::string interface;
    std::string member;
    Variant body;
  };

  explicit SignalRecorder(Connection conn, const std::string& rule = "type='signal'")
      : conn_(std::move(conn)), queue_(std::make_shared<Channel<Signal>>(1000)) {
    EXPECT_TRUE(conn_.AddMatch(rule).has_value());
    BusThread::Instance().Invoke([&] {
      id_ = g_dbus_connection_signal_subscribe(
          conn_.get(), nullptr, nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          [](GDBusConnection*, const char* sender, const char* path, const char* iface,
             const char* member, GVariant* body, gpointer data) {
            if (g_strcmp0(sender, "org.freedesktop.DBus") == 0) return;
            (*static_cast<std::shared_ptr<Channel<Signal>>*>(data))
                ->TrySend({sender ? sender : "", path, iface, member, Variant::Borrow(body)});
          },
          new std::shared_ptr<Channel<Signal>>(queue_),
          [](gpointer data) { delete static_cast<std::shared_ptr<Channel<Signal>>*>(data); });
    });
  }
  ~SignalRecorder() {
    BusThread::Instance().Invoke([&] { g_dbus_connection_signal_unsubscribe(conn_.get(), id_); });
  }

  std::optional<Signal> Next(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return queue_->ReceiveFor(timeout);
  }

 private:
  Connection conn_;
  std::shared_ptr<Channel<Signal>> queue_;
  unsigned id_ = 0;
};

}  // namespace korvel::dbus
