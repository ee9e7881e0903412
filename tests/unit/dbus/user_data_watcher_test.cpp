/*
 * Emits signals from a second bus connection and records in one channel which of the two callbacks
 * given to Monitor run, and in which order.
 */
#include "dbus/user_data_watcher.h"

#include <gtest/gtest.h>

#include "unit/dbus/bus_fixture.h"

namespace korvel::dbus {
namespace {

using namespace std::chrono_literals;

class UserDataWatcherTest : public BusSuite<UserDataWatcherTest> {};

Status EmitChanged(const Connection& conn, const VariantMap& changed) {
  return conn.EmitSignal(
      "/com/korvel/test/Any", "org.freedesktop.DBus.Properties", "PropertiesChanged",
      MakeTuple(std::string("com.korvel.test.Any"), changed, std::vector<std::string>{}));
}

TEST_F(UserDataWatcherTest, OnlyUserDataChangesNotifyBothServicesInOrder) {
  Channel<std::string> calls(100);
  ASSERT_TRUE(Monitor([&] { calls.TrySend("sync"); }, [&] { calls.TrySend("account"); }));

  Connection anyone = Peer();
  // Two near misses go first: PropertiesChanged without UserData, then a different signal whose
  // map does hold UserData. If either notified, surplus entries would be left for the last check
  // to find.
  ASSERT_TRUE(EmitChanged(anyone, {{"Other", ToVariant(1)}}));
  ASSERT_TRUE(
      anyone.EmitSignal("/x", "com.korvel.test.Any", "Something",
                        MakeTuple(std::string("a"), VariantMap{{"UserData", ToVariant(1)}})));
  ASSERT_TRUE(EmitChanged(
      anyone, {{"UserData", ToVariant(VariantMap{{"uid", ToVariant(std::string("1"))}})}}));

  EXPECT_EQ(calls.ReceiveFor(5s), "sync");
  EXPECT_EQ(calls.ReceiveFor(5s), "account");
  // A surplus call could still be on its way, so this waits a moment before concluding that there
  // is none.
  EXPECT_FALSE(calls.ReceiveFor(300ms).has_value());
}

}  // namespace
}  // namespace korvel::dbus
