// SPDX-License-Identifier: GPL-3.0-or-later
// Outgoing calls of a Connection when the connection goes away beneath them.
#include "dbus/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "support/wait_for.h"
#include "unit/dbus/bus_fixture.h"

namespace korvel::dbus {
namespace {

using namespace std::chrono_literals;

class ConnectionTest : public BusSuite<ConnectionTest> {};

// A peer that takes every method call it gets and never answers.
class UnansweringPeer {
 public:
  explicit UnansweringPeer(Connection conn) : conn_(std::move(conn)) {
    filter_ = g_dbus_connection_add_filter(conn_.get(), &UnansweringPeer::Filter, this, nullptr);
  }
  ~UnansweringPeer() { g_dbus_connection_remove_filter(conn_.get(), filter_); }
  UnansweringPeer(const UnansweringPeer&) = delete;
  UnansweringPeer& operator=(const UnansweringPeer&) = delete;

  std::string Name() const { return conn_.UniqueName(); }
  std::atomic<int> taken = 0;

 private:
  static GDBusMessage* Filter(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                              gpointer self) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      return message;
    }
    ++static_cast<UnansweringPeer*>(self)->taken;
    g_object_unref(message);
    return nullptr;
  }

  Connection conn_;
  guint filter_ = 0;
};

// GDBus fails such a call on its own worker thread, and the error crosses to the caller's: the
// caller learns why at once instead of waiting out the time-out.
TEST_F(ConnectionTest, ACallWhoseConnectionClosesFailsAtOnceWithTheReason) {
  UnansweringPeer peer(Peer());
  const Connection caller = Peer();
  auto call = std::async(std::launch::async, [&] {
    return caller.CallForReply({peer.Name(), "/com/korvel/test/Silent", "com.korvel.test.Silent"},
                               "Wait", Variant(), nullptr, 60s);
  });
  ASSERT_TRUE(test::WaitFor([&] { return peer.taken == 1; }));
  caller.Close();
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  const auto reply = call.get();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "The connection is closed");
}

}  // namespace
}  // namespace korvel::dbus
