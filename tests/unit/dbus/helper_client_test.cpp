#include "dbus/helper_client.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/helper_stand_in.h"
#include "unit/dbus/bus_fixture.h"

namespace korvel::helper_client {
namespace {

class HelperClientTest : public dbus::BusSuite<HelperClientTest> {};

// One test: the client's connection is process-wide, so "before Init" can only be seen once.
TEST_F(HelperClientTest, CallsFailUntilInitThenReachTheHelper) {
  EXPECT_EQ(GetHardware().error().Text(), "uninitialized connection");
  EXPECT_EQ(ConfirmPrivacy("k").error().Text(), "uninitialized connection");
  EXPECT_EQ(HasConfirmPrivacy("k").error().Text(), "uninitialized connection");

  auto system = dbus::Connection::Open(Env().SystemBusAddress());
  ASSERT_TRUE(system.has_value());
  test::HelperStandIn helper(test::HelperStandIn::SampleHardware());
  ASSERT_TRUE(helper.SetupDBus(*system, helper).has_value());

  ASSERT_TRUE(Init().has_value());
  // Username is taken from this process's environment, so it is the one field that differs from
  // the sample hardware.
  setenv("USER", "alice", 1);
  auto hw = GetHardware();
  ASSERT_TRUE(hw.has_value()) << hw.error().Text();
  Hardware expected = test::HelperStandIn::SampleHardware();
  expected.Username = "alice";
  EXPECT_EQ(*hw, expected);
  unsetenv("USER");
  // The variable is read again on this call, and a missing one gives an empty name, not an error.
  EXPECT_EQ(GetHardware()->Username, "");

  // Asked before and after confirming, so the true below can come only from the confirmation.
  EXPECT_EQ(HasConfirmPrivacy("policy-1"), false);
  EXPECT_TRUE(ConfirmPrivacy("policy-1").has_value());
  EXPECT_EQ(HasConfirmPrivacy("policy-1"), true);
  auto refused = ConfirmPrivacy("");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "empty key");
}

}  // namespace
}  // namespace korvel::helper_client
